// Running a job on a worker thread while the caller waits through the event
// pump.
//
// Starting a thread costs about 50 µs on the virtual machines this runs on,
// as much as a whole loopback exchange, and waking a sleeping thread costs
// 8 µs in the median and 50 µs in one case of ten, since a processor with
// nothing to run halts and must be woken by the host. So finished workers
// are kept for the next job, a finished worker watches for the next one for
// a moment before it sleeps, and a caller watches for its job's end for a
// moment before it sleeps in the event pump: a fast exchange then needs no
// wake-up on either side, and a slow one costs at most that moment of one
// processor's time.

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
// waking a sleeping thread costs 8-50 µs here.
constexpr auto kSpin = std::chrono::microseconds(100);

// How long a caller watches for its job's end before it sleeps in the event
// pump: longer than a loopback exchange of a question page (0.1-0.3 ms), a
// trifle beside one over a real network. Events wait as long.
constexpr auto kCallerWatch = std::chrono::microseconds(500);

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
    watch_for([this] { return queued_.load(std::memory_order_acquire) > 0; }, kSpin);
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

bool several_processors() {
  static const bool several = processors_available() > 1;
  return several;
}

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
  watch_for(finished, std::min<Clock::duration>(deadline - Clock::now(), kCallerWatch));
  bool in_time = false;
  bool waited = false;
  for (;;) {
    if (!finished()) {
      event_pump().wait_until(finished, deadline);
      waited = true;
    }
    // The deadline decides first: at or past it the job is late, whether it
    // has ended meanwhile or not.
    if (Clock::now() >= deadline) break;
    if (finished()) {
      in_time = true;
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(completion->mutex);
    completion->abandoned = true;
  }
  if (!in_time && abort != nullptr) abort->store(true);
  // A job that ended while the caller watched still lets the events that
  // came meanwhile through, as a wait would have: a run of fast exchanges
  // must not freeze the window.
  if (!waited) event_pump().dispatch_pending();
  return in_time;
}

}  // namespace qm::inet
