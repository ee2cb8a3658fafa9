// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace dovrin::platform {

// Runs its tasks one at a time, in submission order, on a context of its own.
class SerialQueue {
 public:
  virtual ~SerialQueue() = default;
  virtual const std::string& label() const = 0;
  virtual void async(std::function<void()> task) = 0;
};

// A repeating timer that delivers its firings as tasks of one serial queue.
class TimerSource {
 public:
  virtual ~TimerSource() = default;
  // No firing starts after cancel() returns; one already running may finish.
  virtual void cancel() = 0;
};

// A counting semaphore that starts at zero. Shared, so a signal that comes
// after the waiter gave up touches live state.
class Semaphore {
 public:
  virtual ~Semaphore() = default;
  virtual void signal() = 0;
  // Waits until signalled or until `seconds` have passed; true when signalled.
  virtual bool waitFor(double seconds) = 0;
  virtual void wait() = 0;
};

// Queues, timers, semaphores and the clock, as one seam so that tests can
// drive time by hand.
class Dispatch {
 public:
  virtual ~Dispatch() = default;

  // Seconds on a monotonic clock; only differences are meaningful.
  virtual double now() = 0;

  virtual std::shared_ptr<SerialQueue> serialQueue(std::string label) = 0;

  // First firing after `firstAfter`, then every `interval` from there, each
  // one a task on `queue`. Firings that cannot be made in time are passed
  // over; the ones after stay on the grid.
  virtual std::shared_ptr<TimerSource> repeatingTimer(std::shared_ptr<SerialQueue> queue,
                                                      std::chrono::nanoseconds firstAfter,
                                                      std::chrono::nanoseconds interval,
                                                      std::function<void()> handler) = 0;
  // First firing at once.
  std::shared_ptr<TimerSource> repeatingTimer(std::shared_ptr<SerialQueue> queue, std::chrono::nanoseconds interval,
                                              std::function<void()> handler) {
    return repeatingTimer(std::move(queue), std::chrono::nanoseconds{0}, interval, std::move(handler));
  }

  virtual std::shared_ptr<Semaphore> semaphore() = 0;
};

// Threads, condition variables and the steady clock.
std::shared_ptr<Dispatch> systemDispatch();

// The first firing after `fired` on the grid of `interval` through `fired`
// that is still to come at `now`: a late timer passes firings over rather
// than bursting, and does not lose its phase.
std::chrono::steady_clock::time_point nextFiring(std::chrono::steady_clock::time_point fired,
                                                 std::chrono::nanoseconds interval,
                                                 std::chrono::steady_clock::time_point now);

// The calling thread's name as profilers show it; "" when it cannot be read.
std::string currentThreadName();
// Names the calling thread; the system keeps the first 15 bytes.
void nameCurrentThread(const std::string& name);

}  // namespace dovrin::platform
