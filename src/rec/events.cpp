// SPDX-License-Identifier: GPL-2.0-or-later
#include "rec/events.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/io.h"
#include "platform/mutex.h"
#include "platform/utf8.h"

namespace dovrin::rec {
namespace {

// The value with every string, keys included, repaired to valid UTF-8.
Json repaired(const Json& value) {
  if (value.is_string()) return platform::sanitizedUtf8(value.get_ref<const std::string&>());
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(repaired(item));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) out[platform::sanitizedUtf8(key)] = repaired(item);
    return out;
  }
  return value;
}

std::optional<std::string> serialised(const Json& obj) {
  try {
    try {
      return obj.dump();  // strict: invalid UTF-8 throws
    } catch (const Json::type_error&) {
      return repaired(obj).dump();
    }
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

bool isProgress(const Json& obj) {
  if (!obj.is_object()) return false;
  const auto ev = obj.find("ev");
  return ev != obj.end() && *ev == "stats";
}

// All of `bytes`, waiting for the reader when it must; false once the output
// is gone (closed, or its reader has left).
bool writeAll(int fd, std::string_view bytes) {
  return platform::writeAll(fd, bytes) == 0;
}

// True when a write of at most PIPE_BUF bytes completes without waiting, or
// fails at once because the output is gone.
bool takesWithoutWaiting(int fd) {
  pollfd p{fd, POLLOUT, 0};
  int n;
  do n = ::poll(&p, 1, 0);
  while (n < 0 && errno == EINTR);
  return n != 0;
}

// Standard output as the host reads it. A line is written by its caller when
// the output can take it at once; otherwise a kept line waits, in order, for
// a thread of ours that may wait on the host, so no caller ever does.
class EventOutput : public std::enable_shared_from_this<EventOutput> {
 public:
  void offer(std::string line, bool droppable) DOVRIN_EXCLUDES(lock) {
    platform::MutexLocker guard(lock);
    if (ending && ender != std::this_thread::get_id()) return;  // nothing follows the last line
    if (broken) return;
    if (pending.empty() && !writing && line.size() <= PIPE_BUF && takesWithoutWaiting(kFd)) {
      // Under the lock, so lines keep their order; the output has room for it.
      if (!writeAll(kFd, line)) broken = true;
      return;
    }
    if (droppable) return;
    pending.push_back(std::move(line));
    if (!writerStarted) {
      writerStarted = true;
      std::thread([self = shared_from_this()] { self->writeQueued(); }).detach();
    }
    changed.notify_all();
  }

  void drain() DOVRIN_EXCLUDES(lock) {
    platform::MutexLocker guard(lock);
    changed.wait(guard, [&]() DOVRIN_REQUIRES(lock) { return (pending.empty() && !writing) || broken; });
  }

  // True for the first caller, who then ends the process; false for any other.
  bool claimEnding() DOVRIN_EXCLUDES(lock) {
    platform::MutexLocker guard(lock);
    if (ending) return false;
    ending = true;
    ender = std::this_thread::get_id();
    return true;
  }

 private:
  static constexpr int kFd = STDOUT_FILENO;

  void writeQueued() DOVRIN_EXCLUDES(lock) {
    platform::MutexLocker guard(lock);
    for (;;) {
      changed.wait(guard, [&]() DOVRIN_REQUIRES(lock) { return !pending.empty(); });
      const std::string line = std::move(pending.front());
      pending.pop_front();
      writing = true;
      guard.unlock();
      const bool written = writeAll(kFd, line);  // may wait for the host
      guard.lock();
      writing = false;
      if (!written) {
        broken = true;
        pending.clear();
      }
      changed.notify_all();
    }
  }

  platform::Mutex lock;
  platform::ConditionVariable changed;
  std::deque<std::string> pending DOVRIN_GUARDED_BY(lock);  // kept lines the output could not take yet
  bool writing DOVRIN_GUARDED_BY(lock) = false;             // the thread is writing a line taken from `pending`
  bool writerStarted DOVRIN_GUARDED_BY(lock) = false;
  bool broken DOVRIN_GUARDED_BY(lock) = false;  // a write failed: the host is gone and lines go nowhere
  bool ending DOVRIN_GUARDED_BY(lock) = false;  // the process is ending; only `ender` still writes
  std::thread::id ender DOVRIN_GUARDED_BY(lock);
};

EventOutput& output() {
  // The writing thread holds it too, so it outlives static destruction while that thread runs.
  static const auto instance = std::make_shared<EventOutput>();
  return *instance;
}

}  // namespace

void emit(const Json& obj) {
  auto line = serialised(obj);
  if (!line) return;
  *line += '\n';
  output().offer(std::move(*line), isProgress(obj));
}

void fail(const std::string& code, const std::string& msg) {
  endProcess(2, Json{{"ev", "error"}, {"code", code}, {"msg", msg}});
}

void endProcess(int status, const Json& last) {
  if (!output().claimEnding()) {
    // Another thread is ending the process with its own last line.
    for (;;) ::pause();
  }
  if (!last.is_null()) emit(last);
  flushEvents();
  platform::exitProcess(status);
}

void flushEvents() {
  output().drain();
}

}  // namespace dovrin::rec
