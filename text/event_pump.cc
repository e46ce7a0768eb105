// The built-in event pump and the process-wide installed one.
#include "text/event_pump.h"

#include <condition_variable>
#include <mutex>

namespace qm {
namespace {

// Dispatches nothing; waits on a condition variable.
class BlockingPump final : public EventPump {
 public:
  void dispatch_pending() override {}
  void wait_until(const std::function<bool()>& ready,
                  std::chrono::steady_clock::time_point deadline) override {
    std::unique_lock lock(mutex_);
    while (!ready()) {
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return;
    }
  }
  void notify() override {
    // Taking the lock orders the notification after a waiter's ready() test.
    { std::lock_guard lock(mutex_); }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

BlockingPump& blocking_pump() {
  static BlockingPump pump;
  return pump;
}

EventPump* installed_pump = nullptr;

}  // namespace

void event_pump_install(EventPump* pump) { installed_pump = pump; }

EventPump& event_pump() {
  return installed_pump ? *installed_pump : static_cast<EventPump&>(blocking_pump());
}

}  // namespace qm
