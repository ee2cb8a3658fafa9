// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <xcb/shm.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/linux/x11/connection.h"
#include "platform/linux/x11/shared_memory.h"
#include "platform/mutex.h"
#include "platform/pixel_buffer.h"

namespace dovrin::platform::x11 {

// A fixed set of BGRA buffers of one size. A buffer comes back to the pool
// when its last reference is dropped, wherever that happens; nothing is
// allocated per frame.
class FramePool {
 public:
  // `capacity` buffers of width × height; each is handed to the server as a
  // shared-memory segment when `c` is given and supports it.
  static std::unique_ptr<FramePool> create(std::int64_t width, std::int64_t height, std::int64_t capacity,
                                           const Connection* c);

  struct Lease {
    PixelBufferRef buffer;
    xcb_shm_seg_t segment = 0;  // 0 when the server does not share this memory
    std::size_t slot = 0;       // which of the pool's buffers, 0 to capacity − 1
  };
  std::size_t capacity() const { return slots_.size(); }
  // A free buffer, or none while every buffer is still held.
  std::optional<Lease> acquire();

  std::int64_t width() const { return width_; }
  std::int64_t height() const { return height_; }
  // When the consumer of these buffers last said it will next take a new picture.
  NextUse::Clock::time_point nextUse() const { return nextUse_->get(); }

 private:
  struct Slot {
    std::shared_ptr<SharedMemory> memory;
    xcb_shm_seg_t segment = 0;
  };
  struct FreeList {
    Mutex mutex;
    std::vector<bool> busy DOVRIN_GUARDED_BY(mutex);
  };
  FramePool(std::int64_t width, std::int64_t height) : width_(width), height_(height) {}

  std::int64_t width_, height_;
  std::vector<Slot> slots_;
  std::shared_ptr<FreeList> free_ = std::make_shared<FreeList>();
  std::shared_ptr<NextUse> nextUse_ = std::make_shared<NextUse>();
};

}  // namespace dovrin::platform::x11
