// Running each job on a thread of its own: every job runs and is waited
// for, a late job never holds up the next one, its thread ends on its own
// and lets go of what the job held, and every job lets the caller's events
// through.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "text/text.h"
#include "web/transfer.h"
#include "web/web_test_util.h"

namespace qm::inet {
namespace {

using namespace std::chrono_literals;

// Threads of this process, from /proc.
int thread_count() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

Clock::time_point in(Clock::duration d) { return Clock::now() + d; }

template <typename Ready>
bool eventually(Ready ready, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(RunTimed, EveryJobRunsOnAnotherThreadAndIsWaitedFor) {
  const std::thread::id caller = std::this_thread::get_id();
  for (int i = 0; i < 50; ++i) {
    std::thread::id ran_on;
    int value = 0;
    ASSERT_TRUE(run_timed(
        [&] {
          ran_on = std::this_thread::get_id();
          value = i + 1;
        },
        nullptr, in(5s)))
        << "job " << i;
    EXPECT_EQ(value, i + 1) << "job " << i;
    EXPECT_NE(ran_on, caller);
  }
}

// However fast a job ends, the caller lets its events through at least
// once: by waiting, or by a dispatch when the job ended before any wait.
TEST(RunTimed, EveryJobLetsTheCallersEventsThrough) {
  webtest::CountingPump pump;
  event_pump_install(&pump);
  for (const auto work : {0ms, 0ms, 1ms, 20ms}) {
    const int before = pump.waits.load() + pump.dispatches.load();
    EXPECT_TRUE(run_timed([work] { std::this_thread::sleep_for(work); }, nullptr, in(5s)))
        << work.count() << " ms";
    EXPECT_GE(pump.waits.load() + pump.dispatches.load(), before + 1) << work.count() << " ms";
  }
  event_pump_install(nullptr);
}

// A job that ended in time has its thread ended as well by the return, so
// that threads never pile up behind a run of quick jobs; the thread's own
// end (here a thread-local object that takes its time going) is waited for.
TEST(RunTimed, AJobThatEndsInTimeHasItsThreadEndedOnReturn) {
  static std::atomic<bool> thread_ended{false};
  struct SlowToGo {
    ~SlowToGo() {
      std::this_thread::sleep_for(100ms);
      thread_ended.store(true);
    }
  };
  ASSERT_TRUE(run_timed([] { thread_local SlowToGo slow; }, nullptr, in(5s)));
  EXPECT_TRUE(thread_ended.load());
}

TEST(RunTimed, ALateJobIsAbortedAndNeverHoldsUpTheNext) {
  auto late_done = std::make_shared<std::atomic<bool>>(false);
  auto abort = std::make_shared<std::atomic<bool>>(false);
  const bool in_time = run_timed(
      [late_done, abort] {
        // Ends when told to, or after 3 s.
        eventually([&] { return abort->load(); }, 3s);
        late_done->store(true);
      },
      abort.get(), in(50ms));
  EXPECT_FALSE(in_time);
  EXPECT_TRUE(abort->load());

  // The next job runs at once, although the late one still holds its worker.
  bool quick = false;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run_timed([&] { quick = true; }, nullptr, in(2s)));
  EXPECT_TRUE(quick);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(eventually([&] { return late_done->load(); }));
}

TEST(RunTimed, AZeroTimeOutIsLateEvenForAnEmptyJob) {
  std::atomic<bool> abort{false};
  EXPECT_FALSE(run_timed([] {}, &abort, in(0ms)));
  EXPECT_TRUE(abort.load());
}

TEST(RunTimed, LateJobsEndOnTheirOwnAndHoldNothing) {
  // One job first, so that a sanitizer's own thread, if it has one, has
  // started; its thread gone, the count is the process's own.
  ASSERT_TRUE(run_timed([] {}, nullptr, in(5s)));
  std::this_thread::sleep_for(200ms);
  const int before = thread_count();
  // Many jobs at once, each abandoned at once: each has a thread of its own.
  constexpr int kJobs = 12;
  auto finished = std::make_shared<std::atomic<int>>(0);
  auto held = std::make_shared<int>(0);
  for (int i = 0; i < kJobs; ++i) {
    std::atomic<bool> abort{false};
    run_timed(
        [finished, held] {
          std::this_thread::sleep_for(100ms);
          finished->fetch_add(1);
        },
        &abort, in(0ms));
  }
  ASSERT_TRUE(eventually([&] { return finished->load() == kJobs; }));
  // What the jobs captured goes with them, and so do their threads.
  EXPECT_TRUE(eventually([&] { return held.use_count() == 1; })) << held.use_count();
  EXPECT_TRUE(eventually([&] { return thread_count() <= before; }))
      << thread_count() << " threads, " << before << " before";
}

}  // namespace
}  // namespace qm::inet
