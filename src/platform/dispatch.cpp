#include "platform/dispatch.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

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

class ThreadQueue final : public SerialQueue {
 public:
  explicit ThreadQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
    worker_ = std::thread([s = state_] { run(*s); });
  }
  ~ThreadQueue() override {
    {
      std::lock_guard l(state_->mutex);
      state_->closing = true;
    }
    state_->wake.notify_one();
    joinOrDetach(worker_);
  }

  const std::string& label() const override { return label_; }

  void async(std::function<void()> task) override {
    {
      std::lock_guard l(state_->mutex);
      state_->tasks.push_back(std::move(task));
    }
    state_->wake.notify_one();
  }

 private:
  struct State {
    std::mutex mutex;  // guards tasks and closing
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool closing = false;
  };

  // Drains what was submitted before the queue went away, then ends.
  static void run(State& s) {
    std::unique_lock l(s.mutex);
    for (;;) {
      s.wake.wait(l, [&] { return s.closing || !s.tasks.empty(); });
      if (s.tasks.empty()) return;
      auto task = std::move(s.tasks.front());
      s.tasks.pop_front();
      l.unlock();
      task();
      task = nullptr;  // drop what the task holds before taking the lock again
      l.lock();
    }
  }

  std::string label_;
  std::shared_ptr<State> state_;
  std::thread worker_;
};

class ThreadTimer final : public TimerSource {
 public:
  ThreadTimer(std::shared_ptr<SerialQueue> queue, std::chrono::nanoseconds firstAfter,
              std::chrono::nanoseconds interval, std::function<void()> handler)
      : state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
    const Clock::time_point first = Clock::now() + firstAfter;
    thread_ = std::thread([s = state_, q = std::move(queue), first, interval] { run(s, *q, first, interval); });
  }
  ~ThreadTimer() override { cancel(); }

  void cancel() override {
    {
      std::lock_guard l(state_->mutex);
      state_->cancelled = true;
    }
    state_->wake.notify_one();
    endThread();
    // A firing that already started finishes first, unless it is the caller.
    if (state_->firingThread.load() == std::this_thread::get_id()) return;
    std::lock_guard l(state_->firing);
    state_->handler = nullptr;  // the handler may hold the timer's owner
  }

 private:
  struct State {
    std::mutex mutex;  // guards cancelled
    std::condition_variable wake;
    bool cancelled = false;
    std::mutex firing;                 // held while the handler runs
    std::atomic<bool> pending{false};  // a firing is queued and not yet run
    std::atomic<std::thread::id> firingThread{};
    std::function<void()> handler;
  };

  // Firings that come while one is still queued merge into it, as a slow
  // queue should see one late firing rather than a backlog.
  static void run(const std::shared_ptr<State>& s, SerialQueue& q, Clock::time_point first,
                  std::chrono::nanoseconds interval) {
    auto deadline = first;
    std::unique_lock l(s->mutex);
    while (!s->cancelled) {
      if (!s->wake.wait_until(l, deadline, [&] { return s->cancelled; })) {
        if (!s->pending.exchange(true)) {
          q.async([s] {
            s->pending = false;
            std::lock_guard f(s->firing);
            {
              std::lock_guard c(s->mutex);
              if (s->cancelled) return;
            }
            s->firingThread = std::this_thread::get_id();
            s->handler();
            s->firingThread = std::thread::id{};
          });
        }
        deadline = nextFiring(deadline, interval, Clock::now());
      }
    }
  }

  // The timer's thread ends as soon as it sees the cancellation; joined here
  // rather than left finished but unjoined for the life of the process.
  void endThread() {
    std::lock_guard l(threadMutex_);
    joinOrDetach(thread_);
  }

  std::shared_ptr<State> state_;
  std::mutex threadMutex_;  // guards thread_ against two cancels at once
  std::thread thread_;
};

class CountingSemaphore final : public Semaphore {
 public:
  void signal() override {
    {
      std::lock_guard l(mutex_);
      ++count_;
    }
    wake_.notify_one();
  }
  bool waitFor(double seconds) override {
    std::unique_lock l(mutex_);
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    if (!wake_.wait_until(l, deadline, [&] { return count_ > 0; })) return false;
    --count_;
    return true;
  }
  void wait() override {
    std::unique_lock l(mutex_);
    wake_.wait(l, [&] { return count_ > 0; });
    --count_;
  }

 private:
  std::mutex mutex_;  // guards count_
  std::condition_variable wake_;
  long count_ = 0;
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
    return std::make_shared<ThreadTimer>(std::move(queue), firstAfter, interval, std::move(handler));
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

}  // namespace dovrin::platform
