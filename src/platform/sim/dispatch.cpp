// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/sim/dispatch.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>

namespace dovrin::platform::sim {

// Runs queued tasks, timers and one-off events against a clock that moves only when told. A due
// timer does not call its handler directly: fireDue puts a task on the timer's queue and
// runOneTask picks it up, so the handler keeps its place among that queue's other tasks. runUntil
// repeats the two until nothing is due, then jumps the clock to the next moment; drain, advance
// and the semaphore waits are built on it. The dispatcher's lock comes before a queue's or a
// timer's, and tasks, handlers and events run with none of them held.
struct ManualDispatch::Queue final : SerialQueue {
  Queue(std::string l, std::weak_ptr<ManualDispatch> o) : name(std::move(l)), owner(std::move(o)) {}
  const std::string& label() const override { return name; }
  void async(std::function<void()> task) override {
    // Once the dispatcher is gone nothing would run the task, so it is dropped here.
    if (owner.expired()) return;
    MutexLocker l(mutex);
    tasks.push_back(std::move(task));
  }

  std::string name;
  std::weak_ptr<ManualDispatch> owner;
  Mutex mutex;
  std::deque<std::function<void()>> tasks DOVRIN_GUARDED_BY(mutex);
};

struct ManualDispatch::Timer final : TimerSource, std::enable_shared_from_this<Timer> {
  void cancel() override DOVRIN_EXCLUDES(mutex) {
    std::function<void()> dropped;  // destroyed after the lock: it may own the timer's owner
    MutexLocker l(mutex);
    cancelled = true;
    dropped = std::move(handler);
  }

  bool live() DOVRIN_EXCLUDES(mutex) {
    MutexLocker l(mutex);
    return !cancelled;
  }

  // The handler to run now; none once cancelled.
  std::function<void()> handlerToRun() DOVRIN_EXCLUDES(mutex) {
    MutexLocker l(mutex);
    if (cancelled) return nullptr;
    return handler;  // a copy: the handler may cancel its own timer
  }

  std::weak_ptr<ManualDispatch> owner;
  std::shared_ptr<SerialQueue> queue;
  double interval = 0;
  Mutex mutex;
  double next DOVRIN_GUARDED_BY(mutex) = 0;
  bool cancelled DOVRIN_GUARDED_BY(mutex) = false;
  std::function<void()> handler DOVRIN_GUARDED_BY(mutex);
};

namespace {

// Moves the timer to its next firing when one is due at `now`; true when it did.
bool takeDueFiring(ManualDispatch::Timer& t, double now) DOVRIN_EXCLUDES(t.mutex) {
  MutexLocker l(t.mutex);
  if (t.cancelled || t.next > now) return false;
  // Steps from the scheduled time, not from now, so firings do not drift and late ones are made up
  // one by one. With next = 1001, interval = 1 and now = 1003.5, three calls return true and leave
  // next at 1004. The interval must be positive for this to end.
  t.next += t.interval;
  return true;
}

// When the timer fires next; never once cancelled.
double nextFiring(ManualDispatch::Timer& t) DOVRIN_EXCLUDES(t.mutex) {
  MutexLocker l(t.mutex);
  return t.cancelled ? std::numeric_limits<double>::infinity() : t.next;
}

}  // namespace

struct ManualDispatch::Event {
  double time;
  unsigned long sequence;
  std::function<void()> run;
};

class ManualSemaphore final : public Semaphore {
 public:
  explicit ManualSemaphore(std::weak_ptr<ManualDispatch> owner) : owner_(std::move(owner)) {}
  void signal() override { ++count_; }
  bool waitFor(double seconds) override {
    // Waits by running the dispatcher's work on the calling thread, so other tasks may run inside
    // this call. A count that is already positive skips that and leaves the clock alone.
    if (auto d = owner_.lock(); d && count_ == 0) d->runUntil(d->now() + seconds, [this] { return count_ > 0; });
    return take();
  }
  void wait() override {
    if (auto d = owner_.lock(); d && count_ == 0)
      d->runUntil(std::numeric_limits<double>::infinity(), [this] { return count_ > 0; });
    if (!take()) {
      std::fputs("simulated wait would block for ever: nothing left to run\n", stderr);
      std::abort();
    }
  }

 private:
  bool take() {
    long c = count_.load();
    while (c > 0)
      if (count_.compare_exchange_weak(c, c - 1)) return true;
    return false;
  }
  std::weak_ptr<ManualDispatch> owner_;
  std::atomic<long> count_{0};
};

std::shared_ptr<ManualDispatch> ManualDispatch::make(double start) {
  // The constructor is private, which rules out make_shared. Shared ownership is needed because
  // queues, timers and semaphores get their owner from weak_from_this().
  std::shared_ptr<ManualDispatch> d(new ManualDispatch());
  d->setNow(start);
  return d;
}

double ManualDispatch::now() {
  MutexLocker l(mutex_);
  return now_;
}

void ManualDispatch::setNow(double time) {
  MutexLocker l(mutex_);
  now_ = time;
}

std::shared_ptr<SerialQueue> ManualDispatch::serialQueue(std::string label) {
  auto q = std::make_shared<Queue>(std::move(label), weak_from_this());
  MutexLocker l(mutex_);
  // Only a weak reference is kept: the caller owns the queue, and dropping its last reference
  // drops the tasks still in it.
  queues_.push_back(q);
  return q;
}

std::shared_ptr<TimerSource> ManualDispatch::repeatingTimer(std::shared_ptr<SerialQueue> queue,
                                                            std::chrono::nanoseconds firstAfter,
                                                            std::chrono::nanoseconds interval,
                                                            std::function<void()> handler) {
  auto t = std::make_shared<Timer>();
  t->owner = weak_from_this();
  t->queue = std::move(queue);
  t->interval = std::chrono::duration<double>(interval).count();
  MutexLocker l(mutex_);
  {
    MutexLocker timerLock(t->mutex);
    t->handler = std::move(handler);
    t->next = now_ + std::chrono::duration<double>(firstAfter).count();
  }
  timers_.push_back(t);
  return t;
}

std::shared_ptr<Semaphore> ManualDispatch::semaphore() {
  return std::make_shared<ManualSemaphore>(weak_from_this());
}

void ManualDispatch::after(double seconds, std::function<void()> event) {
  MutexLocker l(mutex_);
  // The sequence number keeps events due at the same moment in the order they were added.
  events_.push_back(std::make_shared<Event>(Event{now_ + seconds, sequence_++, std::move(event)}));
}

// Takes the front task of the first non-empty queue in creation order, so an earlier queue is
// emptied before a later one gets a turn. The task is moved out and run after the locks are
// released, because it may post tasks or create queues and timers itself.
bool ManualDispatch::runOneTask() {
  std::function<void()> task;
  {
    MutexLocker l(mutex_);
    std::erase_if(queues_, [](const auto& w) { return w.expired(); });
    for (auto& w : queues_) {
      auto q = w.lock();
      if (!q) continue;
      MutexLocker queueLock(q->mutex);
      if (!q->tasks.empty()) {
        task = std::move(q->tasks.front());
        q->tasks.pop_front();
        break;
      }
    }
  }
  if (!task) return false;
  task();
  return true;
}

bool ManualDispatch::fireDue() {
  std::shared_ptr<Event> due;
  {
    MutexLocker l(mutex_);
    std::erase_if(timers_, [](const auto& w) {
      auto t = w.lock();
      return !t || !t->live();
    });
    for (auto& w : timers_) {
      auto t = w.lock();
      // Its last owner may have let it go since the sweep above, on another thread.
      if (!t || !takeDueFiring(*t, now_)) continue;
      // Held weakly, so a timer released before its queued task runs does nothing. A cancelled one
      // is caught by handlerToRun().
      std::weak_ptr<Timer> weak = t;
      // The cast relies on the timer's queue having come from serialQueue().
      auto& q = static_cast<Queue&>(*t->queue);
      MutexLocker queueLock(q.mutex);
      q.tasks.push_back([weak] {
        auto timer = weak.lock();
        if (!timer) return;
        if (auto handler = timer->handlerToRun()) handler();
      });
      // Queues one firing per call, so runUntil can run it before looking for the next. Due timers
      // also go ahead of due events.
      return true;
    }
    auto it = std::min_element(events_.begin(), events_.end(), [](const auto& a, const auto& b) {
      return a->time < b->time || (a->time == b->time && a->sequence < b->sequence);
    });
    if (it == events_.end() || (*it)->time > now_) return false;
    due = *it;
    events_.erase(it);
  }
  due->run();
  return true;
}

void ManualDispatch::runUntil(double limit, const std::function<bool()>& until) {
  for (;;) {
    // Tasks come first and fireDue is tried only when no queue has one, so the work a firing
    // causes is finished before the next firing. The stop condition is tested after each step.
    while (runOneTask() || fireDue()) {
      if (until && until()) return;
    }
    if (until && until()) return;
    double next = std::numeric_limits<double>::infinity();
    {
      MutexLocker l(mutex_);
      for (auto& w : timers_)
        if (auto t = w.lock()) next = std::min(next, nextFiring(*t));
      for (auto& e : events_) next = std::min(next, e->time);
      // With the clock at 1000, a limit of 1002.5 and a timer due at 1001 and every second after,
      // the clock stops at 1001 and 1002. The next firing, 1003, is past the limit, so the clock
      // ends at 1002.5 and -1 marks the end of the run.
      if (next > limit) {
        if (limit != std::numeric_limits<double>::infinity()) now_ = std::max(now_, limit);
        next = -1;
      } else {
        // The maximum keeps the clock from going back when something was already overdue.
        now_ = std::max(now_, next);
      }
    }
    if (next < 0) {
      while (runOneTask() || fireDue()) {
      }
      return;
    }
  }
}

void ManualDispatch::drain() {
  // The limit is the present time, so work due now runs, including what it queues in turn, while
  // later timers and events stay pending.
  runUntil(now(), nullptr);
}
void ManualDispatch::advance(double seconds) {
  runUntil(now() + seconds, nullptr);
}

void ManualDispatch::abandon() {
  // Collected under the lock, cancelled and destroyed after it: they may own their owner's owner.
  std::vector<std::shared_ptr<Timer>> timers;
  std::vector<std::function<void()>> tasks;
  std::vector<std::shared_ptr<Event>> events;
  {
    MutexLocker l(mutex_);
    for (auto& w : timers_)
      if (auto t = w.lock()) timers.push_back(std::move(t));
    for (auto& w : queues_) {
      auto q = w.lock();
      if (!q) continue;
      MutexLocker queueLock(q->mutex);
      for (auto& task : q->tasks) tasks.push_back(std::move(task));
      q->tasks.clear();
    }
    events.swap(events_);
  }
  // Cancelling also destroys the handler, which breaks a cycle between a timer and whatever its
  // handler owns. The collected tasks and events are destroyed when this function returns.
  for (auto& t : timers) t->cancel();
}

std::size_t ManualDispatch::pendingTasks() {
  MutexLocker l(mutex_);
  std::size_t n = 0;
  for (auto& w : queues_)
    if (auto q = w.lock()) {
      MutexLocker queueLock(q->mutex);
      n += q->tasks.size();
    }
  return n;
}

std::size_t ManualDispatch::activeTimers() {
  MutexLocker l(mutex_);
  return static_cast<std::size_t>(std::count_if(timers_.begin(), timers_.end(), [](const auto& w) {
    auto t = w.lock();
    // Expired or cancelled entries may still be listed, because only fireDue sweeps them, so they
    // are left out here.
    return t && t->live();
  }));
}

}  // namespace dovrin::platform::sim
