// Running a job on a worker thread while the caller waits through the event
// pump.
//
// Starting a thread costs about 50 µs on the virtual machines this runs on,
// as much as a whole loopback exchange, so finished workers are kept for the
// next job, and a finished worker watches for the next one for a moment
// before it sleeps. (The caller does not poll: against a site on the same
// machine that slowed a run down, since the poller takes a processor from
// the worker and the site for the whole exchange.)

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#if defined(__linux__)
#include <sched.h>
#endif

#include "text/text.h"
#include "web/curl_easy.h"

namespace qm::inet {

namespace {

using Clock = std::chrono::steady_clock;

// At most this many finished workers wait for jobs; any further one ends.
constexpr int kIdleWorkers = 2;

// How long a worker that has just finished watches for its next task before
// it sleeps. A run hands over its next exchange within tens of microseconds;
// waking a sleeping thread costs about 14 µs here.
constexpr auto kSpin = std::chrono::microseconds(100);

// The processors this process may run on.
int processors_available() {
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
#endif
  return static_cast<int>(std::thread::hardware_concurrency());
}

// One job for a worker: `work`, then `finish`, which tells the waiting
// caller. The worker lets go of what `work` holds and enlists for the next
// job before it calls `finish`, so that a caller that starts its next job
// at once finds it waiting.
struct Task {
  std::function<void()> work;
  std::function<void()> finish;
};

// The kept workers. Tasks are handed over in a queue that never holds more
// tasks than there are waiting workers: `waiting_` counts the workers
// waiting for a task that none has been promised yet. Lives as long as the
// process (it is never destroyed, since waiting workers use it until the
// end).
class Workers {
 public:
  // Runs `task` on a waiting worker, or on a new thread. False when no
  // thread could be started; the task is then dropped.
  bool start(Task task) {
    bool handed_over = false;
    {
      std::lock_guard lock(mutex_);
      if (waiting_ > 0) {
        --waiting_;
        tasks_.push_back(std::move(task));
        queued_.fetch_add(1, std::memory_order_release);
        handed_over = true;
      }
    }
    if (handed_over) {
      ready_.notify_one();
      return true;
    }
    try {
      std::thread([this, first = std::move(task)]() mutable { serve(std::move(first)); }).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

 private:
  void serve(Task task) {
    for (;;) {
      task.work();
      task.work = nullptr;
      const bool kept = enlist();
      task.finish();
      task.finish = nullptr;
      if (!kept) return;
      spin_for_task();
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return !tasks_.empty(); });
      task = std::move(tasks_.front());
      tasks_.pop_front();
      queued_.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  // Watches for a task for a short while before sleeping: a caller that
  // hands over its next job at once then needs no wake-up.
  void spin_for_task() {
    // With one processor the watcher would only keep the caller from it.
    static const bool worth_it = processors_available() > 1;
    if (!worth_it) return;
    const auto until = Clock::now() + kSpin;
    while (queued_.load(std::memory_order_acquire) == 0 && Clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }

  // Whether this worker waits for a next task (and is counted as waiting)
  // or ends, when enough others wait already.
  bool enlist() {
    std::lock_guard lock(mutex_);
    if (waiting_ + static_cast<int>(tasks_.size()) >= kIdleWorkers) return false;
    ++waiting_;
    return true;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> tasks_;
  int waiting_ = 0;
  std::atomic<int> queued_{0};  // tasks_.size(), readable without the lock
};

Workers& workers() {
  static Workers* const instance = new Workers;  // never destroyed, see above
  return *instance;
}

// What the waiting caller and its worker share. Once `abandoned` is set the
// worker no longer touches the event pump, which may be gone by then.
struct Completion {
  std::atomic<bool> done{false};
  std::mutex mutex;
  bool abandoned = false;
};

}  // namespace

bool run_timed(std::function<void()> job, std::atomic<bool>* abort,
               std::chrono::milliseconds timeout) {
  auto completion = std::make_shared<Completion>();
  const auto deadline = Clock::now() + clamp_timeout(timeout);
  // Without a thread nothing can end in time; the wait below runs out.
  (void)workers().start(Task{std::move(job), [completion] {
                              completion->done.store(true, std::memory_order_release);
                              std::lock_guard<std::mutex> lock(completion->mutex);
                              if (!completion->abandoned) event_pump().notify();
                            }});
  const auto finished = [&completion] { return completion->done.load(std::memory_order_acquire); };
  bool in_time = false;
  for (;;) {
    event_pump().wait_until(finished, deadline);
    // The deadline decides first: at or past it the job is late, whether it
    // has ended meanwhile or not.
    if (Clock::now() >= deadline) break;
    if (finished()) {
      in_time = true;
      break;
    }
  }
  std::lock_guard<std::mutex> lock(completion->mutex);
  completion->abandoned = true;
  if (!in_time && abort != nullptr) abort->store(true);
  return in_time;
}

}  // namespace qm::inet
