// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/dispatch.h"
#include "platform/mutex.h"

namespace dovrin::platform::sim {

// Queues, timers and a clock that move only when the test says so. Tasks run
// on the test's thread, inside drain() and advance(), so every run is exact
// and takes no wall time.
class ManualDispatch final : public Dispatch, public std::enable_shared_from_this<ManualDispatch> {
 public:
  static std::shared_ptr<ManualDispatch> make(double start = 1000.0);

  double now() DOVRIN_EXCLUDES(mutex_) override;
  std::shared_ptr<SerialQueue> serialQueue(std::string label) DOVRIN_EXCLUDES(mutex_) override;
  using Dispatch::repeatingTimer;
  std::shared_ptr<TimerSource> repeatingTimer(std::shared_ptr<SerialQueue> queue, std::chrono::nanoseconds firstAfter,
                                              std::chrono::nanoseconds interval, std::function<void()> handler)
      DOVRIN_EXCLUDES(mutex_) override;
  std::shared_ptr<Semaphore> semaphore() override;

  // Runs `event` once the clock reaches now + seconds (a platform callback).
  void after(double seconds, std::function<void()> event) DOVRIN_EXCLUDES(mutex_);

  // Runs every queued task and every due timer firing and event, until none is left.
  void drain() DOVRIN_EXCLUDES(mutex_);
  // Moves the clock forward by `seconds`, running timers and events at their
  // own moments on the way.
  void advance(double seconds) DOVRIN_EXCLUDES(mutex_);
  // Sets the clock without running anything (for reading it at a chosen value).
  void setNow(double time) DOVRIN_EXCLUDES(mutex_);

  // Cancels every timer and forgets every queued task and event without
  // running them, releasing what they hold (a test that ends mid-recording).
  void abandon() DOVRIN_EXCLUDES(mutex_);

  // Tasks queued and not yet run, over all queues.
  std::size_t pendingTasks() DOVRIN_EXCLUDES(mutex_);
  // Timers created and not cancelled.
  std::size_t activeTimers() DOVRIN_EXCLUDES(mutex_);

  struct Queue;
  struct Timer;
  struct Event;

 private:
  ManualDispatch() = default;
  bool runOneTask() DOVRIN_EXCLUDES(mutex_);
  bool fireDue() DOVRIN_EXCLUDES(mutex_);
  // Moves the clock toward `limit`, stopping early when `until` holds.
  void runUntil(double limit, const std::function<bool()>& until) DOVRIN_EXCLUDES(mutex_);

  // Taken before the lock of any of its queues or timers.
  Mutex mutex_;
  double now_ DOVRIN_GUARDED_BY(mutex_) = 0;
  std::vector<std::weak_ptr<Queue>> queues_ DOVRIN_GUARDED_BY(mutex_);
  std::vector<std::weak_ptr<Timer>> timers_ DOVRIN_GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<Event>> events_ DOVRIN_GUARDED_BY(mutex_);
  unsigned long sequence_ DOVRIN_GUARDED_BY(mutex_) = 0;

  friend class ManualSemaphore;
};

}  // namespace dovrin::platform::sim
