// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace dovrin::test {

// How long this machine keeps a thread that is ready to run waiting: a thread
// sleeps in short steps and notes how much later than asked each step woke.
// A time bound in a test widens by what it saw over the span it bounds, so
// that it holds on a loaded machine and stays as tight as it was on a quiet
// one.
class SchedulingProbe {
 public:
  using Clock = std::chrono::steady_clock;

  SchedulingProbe();
  ~SchedulingProbe();
  SchedulingProbe(const SchedulingProbe&) = delete;
  SchedulingProbe& operator=(const SchedulingProbe&) = delete;

  // The time the probe was kept waiting between `from` and `to`, summed.
  std::chrono::milliseconds heldBack(Clock::time_point from, Clock::time_point to) const;
  // The longest single wait that overlapped `from` to `to` (by default, any).
  std::chrono::milliseconds worstWait(Clock::time_point from = Clock::time_point::min(),
                                      Clock::time_point to = Clock::time_point::max()) const;

 private:
  struct Wait {
    Clock::time_point from, to;  // asked to wake at `from`, woke at `to`
  };
  void run();

  mutable std::mutex mutex_;  // guards waits_
  std::vector<Wait> waits_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace dovrin::test
