// The timed runner: one thread per job, waited for through the event pump,
// joined when it ends in time and left to finish on its own when late.

#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "text/event_pump.h"
#include "web/transfer.h"

namespace qm::inet {

namespace {

// What the waiting caller and its job's thread share. Once `abandoned` is
// set the thread no longer touches the event pump, which may be gone by
// then; a thread joined in time has touched it for the last time.
struct Completion {
  std::atomic<bool> done{false};
  std::mutex mutex;
  bool abandoned = false;
};

}  // namespace

bool run_timed(std::function<void()> job, std::atomic<bool>* abort, Clock::time_point deadline) {
  auto completion = std::make_shared<Completion>();
  std::thread worker;
  try {
    worker = std::thread([job = std::move(job), completion]() mutable {
      job();
      job = nullptr;  // what the job holds goes before the caller hears of its end
      completion->done.store(true, std::memory_order_release);
      std::lock_guard<std::mutex> lock(completion->mutex);
      if (!completion->abandoned) event_pump().notify();
    });
  } catch (const std::system_error&) {
    // Without a thread nothing can end in time; the wait below runs out.
  }
  const auto finished = [&completion] { return completion->done.load(std::memory_order_acquire); };
  const bool ended_before_waiting = finished();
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
  // A job that ended in time is joined: its thread has only the notification
  // and its own end left, and one that has fully ended before the next
  // starts costs the process far less than one still ending beside it (see
  // bench/README.md). A late job's thread is cut off from the pump and left
  // to finish on its own.
  if (in_time && worker.joinable()) {
    worker.join();
  } else {
    {
      std::lock_guard<std::mutex> lock(completion->mutex);
      completion->abandoned = true;
    }
    if (worker.joinable()) worker.detach();
  }
  if (!in_time && abort != nullptr) abort->store(true);
  // A wait that found the job over at once dispatched nothing; the events
  // that came meanwhile still go through, so that a run of quick requests
  // never freezes the window.
  if (ended_before_waiting) event_pump().dispatch_pending();
  return in_time;
}

}  // namespace qm::inet
