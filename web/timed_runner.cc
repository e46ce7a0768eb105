// The timed runner: one thread per job, waited for through the event pump.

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
// then.
struct Completion {
  std::atomic<bool> done{false};
  std::mutex mutex;
  bool abandoned = false;
};

}  // namespace

bool run_timed(std::function<void()> job, std::atomic<bool>* abort, Clock::time_point deadline) {
  auto completion = std::make_shared<Completion>();
  try {
    std::thread([job = std::move(job), completion]() mutable {
      job();
      job = nullptr;  // what the job holds goes before the caller hears of its end
      completion->done.store(true, std::memory_order_release);
      std::lock_guard<std::mutex> lock(completion->mutex);
      if (!completion->abandoned) event_pump().notify();
    }).detach();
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
  {
    std::lock_guard<std::mutex> lock(completion->mutex);
    completion->abandoned = true;
  }
  if (!in_time && abort != nullptr) abort->store(true);
  // A wait that found the job over at once dispatched nothing; the events
  // that came meanwhile still go through, so that a run of quick requests
  // never freezes the window.
  if (ended_before_waiting) event_pump().dispatch_pending();
  return in_time;
}

}  // namespace qm::inet
