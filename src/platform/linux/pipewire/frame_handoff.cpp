// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/pipewire/frame_handoff.h"

namespace dovrin::platform::pipewire {

// Passes images from the thread that calls post() to `deliver` on one worker thread, oldest first,
// through a queue guarded by lock_; the destructor drops what is still queued and joins the
// worker.
FrameHandoff::FrameHandoff(std::function<void()> begin, std::function<void(PixelBufferRef)> deliver)
    : begin_(std::move(begin)), deliver_(std::move(deliver)), thread_([this] { deliverUntilStopped(); }) {}

FrameHandoff::~FrameHandoff() {
  {
    MutexLocker hold(lock_);
    stopping_ = true;
    frames_.clear();
  }
  changed_.notify_all();
  thread_.join();
}

void FrameHandoff::deliverUntilStopped() {
  if (begin_) begin_();
  for (;;) {
    PixelBufferRef image;
    {
      MutexLocker hold(lock_);
      changed_.wait(hold, [&]() DOVRIN_REQUIRES(lock_) { return stopping_ || !frames_.empty(); });
      if (stopping_) return;
      // Copied, not moved, so the entry stays queued.
      image = frames_.front();
    }
    deliver_(std::move(image));
    // Taken off only now: until the reader has it, the frame counts as waiting.
    MutexLocker hold(lock_);
    // The destructor may have emptied the queue while deliver_ ran without the lock, and
    // pop_front() on an empty deque is undefined.
    if (!frames_.empty()) frames_.pop_front();
  }
}

bool FrameHandoff::waiting() const {
  MutexLocker hold(lock_);
  return !frames_.empty();
}

void FrameHandoff::post(PixelBufferRef image) {
  {
    MutexLocker hold(lock_);
    frames_.push_back(std::move(image));
  }
  changed_.notify_one();
}

}  // namespace dovrin::platform::pipewire
