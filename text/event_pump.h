// The event pump: how the core lets the user interface breathe while it
// waits. The desktop program installs one built on Qt's event loop; without
// one, dispatching does nothing and waiting blocks on a condition variable.
//
// Thread rules: dispatch_pending and wait_until run on the thread that owns
// the pump; notify may be called from any thread.
#pragma once

#include <chrono>
#include <functional>

namespace qm {

class EventPump {
 public:
  virtual ~EventPump() = default;
  // Dispatches the events already queued for the calling thread.
  virtual void dispatch_pending() = 0;
  // Blocks the calling thread, dispatching events as they arrive, until
  // `ready()` is true or `deadline` has passed. `ready` is called on the
  // calling thread only.
  virtual void wait_until(const std::function<bool()>& ready,
                          std::chrono::steady_clock::time_point deadline) = 0;
  // Thread-safe: called after making a waiter's `ready()` true, so that its
  // wait ends promptly.
  virtual void notify() = 0;
};

// Installs the process-wide pump (nullptr restores the built-in one). The
// caller keeps ownership and keeps the pump alive while it is installed.
// Install before any wait starts; not thread-safe against running waits.
void event_pump_install(EventPump* pump);
// The installed pump, or the built-in one. Never null.
EventPump& event_pump();

}  // namespace qm
