// SPDX-License-Identifier: GPL-2.0-or-later
// The hand-driven dispatch that the simulation's tests rely on for exact time.
#include <gtest/gtest.h>

#include <vector>

#include "platform/sim/dispatch.h"

using namespace dovrin::platform;
using namespace dovrin::platform::sim;
using namespace std::chrono_literals;

namespace {

// The timer has no separate delay, so its first firing is due at once, and advance includes both
// ends of its span: 100.0 to 101.0 in quarter seconds gives five firings. Quarters are exact in
// binary, which is why the doubles can be compared with plain equality.
TEST(ManualDispatch, TimerFiresAtItsOwnMomentsOnItsQueue) {
  auto d = ManualDispatch::make(100.0);
  auto q = d->serialQueue("sim.q");
  std::vector<double> at;
  auto t = d->repeatingTimer(q, 250ms, [&] { at.push_back(d->now()); });
  d->advance(1.0);
  EXPECT_EQ(at, (std::vector<double>{100.0, 100.25, 100.5, 100.75, 101.0}));
  t->cancel();
  d->advance(1.0);
  EXPECT_EQ(at.size(), 5u);
  EXPECT_EQ(d->activeTimers(), 0u);
}

// The delay sets only the first firing, at 100 + 0.125; the interval counts from there. The next
// after 100.625 would be 100.875, past the end at 100.7.
TEST(ManualDispatch, DelayedTimerKeepsTheGridOfItsFirstFiring) {
  auto d = ManualDispatch::make(100.0);
  auto q = d->serialQueue("sim.q");
  std::vector<double> at;
  auto t = d->repeatingTimer(q, 125ms, 250ms, [&] { at.push_back(d->now()); });
  d->advance(0.7);
  EXPECT_EQ(at, (std::vector<double>{100.125, 100.375, 100.625}));
}

TEST(ManualDispatch, TasksRunOnlyWhenDrained) {
  auto d = ManualDispatch::make();
  auto q = d->serialQueue("sim.q");
  int runs = 0;
  q->async([&] { ++runs; });
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(d->pendingTasks(), 1u);
  d->drain();
  EXPECT_EQ(runs, 1);
}

// The wait itself moves the clock from 0 to 8 and stops short of the event at 9. Advancing by 5
// then reaches 13 and runs it.
TEST(ManualDispatch, TimedWaitEndsAtDeadlineAndLateEventStillRuns) {
  auto d = ManualDispatch::make(0.0);
  auto s = d->semaphore();
  bool late = false;
  d->after(9.0, [&, s] {
    late = true;
    s->signal();
  });
  EXPECT_FALSE(s->waitFor(8.0));
  EXPECT_DOUBLE_EQ(d->now(), 8.0);
  EXPECT_FALSE(late);
  d->advance(5.0);
  EXPECT_TRUE(late);
}

TEST(ManualDispatch, TimedWaitReturnsAtTheSignal) {
  auto d = ManualDispatch::make(0.0);
  auto s = d->semaphore();
  d->after(2.5, [s] { s->signal(); });
  EXPECT_TRUE(s->waitFor(8.0));
  EXPECT_DOUBLE_EQ(d->now(), 2.5);
}

TEST(ManualDispatch, CancelFromOwnHandlerStopsFurtherFirings) {
  auto d = ManualDispatch::make(0.0);
  auto q = d->serialQueue("sim.q");
  int fired = 0;
  // Declared ahead of the assignment because the handler reads it by reference when it fires.
  std::shared_ptr<TimerSource> t;
  t = d->repeatingTimer(q, 10ms, [&] {
    ++fired;
    t->cancel();
  });
  d->advance(1.0);
  EXPECT_EQ(fired, 1);
}

}  // namespace
