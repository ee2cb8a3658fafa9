// SPDX-License-Identifier: GPL-2.0-or-later
#include "writer/yuv_scaler.h"

#include <libyuv/scale_argb.h>

#include <limits>

namespace dovrin::writer {
namespace {

// Zero and negative values fail as well, so a size that passes keeps its value in the casts to int
// below; 2147483648 is the first too large.
bool fitsInt(std::int64_t v) {
  return v > 0 && v <= std::numeric_limits<int>::max();
}

// Strides are in bytes at four a pixel: an image 100 wide needs rows of at least 400. fitsInt(w)
// is tested before w * 4, which therefore cannot overflow 64 bits.
bool holdsImage(const platform::PixelBuffer& b, std::int64_t w, std::int64_t h) {
  return b.baseAddress() && fitsInt(w) && fitsInt(h) && fitsInt(b.bytesPerRow()) && b.width() >= w && b.height() >= h &&
         b.bytesPerRow() >= w * 4;
}

}  // namespace

void YuvScaler::render(const platform::PixelBuffer& source, platform::PixelBuffer& into, std::int64_t w,
                       std::int64_t h) {
  // Nothing is drawn when either side could not hold its image.
  if (!holdsImage(source, source.width(), source.height()) || !holdsImage(into, w, h)) return;
  const platform::PixelBuffer::ReadLock pixels(source);
  libyuv::ARGBScale(pixels.baseAddress(), static_cast<int>(source.bytesPerRow()), static_cast<int>(source.width()),
                    static_cast<int>(source.height()), into.baseAddress(), static_cast<int>(into.bytesPerRow()),
                    static_cast<int>(w), static_cast<int>(h), libyuv::kFilterBox);
  // The stamp is scaled to w by h, the area drawn, which may be smaller than `into` itself.
  into.setStamp(platform::scaledStamp(source.stamp(), source.width(), source.height(), w, h));
}

}  // namespace dovrin::writer
