// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <deque>
#include <functional>
#include <thread>

#include "platform/mutex.h"
#include "platform/pixel_buffer.h"

namespace dovrin::platform::pipewire {

// Carries converted frames from PipeWire's loop to the reader on a thread of
// its own. A reader that stops reading then blocks only that thread: the
// loop keeps answering the daemon, so the camera's other readers keep
// getting frames.
class FrameHandoff {
 public:
  // `begin` runs first on the new thread, then `deliver` for each frame.
  FrameHandoff(std::function<void()> begin, std::function<void(PixelBufferRef)> deliver);
  // Waits for a frame being delivered: whoever owns this first makes a
  // blocked delivery give up.
  ~FrameHandoff();
  FrameHandoff(const FrameHandoff&) = delete;
  FrameHandoff& operator=(const FrameHandoff&) = delete;

  // True while a posted frame has not been delivered.
  bool waiting() const;
  void post(PixelBufferRef image);

 private:
  void deliverUntilStopped();

  const std::function<void()> begin_;
  const std::function<void(PixelBufferRef)> deliver_;
  mutable Mutex lock_;
  ConditionVariable changed_;
  std::deque<PixelBufferRef> frames_ DOVRIN_GUARDED_BY(lock_);
  bool stopping_ DOVRIN_GUARDED_BY(lock_) = false;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace dovrin::platform::pipewire
