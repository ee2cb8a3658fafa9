// SPDX-License-Identifier: GPL-2.0-or-later
#include "writer/bgra_pool.h"

#include <cstdlib>

namespace dovrin::writer {
namespace {

constexpr std::size_t kAlign = 64;
// Memory kept for reuse beyond this is given back: a burst should not pin it.
// A recording that scales its frames has about three out at once: the one
// being drawn, the one the writer converts, and the last picture kept for
// repeats.
constexpr std::size_t kMaxShelved = 4;

}  // namespace

BgraPool::BgraPool(std::int64_t width, std::int64_t height)
    : width_(width),
      height_(height),
      bytesPerRow_((width * 4 + static_cast<std::int64_t>(kAlign) - 1) / kAlign * kAlign),
      bytes_(static_cast<std::size_t>(bytesPerRow_ * height)),
      shelf_(std::make_shared<Shelf>()) {}

platform::PixelBufferRef BgraPool::createPixelBuffer() {
  if (width_ <= 0 || height_ <= 0) return nullptr;
  Memory memory;
  {
    platform::MutexLocker guard(shelf_->lock);
    if (!shelf_->free.empty()) {
      memory = std::move(shelf_->free.back());
      shelf_->free.pop_back();
    }
  }
  if (!memory)
    memory.reset(static_cast<std::uint8_t*>(std::aligned_alloc(kAlign, (bytes_ + kAlign - 1) / kAlign * kAlign)));
  if (!memory) return nullptr;

  std::uint8_t* data = memory.get();
  std::weak_ptr<Shelf> home = shelf_;
  std::shared_ptr<void> storage(memory.release(), [home](void* p) {
    Memory back(static_cast<std::uint8_t*>(p));
    if (auto shelf = home.lock()) {
      platform::MutexLocker guard(shelf->lock);
      if (shelf->free.size() < kMaxShelved) shelf->free.push_back(std::move(back));
    }
  });
  try {
    return std::make_shared<platform::PixelBuffer>(width_, height_, bytesPerRow_, data, std::move(storage));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace dovrin::writer
