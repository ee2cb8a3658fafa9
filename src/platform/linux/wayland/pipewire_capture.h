// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <pipewire/pipewire.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/linux/wayland/bus_handles.h"
#include "platform/linux/wayland/frame_copy.h"

namespace dovrin::platform::wayland {

struct ThreadLoopDeleter {
  void operator()(pw_thread_loop* l) const { pw_thread_loop_destroy(l); }
};
struct ContextDeleter {
  void operator()(pw_context* c) const { pw_context_destroy(c); }
};
struct CoreDeleter {
  void operator()(pw_core* c) const { pw_core_disconnect(c); }
};
struct StreamDeleter {
  void operator()(pw_stream* s) const { pw_stream_destroy(s); }
};
using ThreadLoopPtr = std::unique_ptr<pw_thread_loop, ThreadLoopDeleter>;
using ContextPtr = std::unique_ptr<pw_context, ContextDeleter>;
using CorePtr = std::unique_ptr<pw_core, CoreDeleter>;
using PwStreamPtr = std::unique_ptr<pw_stream, StreamDeleter>;

// Consumes one video node of a PipeWire remote in shared memory (BGRx or
// BGRA), on a thread of its own. The callbacks run on that thread.
class PipeWireCapture {
 public:
  struct Callbacks {
    std::function<void(const SourceImage&)> frame;
    std::function<void(const std::string&)> ended;  // the stream or the daemon went away
    std::function<void()> watched;                  // `watchFd` has input
  };
  // Connects to the remote `remote` and to `node` on it; `watchFd`, when not
  // negative, is polled on the same thread. `maxRate` caps the pictures a
  // second the compositor is asked for.
  static Result<std::unique_ptr<PipeWireCapture>> open(UniqueFd remote, std::uint32_t node, Callbacks callbacks,
                                                       int watchFd, std::optional<spa_fraction> maxRate);
  // Made only through open().
  struct Key {
   private:
    friend class PipeWireCapture;
    Key() = default;
  };
  PipeWireCapture(Key, Callbacks callbacks) : callbacks_(std::move(callbacks)) {}
  ~PipeWireCapture();
  PipeWireCapture(const PipeWireCapture&) = delete;
  PipeWireCapture& operator=(const PipeWireCapture&) = delete;

 private:
  friend struct PipeWireEvents;
  void formatChanged(const spa_pod* param);
  void process();
  // The picture `buf` holds, when it holds a whole one that fits its mapping.
  std::optional<SourceImage> sourceImage(const spa_buffer* buf) const;
  void stateChanged(pw_stream_state state, const char* error);
  void coreError(std::uint32_t id, int res, const char* message);
  void watchedInput(std::uint32_t mask);

  Callbacks callbacks_;
  // Destroyed in reverse: the watch, the stream, the core, the context, then the loop.
  ThreadLoopPtr loop_;
  ContextPtr context_;
  CorePtr core_;
  PwStreamPtr stream_;
  spa_source* watch_ = nullptr;
  spa_hook coreListener_{};
  spa_hook streamListener_{};
  // Touched only on the loop's thread.
  std::int64_t width_ = 0, height_ = 0;
  bool alphaUndefined_ = true;
  bool streaming_ = false;
  // What changed in the pictures not passed on (cursor-only or unreadable
  // ones) since the last that was; none when unknown.
  std::optional<std::vector<PixelRect>> damage_{std::in_place};
};

}  // namespace dovrin::platform::wayland
