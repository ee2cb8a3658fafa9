// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dispatch.h"

namespace dovrin::platform::sim {

// Queues, timers and a clock that move only when the test says so. Tasks run
// on the test's thread, inside drain() and advance(), so every run is exact
// and takes no wall time.
class ManualDispatch final : public Dispatch, public std::enable_shared_from_this<ManualDispatch> {
 public:
  static std::shared_ptr<ManualDispatch> make(double start = 1000.0);

  double now() override;
  std::shared_ptr<SerialQueue> serialQueue(std::string label) override;
  using Dispatch::repeatingTimer;
  std::shared_ptr<TimerSource> repeatingTimer(std::shared_ptr<SerialQueue> queue, std::chrono::nanoseconds firstAfter,
                                              std::chrono::nanoseconds interval,
                                              std::function<void()> handler) override;
  std::shared_ptr<Semaphore> semaphore() override;

  // Runs `event` once the clock reaches now + seconds (a platform callback).
  void after(double seconds, std::function<void()> event);

  // Runs every queued task and every due timer firing and event, until none is left.
  void drain();
  // Moves the clock forward by `seconds`, running timers and events at their
  // own moments on the way.
  void advance(double seconds);
  // Sets the clock without running anything (for reading it at a chosen value).
  void setNow(double time);

  // Cancels every timer and forgets every queued task and event without
  // running them, releasing what they hold (a test that ends mid-recording).
  void abandon();

  // Tasks queued and not yet run, over all queues.
  std::size_t pendingTasks();
  // Timers created and not cancelled.
  std::size_t activeTimers();

  struct Queue;
  struct Timer;
  struct Event;

 private:
  ManualDispatch() = default;
  bool runOneTask();
  bool fireDue();
  // Moves the clock toward `limit`, stopping early when `until` holds.
  void runUntil(double limit, const std::function<bool()>& until);

  std::mutex mutex_;  // guards everything below
  double now_ = 0;
  std::vector<std::weak_ptr<Queue>> queues_;
  std::vector<std::weak_ptr<Timer>> timers_;
  std::vector<std::shared_ptr<Event>> events_;
  unsigned long sequence_ = 0;

  friend class ManualSemaphore;
};

}  // namespace dovrin::platform::sim
