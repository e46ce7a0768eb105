// Runs that ask again after transient faults: what is listed, what the site
// saw, and that a run without retries sends what it always sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>

#include "testsupport/run_support.h"
#include "testsupport/servers.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using testing::G;
using testing::listed;
using testing::questions;
using testing::RecordingWindow;

// Retries without the real back-off, so that a test waits milliseconds.
RetryPolicy quick(int retries, bool timeouts = true) {
  RetryPolicy policy;
  policy.retries = retries;
  policy.retry_timeouts = timeouts;
  policy.first_backoff = 5ms;
  policy.longest_backoff = 20ms;
  return policy;
}

// Every attempt's end, as the run reports it.
struct Attempt {
  RunRequest request;
  RequestOutcome outcome;
  std::optional<std::chrono::milliseconds> wait;  // set: asked again after it
};

class AttemptLog final : public RunObserver {
 public:
  bool retrying(const RunRequest& r, const RequestOutcome& o,
                std::chrono::milliseconds wait) override {
    attempts.push_back({r, o, wait});
    return true;
  }
  void request_ended(const RunRequest& r, const RequestOutcome& o) override {
    attempts.push_back({r, o, std::nullopt});
  }
  std::vector<Attempt> attempts;
};

using testing::healthy_targets;
using testing::question_target;
using testing::search_target;
using testing::target_of;

class RetryRunTest : public testing::SiteTest {
 protected:
  // Fifteen questions, ids 1000 to 1014: ten on result page 0, five on page 1.
  const std::vector<FakeQuestion> corpus_ = questions("电脑", 15, 1000);

  RecordingWindow run(const RunLimits& limits, RunObserver* observer = nullptr) {
    RecordingWindow window;
    window.keyword_value = G("电脑");
    collection_run(window, limits, observer);
    return window;
  }
  std::vector<std::string> site_targets() const {
    std::vector<std::string> out;
    for (const FakeRequest& r : site_->requests()) out.push_back(target_of(r));
    return out;
  }
};

// Each transient fault, met by a probe, a harvest or a question: the
// request is asked again, every title is listed, and the site sees the
// healthy run's requests with the failed attempts in between.
TEST_F(RetryRunTest, EveryKindOfTransientFaultIsAskedAgain) {
  const std::pair<const char*, FakeFault> kinds[] = {
      {"503", FakeFault::kUnavailable}, {"429", FakeFault::kTooMany}, {"reset", FakeFault::kReset},
      {"closed", FakeFault::kClosed},   {"stall", FakeFault::kStall},
  };
  RunLimits limits;
  limits.retry = quick(3);
  limits.question_timeout_seconds = 1;
  limits.result_timeout = 1000ms;
  for (const testing::FaultPlace& place : testing::fault_places()) {
    for (const auto& [kind_name, kind] : kinds) {
      SCOPED_TRACE(std::string(place.name) + ", " + kind_name);
      FakeBehaviour b;
      b.faults.retry_after = "";
      b.faults.stall = 1500ms;
      // Twice: libcurl asks once more by itself when a kept connection dies
      // before answering, and the run must still meet the fault.
      b.faults.targeted[place.target] = {kind, 2, place.after};
      serve(corpus_, b);
      AttemptLog log;
      const RecordingWindow window = run(limits, &log);
      EXPECT_EQ(window.results, listed(corpus_));

      // The healthy run's requests, with the faulted ones before their retry.
      EXPECT_GE(testing::expect_faulted_only(site_->requests(), healthy_targets(), place.target,
                                             kind_name),
                1);
      int retried = 0;
      for (const Attempt& a : log.attempts) retried += a.wait.has_value();
      EXPECT_GE(retried, 1);
      EXPECT_LE(retried, 2);
    }
  }
}

// Without retries a fault costs what it always cost: a faulted probe ends
// the run as the last page would, a faulted question is not listed.
TEST_F(RetryRunTest, WithoutRetriesEachRequestIsSentOnce) {
  const std::vector<FakeQuestion> three_pages = questions("电脑", 25, 1000);
  FakeBehaviour b;
  b.faults.targeted[question_target(1003)] = {FakeFault::kUnavailable, 1};
  b.faults.targeted[search_target(10)] = {FakeFault::kUnavailable, 1};
  serve(three_pages, b);
  AttemptLog log;
  const RecordingWindow window = run(RunLimits{}, &log);
  // The 503 page of the second probe has no next page: the second page is
  // harvested as the last one.
  std::vector<FakeQuestion> expected(three_pages.begin(), three_pages.begin() + 20);
  expected.erase(expected.begin() + 3);
  EXPECT_EQ(window.results, listed(expected));
  EXPECT_EQ(site_targets(), healthy_targets(20));
  for (const Attempt& a : log.attempts) EXPECT_FALSE(a.wait.has_value());
}

// What is never asked again, and a request that keeps failing: it is sent
// once and `retries` times more, then the run goes on as without retries.
TEST_F(RetryRunTest, AnswersAndLastingFaultsEndTheRequest) {
  struct Case {
    const char* name;
    FakeBehaviour behaviour;
    RetryPolicy policy;
    int sent;  // requests for question 1003
  };
  FakeBehaviour always_busy;
  always_busy.faults.retry_after = "";
  always_busy.faults.targeted[question_target(1003)] = {FakeFault::kUnavailable, -1};
  FakeBehaviour always_stalled;
  always_stalled.faults.stall = 1500ms;
  always_stalled.faults.targeted[question_target(1003)] = {FakeFault::kStall, -1};
  FakeBehaviour long_retry_after;
  long_retry_after.faults.retry_after = "3600";
  long_retry_after.faults.targeted[question_target(1003)] = {FakeFault::kTooMany, -1};
  FakeBehaviour not_found;  // a link to a question the site does not have
  not_found.extra_links = {"999"};

  const std::vector<Case> cases = {
      {"always 503", always_busy, quick(3), 4},
      {"always 503, no retries", always_busy, quick(0), 1},
      {"time-out, retried", always_stalled, quick(1), 2},
      {"time-out, not retried", always_stalled, quick(2, false), 1},
      {"Retry-After beyond the longest wait", long_retry_after, quick(3), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(corpus_, c.behaviour);
    RunLimits limits;
    limits.retry = c.policy;
    limits.question_timeout_seconds = 1;
    AttemptLog log;
    const RecordingWindow window = run(limits, &log);
    std::vector<FakeQuestion> expected = corpus_;
    expected.erase(expected.begin() + 3);
    EXPECT_EQ(window.results, listed(expected));
    int sent = 0;
    for (const FakeRequest& r : site_->requests()) sent += r.path == question_target(1003);
    EXPECT_EQ(sent, c.sent);
    // The question's last attempt is reported as the request's end.
    const auto last = std::find_if(log.attempts.rbegin(), log.attempts.rend(), [](const Attempt& a) {
      return a.request.address.str().ends_with(question_target(1003));
    });
    ASSERT_NE(last, log.attempts.rend());
    EXPECT_FALSE(last->wait.has_value());
    EXPECT_EQ(last->request.attempt, c.sent - 1);
    if (std::string(c.name).starts_with("Retry-After")) {
      EXPECT_THAT(last->outcome.reason, ::testing::HasSubstr("3600 s"));
    }
  }

  // A 404 and a refused connection are answers of their own.
  serve(corpus_, not_found);
  RunLimits limits;
  limits.retry = quick(3);
  limits.max_pages = 1;
  run(limits);
  int asked = 0;
  for (const FakeRequest& r : site_->requests()) asked += r.path == "/question/999.html";
  EXPECT_EQ(asked, 1);

  AttemptLog refused_log;
  inet_set_route(std::string(SITE_HOST) + ":80:127.0.0.1:" +
                 std::to_string(testsupport::unused_loopback_port()));
  run(limits, &refused_log);
  ASSERT_EQ(refused_log.attempts.size(), 1u);
  EXPECT_FALSE(refused_log.attempts[0].wait.has_value());
}

// A Retry-After is waited out: the site sees the next attempt no sooner than
// the header said, in seconds or as an HTTP date.
TEST_F(RetryRunTest, RetryAfterIsHonoured) {
  for (const bool as_date : {false, true}) {
    SCOPED_TRACE(as_date ? "HTTP date" : "seconds");
    FakeBehaviour b;
    const auto asked_for = std::chrono::system_clock::now() + 2s;
    if (as_date) {
      const std::time_t t = std::chrono::system_clock::to_time_t(asked_for);
      char date[64];
      std::tm utc{};
      gmtime_r(&t, &utc);
      std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
      b.faults.retry_after = date;
    } else {
      b.faults.retry_after = "1";
    }
    b.faults.targeted[search_target(0)] = {FakeFault::kUnavailable, 1};
    serve(corpus_, b);
    RunLimits limits;
    limits.retry = quick(2);
    limits.max_pages = 1;
    run(limits);
    const std::vector<FakeRequest> log = site_->requests();
    ASSERT_GE(log.size(), 2u);
    ASSERT_EQ(log[0].fault, "503");
    if (as_date) {
      // The date names a whole second; the next attempt comes at it or after.
      EXPECT_GE(std::chrono::system_clock::to_time_t(log[1].arrived),
                std::chrono::system_clock::to_time_t(asked_for));
    } else {
      EXPECT_GE(log[1].arrived - log[0].arrived, 1s);
    }
  }
}

// The cookies a failed attempt's answer set are cleared before it is asked
// again: no retry carries them.
TEST_F(RetryRunTest, CookiesAreClearedAfterEveryFailedAttempt) {
  FakeBehaviour b;
  b.scoped_cookies = true;
  b.faults.retry_after = "";
  b.faults.rate = 0.3;
  b.faults.seed = 7;
  b.faults.kinds = {FakeFault::kUnavailable, FakeFault::kTooMany};
  serve(corpus_, b);
  RunLimits limits;
  limits.retry = quick(6);
  const RecordingWindow window = run(limits);
  EXPECT_EQ(window.results, listed(corpus_));
  const std::vector<FakeRequest> log = site_->requests();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const FakeRequest& r) { return !r.fault.empty(); }));
  testing::expect_cookie_pattern(log);
}

}  // namespace
}  // namespace qm
