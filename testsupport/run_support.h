// Test helpers for collection runs against the fake site: corpus builders,
// a RunWindow that records what the run did to it, and a fixture that routes
// the site's host to a fresh FakeSite with an empty cookie store.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "collect/collect.h"
#include "fakesite/fake_site.h"
#include "web/web.h"

namespace qm::testing {

static_assert(std::string_view(kFakeSiteHost) == SITE_HOST,
              "the fake site must answer for the host the run asks");

inline Text G(std::string_view utf8) { return gbk_from_utf8(utf8); }

// `n` questions under `keyword`, identifiers from `first_id` on; every title
// and body holds the keyword.
inline std::vector<FakeQuestion> questions(const std::string& keyword, int n, long long first_id) {
  std::vector<FakeQuestion> out;
  for (int i = 0; i < n; ++i) {
    const std::string number = std::to_string(i + 1);
    out.push_back({keyword, std::to_string(first_id + i), keyword + "问题第" + number + "号",
                   "这是关于" + keyword + "的第" + number + "个问题。"});
  }
  return out;
}

inline std::vector<FakeQuestion> concat(std::vector<FakeQuestion> a,
                                        const std::vector<FakeQuestion>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The GBK lines a run lists for these questions, each followed by "\r\n".
inline Text listed(const std::vector<FakeQuestion>& qs) {
  Text out;
  for (const FakeQuestion& q : qs) out += G(q.title) + "\r\n";
  return out;
}

// A window whose controls are plain values; every call is logged.
class RecordingWindow : public RunWindow {
 public:
  Text keyword_value;
  bool exact_value = false;
  bool button_enabled = true;
  Text button_caption = G("采集问题");
  Text results;
  Text caption = G("采集到的问题");
  // Called after each append, with the number of appends so far; may change
  // the controls, as a user could while the run waits.
  std::function<void(RecordingWindow&, int)> after_append;

  struct Append {
    Text text;
    bool button_enabled;
    Text button_caption;
    Text caption_before;  // the frame's caption when the title arrived
  };
  std::vector<Append> appends;
  std::vector<Text> captions;  // every caption set, in order
  std::vector<std::pair<bool, Text>> buttons;

  Text keyword() override { return keyword_value; }
  bool exact() override { return exact_value; }
  void set_collect_button(bool enabled, const Text& text) override {
    button_enabled = enabled;
    button_caption = text;
    buttons.emplace_back(enabled, text);
  }
  void set_results(const Text& text) override { results = text; }
  void append_results(const Text& text) override {
    results += text;
    appends.push_back({text, button_enabled, button_caption, caption});
    if (after_append) after_append(*this, static_cast<int>(appends.size()));
  }
  void set_results_caption(const Text& text) override {
    caption = text;
    captions.push_back(text);
  }
};

// The site's cookies as a run leaves them: a request carries cookies only
// right after a result page, and then every cookie that page set which
// reaches the request's path; every other request carries none. A request
// that met a transient fault is followed by the run's clearing before it
// is asked again, so what comes after it carries none either (for faults
// that leave an answer: 503, 429, a stall).
inline void expect_cookie_pattern(const std::vector<FakeRequest>& log) {
  for (std::size_t k = 0; k < log.size(); ++k) {
    SCOPED_TRACE("request " + std::to_string(log[k].seq) + " " + log[k].path);
    if (k == 0 || log[k - 1].path != "/search" || !log[k - 1].fault.empty()) {
      EXPECT_EQ(log[k].cookie, "");
      continue;
    }
    std::set<std::string> expected = fake_cookie_items(log[k - 1].set_cookies);
    if (!log[k].path.starts_with("/question/")) {
      std::erase_if(expected, [](const std::string& item) { return item.starts_with("QMQ="); });
    }
    EXPECT_EQ(fake_cookie_items(log[k].cookie), expected);
  }
}

// What the site saw of a request: its path and query, as sent.
inline std::string target_of(const FakeRequest& r) {
  return r.query.empty() ? r.path : r.path + "?" + r.query;
}
// The targets of a run's requests for a keyword ("%B5%E7%C4%D4": 电脑).
inline std::string search_target(int pn, std::string_view word = "%B5%E7%C4%D4") {
  return "/search?lm=0&rn=10&pn=" + std::to_string(pn) + "&fr=search&ie=gbk&word=" +
         std::string(word);
}
inline std::string question_target(long long id) {
  return "/question/" + std::to_string(id) + ".html";
}
// The requests of a healthy run for 电脑 over `n` questions numbered from
// `first_id`: probe and harvest of each result page, then its questions.
inline std::vector<std::string> healthy_targets(int n = 15, long long first_id = 1000) {
  std::vector<std::string> out;
  for (int page = 0; page * 10 < n || page == 0; ++page) {
    out.push_back(search_target(page * 10));
    out.push_back(search_target(page * 10));
    for (int i = page * 10; i < n && i < page * 10 + 10; ++i) out.push_back(question_target(first_id + i));
  }
  return out;
}

// Where a run over questions 1000 to 1014 of 电脑 meets an aimed fault: the
// first result page's probe, the second result page's harvest (its second
// request of the same address), a question.
struct FaultPlace {
  const char* name;
  std::string target;
  int after;  // requests for the target before the fault
};
inline const std::vector<FaultPlace>& fault_places() {
  static const std::vector<FaultPlace> places = {
      {"probe", search_target(0), 0},
      {"harvest", search_target(10), 1},
      {"question", question_target(1003), 0},
  };
  return places;
}

// The site saw `healthy` and, besides, requests of `target` alone that met
// `fault` (before their retry); returns how many of those.
inline int expect_faulted_only(const std::vector<FakeRequest>& log,
                               const std::vector<std::string>& healthy, const std::string& target,
                               const std::string& fault) {
  std::vector<std::string> without_faults;
  int faulted = 0;
  for (const FakeRequest& r : log) {
    if (r.fault.empty()) {
      without_faults.push_back(target_of(r));
    } else {
      EXPECT_EQ(target_of(r), target);
      EXPECT_EQ(r.fault, fault);
      ++faulted;
    }
  }
  EXPECT_EQ(without_faults, healthy);
  return faulted;
}

// expect_cookie_pattern over the run's attempts. When a kept connection dies
// before any byte of the answer, libcurl sends the request once more by
// itself on a new connection, as it was, cookies included: the two are one
// attempt of the run, and the second stands for it.
inline void expect_cookies_cleared_after_every_attempt(const std::vector<FakeRequest>& log) {
  std::vector<FakeRequest> attempts;
  std::set<int> ports;
  for (const FakeRequest& r : log) {
    const FakeRequest* before = attempts.empty() ? nullptr : &attempts.back();
    if (before != nullptr && (before->fault == "reset" || before->fault == "closed") &&
        ports.contains(before->client_port) && r.client_port != before->client_port &&
        target_of(r) == target_of(*before) && r.cookie == before->cookie) {
      attempts.back() = r;
    } else {
      if (before != nullptr) ports.insert(before->client_port);
      attempts.push_back(r);
    }
  }
  expect_cookie_pattern(attempts);
}

// A fake site reached through the site's own host name.
class SiteTest : public ::testing::Test {
 protected:
  void serve(std::vector<FakeQuestion> corpus, FakeBehaviour behaviour = {}) {
    inet_close_connections();  // a site stops at once when no connection waits on it
    site_.reset();
    site_ = std::make_unique<FakeSite>(std::move(corpus));
    ASSERT_NE(site_->port(), 0);
    site_->set_behaviour(std::move(behaviour));
    inet_set_route(site_->route());
    inet_clear_all_cookies();
  }
  void TearDown() override {
    inet_set_route("");
    inet_clear_all_cookies();
    inet_close_connections();
    site_.reset();
  }
  FakeSite& site() { return *site_; }

  // The "pn" values of the result-page requests, in order.
  std::vector<int> searched_offsets() const {
    std::vector<int> out;
    for (const FakeRequest& r : site_->requests()) {
      if (r.path != "/search") continue;
      const std::size_t at = r.query.find("pn=");
      out.push_back(at == std::string::npos ? -1 : std::atoi(r.query.c_str() + at + 3));
    }
    return out;
  }

  std::unique_ptr<FakeSite> site_;
};

}  // namespace qm::testing
