// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"

namespace dovrin::platform {

// std::mutex as a capability the thread-safety analysis knows.
class DOVRIN_CAPABILITY("mutex") Mutex {
 public:
  void lock() DOVRIN_ACQUIRE() { mutex_.lock(); }
  void unlock() DOVRIN_RELEASE() { mutex_.unlock(); }
  bool try_lock() DOVRIN_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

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

// std::condition_variable for a MutexLocker. Predicates that read guarded
// fields say so: [&]() DOVRIN_REQUIRES(m) { ... }.
class ConditionVariable {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  template <class Predicate>
  void wait(MutexLocker& locker, Predicate ready) {
    cv_.wait(locker.lock_, ready);
  }
  template <class Clock, class Duration, class Predicate>
  bool wait_until(MutexLocker& locker, const std::chrono::time_point<Clock, Duration>& deadline, Predicate ready) {
    return cv_.wait_until(locker.lock_, deadline, ready);
  }

 private:
  std::condition_variable cv_;
};

}  // namespace dovrin::platform
