// Question collection: the run behind the collect button. It walks the
// site's result pages for a keyword, fetches every question page they link
// to and lists the titles in the results box of a RunWindow.
//
// Thread rules: collection_run runs on the thread that owns the installed
// EventPump (the user-interface thread) and re-enters the window's handlers
// while it waits, so every RunWindow read is made afresh at every use.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "text/text.h"
#include "web/web.h"

namespace qm {

// The question-and-answer site.
inline constexpr const char* SITE_HOST = "wenda.pelquor.com";

// The window operations a run uses. All texts are GBK.
class RunWindow {
 public:
  virtual ~RunWindow() = default;
  virtual Text keyword() = 0;                      // 编辑框_关键词
  virtual bool exact() = 0;                        // 选择框1 ticked
  virtual void set_collect_button(bool enabled, const Text& caption) = 0;  // 按钮_采集问题
  virtual void set_results(const Text& text) = 0;     // 编辑框_采集结果
  virtual void append_results(const Text& text) = 0;  // caret to the end, then insert
  virtual void set_results_caption(const Text& caption) = 0;  // 分组框2
};

// Titles listed by the current or last run.
extern std::int32_t collected_count;

// When a run asks a request again. A transient fault is a status of 408,
// 425, 429, 500, 502, 503 or 504, a connection reset or closed before a
// whole response, or (when the policy says so) a time-out; a refused
// connection and every other status are answers of their own. The default
// never asks again: each request is sent once.
struct RetryPolicy {
  // Attempts after the first, at most, per request.
  int retries = 0;
  bool retry_timeouts = false;
  // Exponential back-off with full jitter: before retry k (from 0) the run
  // waits a random time of up to min(longest_backoff, first_backoff * 2^k).
  std::chrono::milliseconds first_backoff{1000};
  std::chrono::milliseconds longest_backoff{60000};
  // A Retry-After is waited out when it asks for this at most (and never
  // cut short); one that asks for more ends the request as it is.
  std::chrono::seconds longest_retry_after{300};
};

// The desktop window's policy: two more attempts at most, after quick
// faults only (no time-outs), a Retry-After of up to 10 seconds.
RetryPolicy window_retry_policy();

// Whether `outcome` is a transient fault under `policy`.
bool is_transient(const RequestOutcome& outcome, const RetryPolicy& policy);

// Bounds a caller may put on a run. The defaults are the specified run:
// every result page, 60 seconds per page, each request sent once.
struct RunLimits {
  // Result pages walked at most (probe, harvest and questions count as one);
  // none: until a probe page offers no next page.
  std::optional<int> max_pages;
  // Time-out of each question page fetch, in whole seconds (at least 1).
  int question_timeout_seconds = 60;
  // Time-out of each result page GET.
  std::chrono::milliseconds result_timeout = std::chrono::seconds(60);
  RetryPolicy retry;
};

// One request of a run, as a front end sees it.
struct RunRequest {
  enum class Kind { kProbe, kHarvest, kQuestion };
  Kind kind = Kind::kProbe;
  std::int32_t search_offset = 0;  // "pn" of the result page it belongs to
  Text address;                    // GBK
  int attempt = 0;                 // 0 for the first, then 1 for each retry
};

// What became of one question link of a result page.
struct QuestionFate {
  enum class Kind {
    kListed,       // its title went to the results box
    kFilteredOut,  // answered, but the page lacks the keyword
    kFailed,       // not requested, no answer, time-out or status 400 and above
    kEmpty,        // answered, but no title came out of the page
  };
  Kind kind = Kind::kEmpty;
  std::int32_t search_offset = 0;  // "pn" of its result page
  int position = 0;                // 1-based place among the page's links, repeats counted
  Text id;                         // GBK, as the page linked it
  Text address;                    // GBK
  Text title;                      // GBK; the page's title when listed or filtered out
  bool keyword_tested = false;     // 选择框1 was ticked for it
  // The page held the keyword. Known when 选择框1 was ticked, or when the
  // observer asks for every page to be tested; false otherwise.
  bool keyword_found = false;
  bool recalled = false;  // not requested: the observer answered for it
};

// What a front end may watch of a run. Calls come on the run's thread, in
// the run's order; the window's own calls go on as without an observer.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // Before each attempt of each request. False ends the run at once:
  // nothing more is requested, the collect button is enabled again. A pause
  // here delays the attempt.
  virtual bool before_request(const RunRequest&) { return true; }
  // After an attempt that met a transient fault and is asked again after
  // `wait`; the site's cookies are cleared before the wait. False ends the
  // run at once.
  virtual bool retrying(const RunRequest&, const RequestOutcome&, std::chrono::milliseconds) {
    return true;
  }
  // After each request's last attempt. A question address the run refuses
  // to request (blanks or control characters in its identifier) is reported
  // here too, as kNoConnection, without before_request.
  virtual void request_ended(const RunRequest&, const RequestOutcome&) {}
  // After each question link, whatever became of it.
  virtual void question_done(const QuestionFate&) {}
  // Before a question is requested: an observer that knows it already may
  // answer for it by filling `fate.title` (not empty) and
  // `fate.keyword_found` and returning true. It is then not requested, and
  // goes on as if its page had been fetched: the keyword test and listing
  // as for any page, the cookies cleared after it.
  virtual bool recall(QuestionFate& /*fate*/) { return false; }
  // Whether every answered question page is to be tested for the keyword,
  // also when 选择框1 is not ticked (QuestionFate::keyword_found).
  virtual bool tests_every_page() const { return false; }
  // After the questions of each harvested result page, before the cookies
  // are cleared; not when the run ended in the middle of the page.
  virtual void page_done(std::int32_t /*search_offset*/) {}
};

// One whole run, from disabling the collect button to enabling it again.
// Without limits: RunLimits{}, each request sent once.
void collection_run(RunWindow& window);
void collection_run(RunWindow& window, const RunLimits& limits);
// The same run, watched; `observer` may be null.
void collection_run(RunWindow& window, const RunLimits& limits, RunObserver* observer);

// The desktop window's run: collection_run with window_retry_policy().
void window_collection_run(RunWindow& window);

// Whether a request ended with an answer whose status is below 400.
bool request_succeeded(const RequestOutcome& outcome);

// The addresses a run requests (GBK). The keyword is percent-encoded: every
// byte but ASCII letters, digits and "-._~" becomes %XX.
Text collect_search_address(std::int32_t search_offset, const Text& keyword);
Text collect_question_address(const Text& id);

}  // namespace qm
