#include "platform/pixel_buffer.h"

#include <cstdlib>
#include <new>

namespace dovrin::platform {

std::shared_ptr<PixelBuffer> PixelBuffer::allocate(std::int64_t width, std::int64_t height) {
  const std::int64_t stride = width * 4;
  const auto bytes = static_cast<std::size_t>(stride * height);
  // 64-byte alignment keeps the SIMD paths of the converters on their fast track.
  std::shared_ptr<void> storage(std::aligned_alloc(64, (bytes + 63) / 64 * 64 + 64), std::free);
  if (!storage) throw std::bad_alloc();
  auto* data = static_cast<std::uint8_t*>(storage.get());
  return std::make_shared<PixelBuffer>(width, height, stride, data, std::move(storage));
}

}  // namespace dovrin::platform
