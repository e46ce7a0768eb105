// Collection runs through the real window (offscreen) against a busy site:
// the window's run asks again after quick transient faults and loses no
// title to them, sends everything else once as it always did, and the
// window stays usable while the run waits to ask again.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "app/shell.h"
#include "app/testing/heartbeat.h"
#include "testsupport/run_support.h"
#include "testsupport/servers.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using testing::questions;

using testing::expect_cookies_cleared_after_every_attempt;
using testing::healthy_targets;
using testing::question_target;
using testing::search_target;
using testing::target_of;

// A text's lines, line breaks of any kind taken apart.
QStringList lines_of(QString text) {
  text.remove(QLatin1Char('\r'));
  QStringList lines = text.split(QLatin1Char('\n'));
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  return lines;
}

QStringList titles(const std::vector<FakeQuestion>& qs) {
  QStringList out;
  for (const FakeQuestion& q : qs) out << QString::fromStdString(q.title);
  return out;
}

// Every attempt's end, as the run reports it.
class AttemptLog final : public RunObserver {
 public:
  bool retrying(const RunRequest& r, const RequestOutcome&, std::chrono::milliseconds) override {
    attempts.push_back({r, true});
    return true;
  }
  void request_ended(const RunRequest& r, const RequestOutcome&) override {
    attempts.push_back({r, false});
  }
  int sent(const std::string& target) const {
    int n = 0;
    for (const Attempt& a : attempts) n += a.request.address.str().ends_with(target);
    return n;
  }
  int retried() const {
    int n = 0;
    for (const Attempt& a : attempts) n += a.asked_again;
    return n;
  }

  struct Attempt {
    RunRequest request;
    bool asked_again;
  };
  std::vector<Attempt> attempts;
};

// The window's policy with time-outs of a second, watched by g_observer:
// for the cases that meet a time-out or must see every attempt.
RunObserver* g_observer = nullptr;
void watched_window_run(RunWindow& window) {
  RunLimits limits;
  limits.retry = window_retry_policy();
  limits.question_timeout_seconds = 1;
  limits.result_timeout = 1000ms;
  collection_run(window, limits, g_observer);
}

class BusyWindowTest : public testing::SiteTest {
 protected:
  void TearDown() override {
    g_observer = nullptr;
    testing::SiteTest::TearDown();
  }
  // Clicks the collect button with `keyword` in the keyword box; returns
  // when the run has ended.
  static void collect(MainWindow& window, const QString& keyword = QStringLiteral("电脑")) {
    window.show();
    window.keyword_box().setText(keyword);
    QTest::mouseClick(&window.collect_button(), Qt::LeftButton);
  }
  std::vector<std::string> site_targets() const {
    std::vector<std::string> out;
    for (const FakeRequest& r : site_->requests()) out.push_back(target_of(r));
    return out;
  }
  // Every title of the corpus listed and counted.
  void expect_all_listed(const MainWindow& window) const {
    EXPECT_EQ(lines_of(window.results_box().toPlainText()), titles(corpus_));
    EXPECT_EQ(window.results_frame().title(), QStringLiteral("采集到模糊的问题 (15) 个"));
    EXPECT_TRUE(window.collect_button().isEnabled());
  }

  // Fifteen questions, ids 1000 to 1014: ten on result page 0, five on page 1.
  const std::vector<FakeQuestion> corpus_ = questions("电脑", 15, 1000);
  QTemporaryDir dir_;
  RecordingShell shell_;
  MainWindow window_{shell_, dir_.path()};  // the run the program binds
  MainWindow watched_{shell_, dir_.path(), &watched_window_run};
};

// 503 and 429 (without Retry-After: the wait is the back-off alone), a
// reset and a closed connection, on each kind of request: the request is
// asked again, every title is listed, the site sees the healthy run's
// requests with the faulted ones before their retries, and every failed
// attempt is followed by the run's cookie clearing.
TEST_F(BusyWindowTest, EveryTitleIsListedAfterQuickFaults) {
  const std::pair<const char*, FakeFault> kinds[] = {
      {"503", FakeFault::kUnavailable},
      {"429", FakeFault::kTooMany},
      {"reset", FakeFault::kReset},
      {"closed", FakeFault::kClosed},
  };
  for (const testing::FaultPlace& place : testing::fault_places()) {
    for (const auto& [kind_name, kind] : kinds) {
      SCOPED_TRACE(std::string(place.name) + ", " + kind_name);
      FakeBehaviour b;
      b.scoped_cookies = true;
      b.faults.retry_after = "";
      // A dropped connection twice: libcurl asks once more by itself when a
      // kept connection dies before answering, and the run must still meet it.
      const bool dropped = kind == FakeFault::kReset || kind == FakeFault::kClosed;
      b.faults.targeted[place.target] = {kind, dropped ? 2 : 1, place.after};
      serve(corpus_, b);
      collect(window_);
      expect_all_listed(window_);

      const std::vector<FakeRequest> log = site().requests();
      EXPECT_GE(testing::expect_faulted_only(log, healthy_targets(), place.target, kind_name), 1);
      expect_cookies_cleared_after_every_attempt(log);
    }
  }
}

// Answers one request of the run with `status`: set on the site just before
// the request's first attempt, taken back as soon as that attempt has ended.
class StatusOnce final : public RunObserver {
 public:
  StatusOnce(FakeSite& site, RunRequest::Kind kind, std::int32_t search_offset,
             std::string address_end, int status)
      : site_(site), kind_(kind), offset_(search_offset), end_(std::move(address_end)),
        status_(status) {}

  bool before_request(const RunRequest& r) override {
    if (r.attempt == 0 && r.kind == kind_ && r.search_offset == offset_ &&
        r.address.str().ends_with(end_) && !answered_at) {
      answered_at = site_.requests().size();
      set_status(status_);
    }
    return true;
  }
  bool retrying(const RunRequest& r, const RequestOutcome& o, std::chrono::milliseconds w) override {
    set_status(0);
    return log.retrying(r, o, w);
  }
  void request_ended(const RunRequest& r, const RequestOutcome& o) override {
    set_status(0);
    log.request_ended(r, o);
  }

  std::optional<std::size_t> answered_at;  // the place of that answer in the site's log
  AttemptLog log;

 private:
  void set_status(int status) {
    FakeBehaviour b = site_.behaviour();
    if (b.every_status == status) return;
    b.every_status = status;
    site_.set_behaviour(b);
  }

  FakeSite& site_;
  RunRequest::Kind kind_;
  std::int32_t offset_;
  std::string end_;
  int status_;
};

// The other quick statuses, once on each kind of request, are asked again
// and lose nothing; a status of any other code is sent once and costs what
// it always cost.
TEST_F(BusyWindowTest, QuickStatusesAreAskedAgainOthersAreNot) {
  struct Where {
    const char* name;
    RunRequest::Kind kind;
    std::int32_t offset;
    std::string end;
  };
  const Where probe{"probe", RunRequest::Kind::kProbe, 0, ""};
  const Where harvest{"harvest", RunRequest::Kind::kHarvest, 10, ""};
  const Where question{"question", RunRequest::Kind::kQuestion, 0, question_target(1003)};
  struct Case {
    int status;
    Where where;
  };
  std::vector<Case> cases;
  for (const int status : {408, 425, 500, 502, 504}) {
    for (const Where& w : {probe, harvest, question}) cases.push_back({status, w});
  }
  cases.push_back({404, question});
  cases.push_back({501, question});

  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " on the " + c.where.name);
    const bool quick = c.status != 404 && c.status != 501;
    serve(corpus_);
    StatusOnce observer(site(), c.where.kind, c.where.offset, c.where.end, c.status);
    g_observer = &observer;
    collect(watched_);
    ASSERT_TRUE(observer.answered_at.has_value());
    std::vector<FakeRequest> log = site().requests();
    const std::size_t at = *observer.answered_at;
    ASSERT_LT(at, log.size());
    EXPECT_EQ(observer.log.retried(), quick ? 1 : 0);
    if (quick) {
      expect_all_listed(watched_);
      // The healthy run's requests, the one answered with the status
      // directly before its retry.
      ASSERT_LT(at + 1, log.size());
      EXPECT_EQ(target_of(log[at + 1]), target_of(log[at]));
      std::vector<std::string> targets = site_targets();
      targets.erase(targets.begin() + static_cast<std::ptrdiff_t>(at));
      EXPECT_EQ(targets, healthy_targets());
      log[at].fault = std::to_string(c.status);  // what the run cleared after
      testing::expect_cookie_pattern(log);
    } else {
      std::vector<FakeQuestion> expected = corpus_;
      expected.erase(expected.begin() + 3);
      EXPECT_EQ(lines_of(watched_.results_box().toPlainText()), titles(expected));
      EXPECT_EQ(site_targets(), healthy_targets());
    }
  }
}

// A time-out is waited for once (its whole limit), a question the site does
// not have (404) is asked for once, a Retry-After beyond 10 s fails the
// request without waiting, and a fault that lasts is met three times at most:
// those questions are lost as they always were, every other title is listed.
TEST_F(BusyWindowTest, WhatIsNotAQuickFaultEndsTheRequest) {
  struct Case {
    const char* name;
    FakeBehaviour behaviour;
    std::string target;
    int sent;     // requests for `target`
    int retried;  // of them
    bool listed;
  };
  FakeBehaviour stalled;  // beyond the watched run's time-out of a second
  stalled.faults.stall = 1500ms;
  stalled.faults.targeted[question_target(1003)] = {FakeFault::kStall, -1};
  FakeBehaviour not_found;
  not_found.extra_links = {"999"};
  FakeBehaviour wait_too_long;
  wait_too_long.faults.retry_after = "11";
  wait_too_long.faults.targeted[question_target(1003)] = {FakeFault::kTooMany, -1};
  FakeBehaviour always_busy;
  always_busy.faults.retry_after = "";
  always_busy.faults.targeted[question_target(1003)] = {FakeFault::kUnavailable, -1};
  const Case cases[] = {
      {"time-out", stalled, question_target(1003), 1, 0, false},
      {"404, linked on both result pages", not_found, question_target(999), 2, 0, true},
      {"Retry-After of 11 s", wait_too_long, question_target(1003), 1, 0, false},
      {"503 on every attempt", always_busy, question_target(1003), 3, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(corpus_, c.behaviour);
    AttemptLog log;
    g_observer = &log;
    collect(watched_);
    std::vector<FakeQuestion> expected = corpus_;
    if (!c.listed) expected.erase(expected.begin() + 3);
    // The time-out message is no title either.
    EXPECT_EQ(lines_of(watched_.results_box().toPlainText()), titles(expected));
    int sent = 0;
    for (const FakeRequest& r : site().requests()) sent += target_of(r) == c.target;
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(log.sent(c.target), c.sent);
    EXPECT_EQ(log.retried(), c.retried);
  }

  // A refused connection: the first probe is sent once and ends the run.
  serve(corpus_);
  inet_set_route(std::string(SITE_HOST) + ":80:127.0.0.1:" +
                 std::to_string(testsupport::unused_loopback_port()));
  AttemptLog refused;
  g_observer = &refused;
  collect(watched_);
  ASSERT_EQ(refused.attempts.size(), 1u);
  EXPECT_FALSE(refused.attempts[0].asked_again);
  EXPECT_EQ(watched_.results_box().toPlainText(), QString());
  EXPECT_TRUE(watched_.collect_button().isEnabled());
}

// While the run waits to ask again (a 503 asking for a second): `act` runs
// once, from the window's event loop, after the faulted answer came and
// before the retry went out.
class BusyWindowWaitTest : public BusyWindowTest {
 protected:
  void collect_acting_in_the_wait(const std::function<void()>& act) {
    FakeBehaviour b;
    b.faults.retry_after = "1";
    b.faults.targeted[question_target(1003)] = {FakeFault::kUnavailable, 1};
    serve(corpus_, b);
    std::vector<FakeRequest> seen;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &window_, [&] {
      const std::vector<FakeRequest> log = site().requests();
      // Well after the 503 arrived, so the run holds its answer by now.
      if (!seen.empty() || log.empty() || log.back().fault.empty() ||
          std::chrono::system_clock::now() - log.back().arrived < 300ms)
        return;
      seen = log;
      act();
    });
    poll.start(10);
    heartbeat_ = testing::measure_heartbeat(&window_, [&] { collect(window_); });
    poll.stop();
    expect_all_listed(window_);
    const std::vector<FakeRequest> log = site().requests();
    EXPECT_FALSE(seen.empty()) << "the run never waited";
    if (seen.empty() || seen.size() >= log.size()) return;
    // The retry came after `act`, and no sooner than the site asked.
    const FakeRequest& faulted = seen.back();
    const FakeRequest& retry = log[seen.size()];
    EXPECT_EQ(target_of(faulted), question_target(1003));
    EXPECT_EQ(target_of(retry), question_target(1003));
    EXPECT_TRUE(retry.fault.empty());
    EXPECT_GE(retry.arrived - faulted.arrived, 1s);
  }

  testing::Heartbeat heartbeat_;
};

// Copying while the run waits copies what is listed so far; the window
// keeps handling events all through the wait.
TEST_F(BusyWindowWaitTest, CopyCopiesWhatIsListedSoFar) {
  QClipboard& clipboard = *QGuiApplication::clipboard();
  clipboard.setText(QStringLiteral("stale"));
  QString copied;
  collect_acting_in_the_wait([&] {
    QTest::mouseClick(&window_.copy_button(), Qt::LeftButton);
    copied = clipboard.text();
  });
  const std::vector<FakeQuestion> so_far(corpus_.begin(), corpus_.begin() + 3);
  EXPECT_EQ(lines_of(copied), titles(so_far));
  // A wait that blocked the window would stall it for the whole second.
  EXPECT_LT(heartbeat_.longest_stall_ms, 500)
      << "the window stalled for " << heartbeat_.longest_stall_ms << " ms";
}

// Closing while the run waits opens the publisher's page and ends with 0 at
// once, without waiting for the retry.
TEST_F(BusyWindowWaitTest, CloseEndsAtOnceWithExitCodeZero) {
  bool ended_mid_run = false;
  shell_.on_end = [&] { ended_mid_run = !window_.collect_button().isEnabled(); };
  collect_acting_in_the_wait([&] {
    window_.close();
    EXPECT_EQ(shell_.exit_code, 0) << "ended from inside the close";
  });
  EXPECT_TRUE(ended_mid_run);
  EXPECT_EQ(shell_.opened, QStringList{QStringLiteral("http://www.qirvomorvalin.com")});
  EXPECT_EQ(shell_.exit_code, 0);
}

// A healthy site sees from the window's run what it saw from the plain run:
// the same requests in the same order, with the same cookies.
TEST_F(BusyWindowTest, AHealthySiteSeesTheRequestsItAlwaysSaw) {
  MainWindow plain(shell_, dir_.path(), &collection_run);
  FakeBehaviour b;
  b.scoped_cookies = true;
  std::vector<std::vector<std::string>> targets;
  for (MainWindow* window : {&plain, &window_}) {
    serve(corpus_, b);
    collect(*window);
    expect_all_listed(*window);
    targets.push_back(site_targets());
    testing::expect_cookie_pattern(site().requests());
  }
  EXPECT_EQ(targets[0], healthy_targets());
  EXPECT_EQ(targets[1], targets[0]);
}

// The busy site as users met it: one request in ten meets a fault, over
// five pages of results. Every title is listed and counted. With this seed
// no request meets three faults in a row; at one in ten, about one run in
// twenty of this size has such a request and loses its page, as it would
// after two retries on a real site.
TEST_F(BusyWindowTest, ABusySiteLosesNoTitle) {
  const auto many = questions("合成13", 45, 5000);
  FakeBehaviour b;
  b.faults.rate = 0.1;
  b.faults.seed = 1;
  b.faults.retry_after = "";
  b.faults.kinds = {FakeFault::kUnavailable, FakeFault::kTooMany, FakeFault::kReset,
                    FakeFault::kClosed};
  serve(many, b);
  collect(window_, QStringLiteral("合成13"));
  EXPECT_EQ(lines_of(window_.results_box().toPlainText()), titles(many));
  EXPECT_EQ(window_.results_frame().title(), QStringLiteral("采集到模糊的问题 (45) 个"));
  const std::vector<FakeRequest> log = site().requests();
  int faulted = 0;
  for (const FakeRequest& r : log) faulted += !r.fault.empty();
  EXPECT_GE(faulted, 3);
  expect_cookies_cleared_after_every_attempt(log);
}

}  // namespace
}  // namespace qm
