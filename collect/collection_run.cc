// The collection run behind the collect button.
#include <algorithm>
#include <climits>
#include <random>

#include "collect/collect.h"
#include "text/event_pump.h"
#include "web/web.h"

namespace qm {

std::int32_t collected_count = 0;

namespace {

// The run's fixed GBK texts, converted once.
struct RunTexts {
  Text collecting = gbk_from_utf8("采集中");
  Text collect = gbk_from_utf8("采集问题");
  Text next_page = gbk_from_utf8("下一页");
  Text exact_prefix = gbk_from_utf8("采集到精确的问题 (");
  Text fuzzy_prefix = gbk_from_utf8("采集到模糊的问题 (");
  Text count_suffix = gbk_from_utf8(") 个");
  Text id_left = Text("<a href=\"http://") + SITE_HOST + "/question/";
  Text id_right = ".html\"";
  Text title_left = "/><title>";
  Text title_right = "_Pelquor</title>";
  Text line_end = "\r\n";
};

const RunTexts& run_texts() {
  static const RunTexts texts;
  return texts;
}

void clear_site_cookies() { cookie_clear_site(SITE_HOST); }

// Stands in when the caller watches nothing.
RunObserver& no_observer() {
  static RunObserver none;
  return none;
}

using std::chrono::milliseconds;

// A random wait of up to `ceiling`, every length equally likely.
milliseconds full_jitter(milliseconds ceiling) {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  if (ceiling <= milliseconds::zero()) return milliseconds::zero();
  return milliseconds(std::uniform_int_distribution<milliseconds::rep>(0, ceiling.count())(engine));
}

// The wait before retry `attempt` (from 0) of a request that ended with
// `outcome`; nullopt when it is not asked again. A Retry-After longer than
// the policy waits for ends it, and its reason says so.
std::optional<milliseconds> retry_wait(RequestOutcome& outcome, const RetryPolicy& policy,
                                       int attempt) {
  if (attempt >= policy.retries || !is_transient(outcome, policy)) return std::nullopt;
  if (outcome.retry_after > policy.longest_retry_after) {
    outcome.reason = "asked to wait " + std::to_string(outcome.retry_after.count()) +
                     " s, more than the longest wait of " +
                     std::to_string(policy.longest_retry_after.count()) + " s";
    return std::nullopt;
  }
  milliseconds ceiling = policy.first_backoff;
  for (int k = 0; k < attempt && ceiling < policy.longest_backoff; ++k) ceiling *= 2;
  return std::max(full_jitter(std::min(ceiling, policy.longest_backoff)),
                  std::chrono::duration_cast<milliseconds>(outcome.retry_after));
}

// Waits `wait` through the event pump, which keeps a window alive meanwhile.
void pause_for(milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    event_pump().wait_until([] { return false; }, deadline);
  }
}

struct Answer {
  Text page;
  RequestOutcome outcome;
};

// Sends `request` through `send` (address, outcome → page) and asks again
// after transient faults as `policy` allows; every attempt asked again is
// followed by the run's cookie clearing, as any request of the run is, so
// that no attempt carries what a failed one was sent. The last attempt's
// answer; empty when the observer ended the run (`stopped` is then set).
template <typename Send>
Answer send_request(RunRequest request, const RetryPolicy& policy, RunObserver& observer,
                    bool& stopped, Send send) {
  for (;; ++request.attempt) {
    if (!observer.before_request(request)) {
      stopped = true;
      return {};
    }
    Answer answer;
    answer.page = send(request.address, answer.outcome);
    const std::optional<milliseconds> wait = retry_wait(answer.outcome, policy, request.attempt);
    if (!wait) {
      observer.request_ended(request, answer.outcome);
      return answer;
    }
    if (!observer.retrying(request, answer.outcome, *wait)) {
      stopped = true;
      return {};
    }
    clear_site_cookies();
    pause_for(*wait);
  }
}

// One question: fetch, filter, cut the title, list it. Cookies are cleared
// afterwards whatever became of it; `store_cleared` says that the step
// before was a question's, which left the store cleared, and nothing has
// been requested since. False when the observer ended the run.
bool question_step(RunWindow& window, const Text& id, const RunLimits& limits,
                   bool store_cleared, RunObserver& observer, QuestionFate fate) {
  const RunTexts& t = run_texts();
  fate.id = id;
  fate.address = collect_question_address(id);
  const RunRequest request{RunRequest::Kind::kQuestion, fate.search_offset, fate.address};
  // A link whose identifier would end the request line is no question; the
  // client would refuse it too, but only after handing it to a worker.
  if (!inet_address_is_requestable(id.view())) {
    observer.request_ended(request, {RequestOutcome::Kind::kNoConnection, 0,
                                     "the address holds blanks or control characters"});
    fate.kind = QuestionFate::Kind::kFailed;
    observer.question_done(fate);
    if (!store_cleared) clear_site_cookies();
    return true;
  }
  // Lists a title that passed the keyword test.
  const auto list = [&](const Text& title, bool exact) {
    window.append_results(title + t.line_end);
    ++collected_count;
    window.set_results_caption((exact ? t.exact_prefix : t.fuzzy_prefix) +
                               text_from_int(collected_count) + t.count_suffix);
    fate.kind = QuestionFate::Kind::kListed;
    fate.title = title;
    fate.keyword_tested = exact;
  };
  if (observer.recall(fate) && !fate.title.empty()) {
    fate.recalled = true;
    const bool exact = window.exact();
    if (!exact || fate.keyword_found) {
      list(fate.title, exact);
    } else {
      fate.kind = QuestionFate::Kind::kFilteredOut;
      fate.keyword_tested = true;
    }
    observer.question_done(fate);
    clear_site_cookies();
    return true;
  }
  fate.title = Text();
  fate.keyword_found = false;

  bool stopped = false;
  const Answer answer = send_request(
      request, limits.retry, observer, stopped, [&limits](const Text& address, RequestOutcome& outcome) {
        return web_fetch_page(address, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                              std::max(1, limits.question_timeout_seconds), nullptr, std::nullopt,
                              nullptr, std::nullopt, &outcome)
            .as_text();
      });
  if (stopped) return false;
  const Text& page = answer.page;
  const bool failed = !request_succeeded(answer.outcome);
  fate.kind = failed ? QuestionFate::Kind::kFailed : QuestionFate::Kind::kEmpty;
  // A timed-out fetch hands back a message in place of the page: never a title.
  if (!page.empty() && page != web_timeout_message()) {
    const bool exact = window.exact();
    if (exact || observer.tests_every_page()) {
      fate.keyword_found = text_find(page, window.keyword(), std::nullopt, false) != -1;
    }
    if (!exact || fate.keyword_found) {
      const Text title = text_between(page, t.title_left, t.title_right);
      // An empty title (no markers, an error page) is not a question.
      if (!title.empty()) list(title, exact);
    } else if (!failed) {
      fate.kind = QuestionFate::Kind::kFilteredOut;
      fate.keyword_tested = true;
      fate.title = text_between(page, t.title_left, t.title_right);
    }
  }
  observer.question_done(fate);
  clear_site_cookies();
  return true;
}

// One result-page GET, watched. Empty when the observer ended the run
// (`stopped` is then set) or nothing came.
Text result_page_get(RunRequest::Kind kind, std::int32_t search_offset, RunWindow& window,
                     const RunLimits& limits, RunObserver& observer, bool& stopped) {
  const RunRequest request{kind, search_offset,
                           collect_search_address(search_offset, window.keyword())};
  return send_request(request, limits.retry, observer, stopped,
                      [&limits](const Text& address, RequestOutcome& outcome) {
                        return inet_get_plain(address, limits.result_timeout, &outcome).as_text();
                      })
      .page;
}

}  // namespace

Text collect_search_address(std::int32_t search_offset, const Text& keyword) {
  return Text("http://") + SITE_HOST + "/search?lm=0&rn=10&pn=" + text_from_int(search_offset) +
         "&fr=search&ie=gbk&word=" + url_percent_encode(keyword);
}

Text collect_question_address(const Text& id) {
  return Text("http://") + SITE_HOST + "/question/" + id + ".html";
}

RetryPolicy window_retry_policy() {
  RetryPolicy policy;
  policy.retries = 2;
  policy.retry_timeouts = false;
  policy.longest_retry_after = std::chrono::seconds(10);
  return policy;
}

bool is_transient(const RequestOutcome& outcome, const RetryPolicy& policy) {
  switch (outcome.kind) {
    case RequestOutcome::Kind::kAnswered:
      switch (outcome.status) {
        case 408: case 425: case 429: case 500: case 502: case 503: case 504: return true;
        default: return false;
      }
    case RequestOutcome::Kind::kIncomplete:
    case RequestOutcome::Kind::kNoConnection:
      return outcome.connection_lost;
    case RequestOutcome::Kind::kTimedOut:
      return policy.retry_timeouts;
  }
  return false;
}

bool request_succeeded(const RequestOutcome& outcome) {
  return outcome.kind == RequestOutcome::Kind::kAnswered && outcome.status < 400;
}

void collection_run(RunWindow& window) { collection_run(window, RunLimits{}, nullptr); }

void window_collection_run(RunWindow& window) {
  RunLimits limits;
  limits.retry = window_retry_policy();
  collection_run(window, limits, nullptr);
}

void collection_run(RunWindow& window, const RunLimits& limits) {
  collection_run(window, limits, nullptr);
}

void collection_run(RunWindow& window, const RunLimits& limits, RunObserver* watcher) {
  const RunTexts& t = run_texts();
  RunObserver& observer = watcher != nullptr ? *watcher : no_observer();
  window.set_collect_button(false, t.collecting);
  window.set_results(Text());
  collected_count = 0;

  std::int32_t search_offset = 0;
  TextList question_ids;
  bool stopped = false;
  for (int pass = 0; !stopped && (!limits.max_pages || pass < *limits.max_pages); ++pass) {
    // Probe: an empty page ends the run at once; a page without a next page
    // is the last one, still harvested and worked below. The probe's page
    // serves nothing else and is let go before the harvest fetch.
    bool last = false;
    {
      const Text probe = result_page_get(RunRequest::Kind::kProbe, search_offset, window, limits,
                                         observer, stopped);
      if (probe.empty()) break;
      last = text_find(probe, t.next_page, std::nullopt, false) == -1;
    }

    const Text page = result_page_get(RunRequest::Kind::kHarvest, search_offset, window, limits,
                                      observer, stopped);
    if (stopped) break;
    if (!page.empty()) {
      text_all_between(page, t.id_left, t.id_right, &question_ids);
      const std::size_t n = question_ids.size();
      for (std::size_t i = 0; i < n && !stopped; ++i) {
        QuestionFate fate;
        fate.search_offset = search_offset;
        fate.position = static_cast<int>(i) + 1;
        stopped = !question_step(window, question_ids[i], limits, i > 0, observer, std::move(fate));
      }
      if (stopped) break;
      observer.page_done(search_offset);
    }
    clear_site_cookies();
    if (last || search_offset > INT32_MAX - 10) break;
    search_offset += 10;
  }

  window.set_collect_button(true, t.collect);
}

}  // namespace qm
