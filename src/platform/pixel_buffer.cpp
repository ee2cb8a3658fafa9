// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/pixel_buffer.h"

#include <cstdlib>
#include <new>
#include <stdexcept>

namespace dovrin::platform {

std::shared_ptr<PixelBuffer> PixelBuffer::allocate(std::int64_t width, std::int64_t height) {
  // Sizes come from trusted callers, but a product that overflows would hand
  // out a buffer smaller than its rows claim.
  if (width < 0 || height < 0 || width > (std::int64_t{1} << 28) || height > (std::int64_t{1} << 28) ||
      width * height > (std::int64_t{1} << 32))
    throw std::length_error("pixel buffer size out of range");
  const std::int64_t stride = width * 4;
  const auto bytes = static_cast<std::size_t>(stride * height);
  // 64-byte alignment keeps the SIMD paths of the converters on their fast track.
  std::shared_ptr<void> storage(std::aligned_alloc(64, (bytes + 63) / 64 * 64 + 64), std::free);
  if (!storage) throw std::bad_alloc();
  auto* data = static_cast<std::uint8_t*>(storage.get());
  return std::make_shared<PixelBuffer>(width, height, stride, data, std::move(storage));
}

}  // namespace dovrin::platform
