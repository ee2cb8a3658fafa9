// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/mutex.h"
#include "platform/pixel_buffer.h"

namespace dovrin::writer {

// BGRA buffers of one size whose memory goes back to the pool when the last
// reference to a buffer is dropped, so a warm pool allocates no pixel memory.
class BgraPool : public platform::PixelBufferPool {
 public:
  BgraPool(std::int64_t width, std::int64_t height);
  platform::PixelBufferRef createPixelBuffer() override;

 private:
  struct Block {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  using Memory = std::unique_ptr<std::uint8_t, Block>;

  // Shared with the buffers out, which may outlive the pool.
  struct Shelf {
    platform::Mutex lock;
    std::vector<Memory> free DOVRIN_GUARDED_BY(lock);  // memory ready for reuse
  };

  std::int64_t width_;
  std::int64_t height_;
  std::int64_t bytesPerRow_;
  std::size_t bytes_;
  std::shared_ptr<Shelf> shelf_;
};

}  // namespace dovrin::writer
