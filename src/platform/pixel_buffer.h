// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/changed_region.h"

namespace dovrin::platform {

// Four-character code of 32-bit pixels in blue, green, red, alpha byte order.
inline constexpr std::uint32_t kPixelFormatBGRA = 0x42475241;

// When the consumer of a producer's buffers will next take a new picture.
// A producer whose pictures cost a copy (a screen capture) holds back until
// shortly before then instead of making pictures that would be passed over.
class NextUse {
 public:
  using Clock = std::chrono::steady_clock;
  void set(Clock::time_point at) { at_.store(at.time_since_epoch().count(), std::memory_order_relaxed); }
  Clock::time_point get() const { return Clock::time_point(Clock::duration(at_.load(std::memory_order_relaxed))); }

 private:
  std::atomic<Clock::rep> at_{0};
};

// A BGRA image. Shared by reference (std::shared_ptr); whoever takes a
// reference drops it when done. The memory belongs to whoever made the buffer
// (a pool, a capture backend) and goes back to it with the last reference.
class PixelBuffer {
 public:
  // `data` may be null: an image without a base address.
  PixelBuffer(std::int64_t width, std::int64_t height, std::int64_t bytesPerRow, std::uint8_t* data,
              std::shared_ptr<void> storage = nullptr)
      : width_(width), height_(height), bytesPerRow_(bytesPerRow), data_(data), storage_(std::move(storage)) {}

  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  // A buffer that owns fresh memory with rows of exactly 4 × width bytes.
  static std::shared_ptr<PixelBuffer> allocate(std::int64_t width, std::int64_t height);

  std::int64_t width() const { return width_; }
  std::int64_t height() const { return height_; }
  std::int64_t bytesPerRow() const { return bytesPerRow_; }
  std::uint8_t* baseAddress() const { return data_; }
  std::size_t byteSize() const { return static_cast<std::size_t>(bytesPerRow_ * height_); }

  // The producer's next-use note, shared by all its buffers; null when it keeps none.
  NextUse* nextUse() const { return nextUse_.get(); }
  void setNextUse(std::shared_ptr<NextUse> note) { nextUse_ = std::move(note); }

  // Which picture this is and what changed since an earlier one. Set by the
  // producer before it hands the buffer out, read-only after that.
  const PictureStamp& stamp() const { return stamp_; }
  void setStamp(PictureStamp stamp) { stamp_ = std::move(stamp); }

  // Holds the base address readable for its lifetime (the read-only lock).
  class ReadLock {
   public:
    explicit ReadLock(const PixelBuffer& b) : b_(b) {}
    const std::uint8_t* baseAddress() const { return b_.data_; }

   private:
    const PixelBuffer& b_;
  };

 private:
  std::int64_t width_;
  std::int64_t height_;
  std::int64_t bytesPerRow_;
  std::uint8_t* data_;
  std::shared_ptr<void> storage_;
  std::shared_ptr<NextUse> nextUse_;
  PictureStamp stamp_;
};

using PixelBufferRef = std::shared_ptr<PixelBuffer>;

// Hands out BGRA buffers of one size.
class PixelBufferPool {
 public:
  virtual ~PixelBufferPool() = default;
  // A buffer, or null when none can be had.
  virtual PixelBufferRef createPixelBuffer() = 0;
};

// Draws one buffer into another, each axis scaled on its own so that the
// source covers the whole w × h area of the destination. The destination
// takes the source's stamp, its changed areas mapped to the new size.
class Scaler {
 public:
  virtual ~Scaler() = default;
  virtual void render(const PixelBuffer& source, PixelBuffer& into, std::int64_t w, std::int64_t h) = 0;
};

}  // namespace dovrin::platform
