// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/thread_annotations.h"

namespace dovrin::platform {

// std::mutex as a capability the thread-safety analysis knows.
class DOVRIN_CAPABILITY("mutex") Mutex {
 public:
  void lock() DOVRIN_ACQUIRE() { mutex_.lock(); }
  void unlock() DOVRIN_RELEASE() { mutex_.unlock(); }
  bool try_lock() DOVRIN_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // Tells the analysis that a MutexHold of the caller's holds it; checks nothing.
  void assertHeld() const DOVRIN_ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLocker;
  std::mutex mutex_;
};

// Holds a Mutex for its scope (std::unique_lock underneath, so a
// ConditionVariable can wait on it).
class DOVRIN_SCOPED_CAPABILITY MutexLocker {
 public:
  explicit MutexLocker(Mutex& m) DOVRIN_ACQUIRE(m) : lock_(m.mutex_) {}
  ~MutexLocker() DOVRIN_RELEASE() {}

  MutexLocker(const MutexLocker&) = delete;
  MutexLocker& operator=(const MutexLocker&) = delete;

  void lock() DOVRIN_ACQUIRE() { lock_.lock(); }
  void unlock() DOVRIN_RELEASE() { lock_.unlock(); }

 private:
  friend class ConditionVariable;
  std::unique_lock<std::mutex> lock_;
};

// Holds a Mutex where a scope cannot: returned to the caller or moved into a
// callee. The analysis does not follow it; code that relies on it being held
// says so with Mutex::assertHeld().
class MutexHold {
 public:
  explicit MutexHold(Mutex& m) DOVRIN_NO_THREAD_SAFETY_ANALYSIS : mutex_(&m) { m.lock(); }
  MutexHold(MutexHold&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  MutexHold& operator=(MutexHold&& other) noexcept {
    if (this != &other) {
      release();
      mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
  }
  ~MutexHold() { release(); }

  bool holds() const { return mutex_ != nullptr; }

 private:
  void release() DOVRIN_NO_THREAD_SAFETY_ANALYSIS {
    if (mutex_) mutex_->unlock();
    mutex_ = nullptr;
  }

  Mutex* mutex_;
};

// std::condition_variable for a MutexLocker. Predicates that read guarded
// fields say so: [&]() DOVRIN_REQUIRES(m) { ... }.
class ConditionVariable {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  // Without a predicate, for loops that look again at everything they wait for.
  void wait(MutexLocker& locker) { cv_.wait(locker.lock_); }
  template <class Clock, class Duration>
  std::cv_status wait_until(MutexLocker& locker, const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv_.wait_until(locker.lock_, deadline);
  }

  template <class Predicate>
  void wait(MutexLocker& locker, Predicate ready) {
    cv_.wait(locker.lock_, ready);
  }
  template <class Rep, class Period, class Predicate>
  bool wait_for(MutexLocker& locker, const std::chrono::duration<Rep, Period>& limit, Predicate ready) {
    return cv_.wait_for(locker.lock_, limit, ready);
  }
  template <class Clock, class Duration, class Predicate>
  bool wait_until(MutexLocker& locker, const std::chrono::time_point<Clock, Duration>& deadline, Predicate ready) {
    return cv_.wait_until(locker.lock_, deadline, ready);
  }

 private:
  std::condition_variable cv_;
};

}  // namespace dovrin::platform
