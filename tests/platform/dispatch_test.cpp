// SPDX-License-Identifier: GPL-2.0-or-later
// The thread-backed primitives: ordering, cancellation and timed waits.
#include "platform/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace dovrin::platform;
using namespace std::chrono_literals;

namespace {

// Waits for a predicate with a deadline instead of sleeping a fixed time.
class Flag {
 public:
  // Notifies under the lock, so the flag may be destroyed as soon as a waiter wakes.
  void bump() {
    std::lock_guard l(m_);
    ++n_;
    cv_.notify_all();
  }
  bool waitAtLeast(int n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, limit, [&] { return n_ >= n; });
  }
  int count() {
    std::lock_guard l(m_);
    return n_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int n_ = 0;
};

TEST(SerialQueue, TasksNeverOverlapAndKeepEachSubmittersOrder) {
  auto q = systemDispatch()->serialQueue("test.order");
  constexpr int kThreads = 4, kTasks = 500;
  std::atomic<int> running{0}, overlaps{0};
  std::vector<std::vector<int>> seen(kThreads);  // only touched inside tasks
  Flag done;
  std::vector<std::thread> submitters;
  for (int t = 0; t < kThreads; ++t)
    submitters.emplace_back([&, t] {
      for (int i = 0; i < kTasks; ++i)
        q->async([&, t, i] {
          if (running.fetch_add(1) != 0) ++overlaps;
          seen[t].push_back(i);
          running.fetch_sub(1);
          done.bump();
        });
    });
  for (auto& s : submitters) s.join();
  ASSERT_TRUE(done.waitAtLeast(kThreads * kTasks));
  EXPECT_EQ(overlaps.load(), 0);
  for (auto& s : seen) {
    ASSERT_EQ(s.size(), static_cast<size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i) EXPECT_EQ(s[i], i);
  }
}

TEST(SerialQueue, MayBeReleasedByItsOwnTask) {
  auto q = systemDispatch()->serialQueue("test.self");
  Flag done;
  q->async([q2 = q, &done]() mutable {
    q2.reset();
    done.bump();
  });
  q.reset();  // the task now holds the last reference
  EXPECT_TRUE(done.waitAtLeast(1));
}

TEST(RepeatingTimer, FiresAtOnceThenNotAfterCancel) {
  auto d = systemDispatch();
  auto q = d->serialQueue("test.timer");
  Flag fired, clock;
  auto timer = d->repeatingTimer(q, 1h, [&] { fired.bump(); });
  ASSERT_TRUE(fired.waitAtLeast(1)) << "the first deadline is now";

  auto fast = d->repeatingTimer(q, 1ms, [&] { fired.bump(); });
  ASSERT_TRUE(fired.waitAtLeast(10));
  fast->cancel();
  const int atCancel = fired.count();
  // A second timer on the same queue is the clock that shows time passing.
  auto ticker = d->repeatingTimer(q, 1ms, [&] { clock.bump(); });
  ASSERT_TRUE(clock.waitAtLeast(30));
  ticker->cancel();
  timer->cancel();
  EXPECT_EQ(fired.count(), atCancel);
}

TEST(RepeatingTimer, FirstFiringWaitsItsDelay) {
  auto d = systemDispatch();
  auto q = d->serialQueue("test.timer.delayed");
  Flag fired;
  const double start = d->now();
  double firstAt = 0;
  auto timer = d->repeatingTimer(q, 50ms, 1h, [&] {
    if (fired.count() == 0) firstAt = d->now();
    fired.bump();
  });
  ASSERT_TRUE(fired.waitAtLeast(1));
  timer->cancel();
  EXPECT_GE(firstAt - start, 0.05);
}

// A timer whose thread woke late passes over what it missed and stays in
// phase: a capture made on the grid keeps its place against its consumer's.
TEST(NextFiring, LateFiringsArePassedOverOnTheGrid) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point fired{std::chrono::seconds(10)};
  struct Case {
    const char* name;
    std::chrono::nanoseconds nowAfterFired;
    std::chrono::nanoseconds expectedAfterFired;
  };
  const Case cases[] = {
      {"on time", 5ms, 30ms},           {"exactly at the next", 30ms, 30ms},  {"one missed", 31ms, 60ms},
      {"several missed", 100ms, 120ms}, {"a missed one exactly", 60ms, 60ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nextFiring(fired, 30ms, fired + c.nowAfterFired) - fired, c.expectedAfterFired);
  }
  EXPECT_EQ(nextFiring(fired, 0ms, fired + 7ms), fired + 7ms) << "no interval: at once";
}

TEST(RepeatingTimer, CanBeCancelledFromItsOwnHandler) {
  auto d = systemDispatch();
  auto q = d->serialQueue("test.timer.self");
  Flag fired;
  std::shared_ptr<TimerSource> timer;
  std::mutex m;  // guards timer
  {
    std::lock_guard l(m);
    timer = d->repeatingTimer(q, 1ms, [&] {
      std::lock_guard g(m);
      if (timer) timer->cancel();
      fired.bump();
    });
  }
  ASSERT_TRUE(fired.waitAtLeast(1));
  Flag marker;
  q->async([&] { marker.bump(); });
  ASSERT_TRUE(marker.waitAtLeast(1));
  std::lock_guard l(m);
  EXPECT_EQ(fired.count(), 1);
}

TEST(Semaphore, TimedWaitGivesUpAtItsDeadline) {
  auto s = systemDispatch()->semaphore();
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(s->waitFor(0.05));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 50ms);
}

TEST(Semaphore, SignalBeforeWaitIsKept) {
  auto s = systemDispatch()->semaphore();
  s->signal();
  EXPECT_TRUE(s->waitFor(0));
  EXPECT_FALSE(s->waitFor(0));
}

TEST(Semaphore, LateSignalTouchesNoFreedState) {
  std::thread late;
  {
    auto s = systemDispatch()->semaphore();
    auto slot = std::make_shared<std::atomic<int>>(0);
    auto release = std::make_shared<Flag>();
    late = std::thread([s, slot, release] {
      release->waitAtLeast(1);
      slot->store(1);
      s->signal();
    });
    EXPECT_FALSE(s->waitFor(0.01));
    release->bump();
  }  // the waiter is gone before the signal comes; the signaller holds what it uses
  late.join();
}

TEST(Clock, IsMonotonic) {
  auto d = systemDispatch();
  double previous = d->now();
  for (int i = 0; i < 1000; ++i) {
    const double t = d->now();
    ASSERT_GE(t, previous);
    previous = t;
  }
}

}  // namespace
