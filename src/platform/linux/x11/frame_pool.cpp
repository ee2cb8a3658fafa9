// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/x11/frame_pool.h"

namespace dovrin::platform::x11 {

std::unique_ptr<FramePool> FramePool::create(std::int64_t width, std::int64_t height, std::int64_t capacity,
                                             const Connection* c) {
  if (width <= 0 || height <= 0 || capacity <= 0) return nullptr;
  // At the largest size a buffer takes 32768 × 32768 × 4 = 2^32 bytes, which the 64-bit product
  // below holds.
  if (width > (1 << 15) || height > (1 << 15) || capacity > 64) return nullptr;
  std::unique_ptr<FramePool> pool(new FramePool(width, height));
  const auto bytes = static_cast<std::size_t>(width * height * 4);
  for (std::int64_t i = 0; i < capacity; ++i) {
    Slot slot;
    slot.memory = SharedMemory::create(bytes);
    // One failed allocation gives up the whole pool; a pool never has fewer buffers than asked
    // for.
    if (!slot.memory) return nullptr;
    if (c && c->extensions().shm) {
      const xcb_shm_seg_t seg = xcb_generate_id(c->get());
      if (slot.memory->attach(*c, seg)) slot.segment = seg;
    }
    // The slot stays usable with segment 0, which tells the holder of a lease that the server
    // cannot write into it.
    if (c && !slot.segment) c->noticeNoSharedMemory();
    pool->slots_.push_back(std::move(slot));
  }
  MutexLocker l(pool->free_->mutex);
  pool->free_->busy.assign(pool->slots_.size(), false);
  return pool;
}

std::optional<FramePool::Lease> FramePool::acquire() {
  std::size_t index = slots_.size();
  {
    // Finding and marking happen under one lock, so two callers cannot get the same buffer.
    MutexLocker l(free_->mutex);
    for (std::size_t i = 0; i < slots_.size(); ++i)
      if (!free_->busy[i]) {
        free_->busy[i] = true;
        index = i;
        break;
      }
  }
  if (index == slots_.size()) return std::nullopt;
  const Slot& slot = slots_[index];
  // The release keeps the memory alive and finds the free list even after the pool is gone.
  std::shared_ptr<void> storage(slot.memory->data(), [memory = slot.memory, list = free_, index](void*) {
    // Runs on whichever thread drops the last reference, hence the lock.
    MutexLocker l(list->mutex);
    list->busy[index] = false;
  });
  auto buffer = std::make_shared<PixelBuffer>(width_, height_, width_ * 4, slot.memory->data(), std::move(storage));
  // All buffers get the pool's one NextUse object, the same that nextUse() reads.
  buffer->setNextUse(nextUse_);
  return Lease{std::move(buffer), slot.segment, index};
}

}  // namespace dovrin::platform::x11
