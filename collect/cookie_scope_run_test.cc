// A whole run against a site that sets cookies of every scope, the host as
// a domain, no path, a deeper path, and that answers one question only
// after its time-out: each request carries only what the result page just
// before it set, and nothing is left in the store once the run is over.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testsupport/run_support.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using testing::G;
using testing::questions;
using testing::RecordingWindow;

class CookieScopeRunTest : public testing::SiteTest {};

TEST_F(CookieScopeRunTest, EveryScopeIsClearedAndALateAnswerLeavesNoCookie) {
  const auto corpus = questions("旅游", 13, 900);
  FakeBehaviour behaviour;
  behaviour.scoped_cookies = true;
  // The run's last question answers after its one-second time-out.
  behaviour.quirks["912"] = FakeQuirk::kSlow;
  behaviour.slow_delay = 1300ms;
  serve(corpus, behaviour);
  RecordingWindow window;
  window.keyword_value = G("旅游");
  RunLimits limits;
  limits.question_timeout_seconds = 1;
  collection_run(window, limits);
  EXPECT_EQ(collected_count, 12);

  const auto log = site().requests();
  ASSERT_EQ(log.size(), 2u + 10u + 2u + 3u);
  testing::expect_cookie_pattern(log);

  // The late answer comes after the run has ended and must not stay.
  std::this_thread::sleep_for(800ms);
  for (const char* address : {"http://wenda.pelquor.com/", "http://wenda.pelquor.com/question/9.html",
                              "http://wenda.pelquor.com/search"}) {
    EXPECT_EQ(inet_get_cookie(address), Text()) << address;
  }
}

}  // namespace
}  // namespace qm
