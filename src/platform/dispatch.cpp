// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dispatch.h"

#include <pthread.h>

#include <atomic>
#include <deque>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/mutex.h"

namespace dovrin::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Joins a thread unless the caller is that thread (the last reference to an
// object can be dropped by one of its own tasks); then it is detached, and
// the state it uses is shared, so it outlives the object.
void joinOrDetach(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id())
    t.detach();
  else
    t.join();
}

// A repeating timer's state, shared by the timer and the queue that fires it.
struct TimerState {
  TimerState(std::chrono::nanoseconds every, std::function<void()> h) : interval(every), handler(std::move(h)) {}
  const std::chrono::nanoseconds interval;
  std::atomic<bool> cancelled{false};
  Mutex firing;  // held while the handler runs
  std::atomic<std::thread::id> firingThread{};
  std::function<void()> handler DOVRIN_GUARDED_BY(firing);

  void fire() DOVRIN_EXCLUDES(firing) {
    MutexLocker f(firing);
    if (cancelled) return;
    firingThread = std::this_thread::get_id();
    handler();
    firingThread = std::thread::id{};
  }
};

// Runs its tasks on a thread of its own, and fires its timers on that thread
// too: a firing wakes one thread, not a timer's thread and then the queue's.
class ThreadQueue final : public SerialQueue {
 public:
  explicit ThreadQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
    worker_ = std::thread([s = state_] { run(*s); });
  }
  ~ThreadQueue() override {
    {
      MutexLocker l(state_->mutex);
      state_->closing = true;
    }
    state_->wake.notify_one();
    joinOrDetach(worker_);
  }

  const std::string& label() const override { return label_; }

  void async(std::function<void()> task) override {
    {
      MutexLocker l(state_->mutex);
      state_->tasks.push_back(std::move(task));
    }
    state_->wake.notify_one();
  }

  void addTimer(std::shared_ptr<TimerState> timer, Clock::time_point first) {
    {
      MutexLocker l(state_->mutex);
      state_->timers.push_back({std::move(timer), first});
    }
    state_->wake.notify_one();
  }
  // Wakes the queue to forget a cancelled timer.
  void timerCancelled() { state_->wake.notify_one(); }

 private:
  struct Scheduled {
    std::shared_ptr<TimerState> timer;
    Clock::time_point due;
  };
  struct State {
    Mutex mutex;
    ConditionVariable wake;
    std::deque<std::function<void()>> tasks DOVRIN_GUARDED_BY(mutex);
    std::vector<Scheduled> timers DOVRIN_GUARDED_BY(mutex);
    bool closing DOVRIN_GUARDED_BY(mutex) = false;
  };

  // The timer due first, forgetting cancelled ones; null without timers.
  static Scheduled* nextTimer(State& s) DOVRIN_REQUIRES(s.mutex) {
    std::erase_if(s.timers, [](const auto& t) { return t.timer->cancelled.load(); });
    Scheduled* first = nullptr;
    for (auto& t : s.timers)
      if (!first || t.due < first->due) first = &t;
    return first;
  }

  // Tasks in order, with due timers fired between them; drains what was
  // submitted before the queue went away, then ends. A timer that fires late
  // fires once and passes over what it missed.
  static void run(State& s) DOVRIN_EXCLUDES(s.mutex) {
    MutexLocker l(s.mutex);
    for (;;) {
      if (auto* next = nextTimer(s); next && next->due <= Clock::now()) {
        next->due = nextFiring(next->due, next->timer->interval, Clock::now());
        auto timer = next->timer;
        l.unlock();
        timer->fire();
        timer = nullptr;
        l.lock();
      }
      if (!s.tasks.empty()) {
        auto task = std::move(s.tasks.front());
        s.tasks.pop_front();
        l.unlock();
        task();
        task = nullptr;  // drop what the task holds before taking the lock again
        l.lock();
        continue;
      }
      if (s.closing) return;
      if (const auto* next = nextTimer(s)) {
        const Clock::time_point due = next->due;
        s.wake.wait_until(l, due);
      } else {
        s.wake.wait(l);
      }
    }
  }

  std::string label_;
  std::shared_ptr<State> state_;
  std::thread worker_;
};

class QueueTimer final : public TimerSource {
 public:
  QueueTimer(std::shared_ptr<ThreadQueue> queue, std::shared_ptr<TimerState> state, Clock::time_point first)
      : queue_(std::move(queue)), state_(std::move(state)) {
    queue_->addTimer(state_, first);
  }
  ~QueueTimer() override { cancel(); }

  void cancel() override {
    if (state_->cancelled.exchange(true)) return;
    queue_->timerCancelled();
    // A firing that already started finishes first, unless it is the caller.
    if (state_->firingThread.load() == std::this_thread::get_id()) return;
    MutexLocker l(state_->firing);
    state_->handler = nullptr;  // the handler may hold the timer's owner
  }

 private:
  std::shared_ptr<ThreadQueue> queue_;
  std::shared_ptr<TimerState> state_;
};

class CountingSemaphore final : public Semaphore {
 public:
  void signal() DOVRIN_EXCLUDES(mutex_) override {
    {
      MutexLocker l(mutex_);
      ++count_;
    }
    wake_.notify_one();
  }
  bool waitFor(double seconds) DOVRIN_EXCLUDES(mutex_) override {
    MutexLocker l(mutex_);
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    if (!wake_.wait_until(l, deadline, [&]() DOVRIN_REQUIRES(mutex_) { return count_ > 0; })) return false;
    --count_;
    return true;
  }
  void wait() DOVRIN_EXCLUDES(mutex_) override {
    MutexLocker l(mutex_);
    wake_.wait(l, [&]() DOVRIN_REQUIRES(mutex_) { return count_ > 0; });
    --count_;
  }

 private:
  Mutex mutex_;
  ConditionVariable wake_;
  long count_ DOVRIN_GUARDED_BY(mutex_) = 0;
};

class SystemDispatch final : public Dispatch {
 public:
  double now() override { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }
  std::shared_ptr<SerialQueue> serialQueue(std::string label) override {
    return std::make_shared<ThreadQueue>(std::move(label));
  }
  using Dispatch::repeatingTimer;
  std::shared_ptr<TimerSource> repeatingTimer(std::shared_ptr<SerialQueue> queue, std::chrono::nanoseconds firstAfter,
                                              std::chrono::nanoseconds interval,
                                              std::function<void()> handler) override {
    auto ours = std::dynamic_pointer_cast<ThreadQueue>(queue);
    if (!ours) throw std::invalid_argument("a timer fires on a queue of the same dispatch");
    return std::make_shared<QueueTimer>(std::move(ours), std::make_shared<TimerState>(interval, std::move(handler)),
                                        Clock::now() + firstAfter);
  }
  std::shared_ptr<Semaphore> semaphore() override { return std::make_shared<CountingSemaphore>(); }
};

}  // namespace

Clock::time_point nextFiring(Clock::time_point fired, std::chrono::nanoseconds interval, Clock::time_point now) {
  const Clock::time_point next = fired + interval;
  if (next >= now || interval <= std::chrono::nanoseconds{0}) return std::max(next, now);
  const auto passedOver = (now - next + interval - std::chrono::nanoseconds{1}) / interval;
  return next + interval * passedOver;
}

std::shared_ptr<Dispatch> systemDispatch() {
  static const auto instance = std::make_shared<SystemDispatch>();
  return instance;
}

std::string currentThreadName() {
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

void nameCurrentThread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace dovrin::platform
