// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/scheduling_probe.h"

#include <algorithm>

namespace dovrin::test {

namespace {

using namespace std::chrono_literals;

// Short enough to see a delay of a few milliseconds, long enough to cost nothing.
constexpr auto kStep = 2ms;
// Below this a late wake is the timer's own slack, not the machine's load.
constexpr auto kNoise = 1ms;

}  // namespace

SchedulingProbe::SchedulingProbe() : thread_([this] { run(); }) {}

SchedulingProbe::~SchedulingProbe() {
  stop_ = true;
  thread_.join();
}

void SchedulingProbe::run() {
  while (!stop_.load(std::memory_order_relaxed)) {
    const auto asked = Clock::now() + kStep;
    std::this_thread::sleep_until(asked);  // the measurement itself: how late this returns
    const auto woke = Clock::now();
    if (woke - asked < kNoise) continue;
    const std::lock_guard lock(mutex_);
    waits_.push_back({asked, woke});
  }
}

std::chrono::milliseconds SchedulingProbe::heldBack(Clock::time_point from, Clock::time_point to) const {
  Clock::duration sum{};
  const std::lock_guard lock(mutex_);
  for (const Wait& w : waits_) {
    const auto start = std::max(w.from, from), end = std::min(w.to, to);
    if (end > start) sum += end - start;
  }
  return std::chrono::ceil<std::chrono::milliseconds>(sum);
}

std::chrono::milliseconds SchedulingProbe::worstWait(Clock::time_point from, Clock::time_point to) const {
  Clock::duration worst{};
  const std::lock_guard lock(mutex_);
  for (const Wait& w : waits_)
    if (w.to > from && w.from < to) worst = std::max(worst, w.to - w.from);
  return std::chrono::ceil<std::chrono::milliseconds>(worst);
}

}  // namespace dovrin::test
