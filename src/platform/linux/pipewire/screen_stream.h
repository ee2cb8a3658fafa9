// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/linux/pipewire/handles.h"
#include "platform/pixel_rect.h"
#include "platform/unique_fd.h"

namespace dovrin::platform::pipewire {

// A frame as the stream maps it: 32-bit pixels in B, G, R, A/x byte order.
struct SourceImage {
  const std::uint8_t* data = nullptr;
  std::int64_t width = 0, height = 0, stride = 0;
  bool alphaUndefined = false;  // BGRx: the fourth byte is whatever the compositor left there
  PixelRect crop;               // the part that holds the picture; the whole image when empty
  // What changed since the compositor's picture before, in image pixels; none when it did not say.
  std::optional<std::vector<PixelRect>> damage;
};

// Consumes one video node of a PipeWire remote in shared memory (BGRx or
// BGRA), on a thread of its own. The callbacks run on that thread.
class ScreenStream {
 public:
  struct Callbacks {
    std::function<void(const SourceImage&)> frame;
    std::function<void(const std::string&)> ended;  // the stream or the daemon went away
    std::function<void()> watched;                  // `watchFd` has input
  };
  // Connects to the remote `remote` and to `node` on it; `watchFd`, when not
  // negative, is polled on the same thread. `maxRate` caps the pictures a
  // second the compositor is asked for.
  static Result<std::unique_ptr<ScreenStream>> open(UniqueFd remote, std::uint32_t node, Callbacks callbacks,
                                                    int watchFd, std::optional<spa_fraction> maxRate);
  // Made only through open().
  struct Key {
   private:
    friend class ScreenStream;
    Key() = default;
  };
  ScreenStream(Key, Callbacks callbacks) : callbacks_(std::move(callbacks)) {}
  ~ScreenStream();
  ScreenStream(const ScreenStream&) = delete;
  ScreenStream& operator=(const ScreenStream&) = delete;

 private:
  friend struct ScreenStreamEvents;
  void formatChanged(const spa_pod* param);
  void process();
  // The picture `buf` holds, when it holds a whole one that fits its mapping.
  std::optional<SourceImage> sourceImage(const spa_buffer* buf) const;
  void stateChanged(pw_stream_state state, const char* error);
  void coreError(std::uint32_t id, int res, const char* message);
  void watchedInput(std::uint32_t mask);

  Callbacks callbacks_;
  // Destroyed in reverse: the watch, the stream, the core, the context, then the loop.
  ThreadLoop loop_;
  Context context_;
  Core core_;
  Stream stream_;
  spa_source* watch_ = nullptr;
  Hook coreListener_;
  Hook streamListener_;
  // Touched only on the loop's thread.
  std::int64_t width_ = 0, height_ = 0;
  bool alphaUndefined_ = true;
  bool streaming_ = false;
  // What changed in the pictures not passed on (cursor-only or unreadable
  // ones) since the last that was; none when unknown.
  std::optional<std::vector<PixelRect>> damage_{std::in_place};
};

}  // namespace dovrin::platform::pipewire
