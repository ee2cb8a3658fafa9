// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace dovrin::platform {

// Sets the alpha byte of every pixel of a BGRA image to opaque, for sources
// that leave it undefined (X pixels of depth 24, xRGB screens and cameras).
// Every backend that includes this links libyuv.
inline void makeOpaque(std::uint8_t* image, std::int64_t bytesPerRow, std::int64_t width, std::int64_t height) {
  if (width <= 0 || height <= 0) return;
  // One row of opaque alpha, reused for every row (a source stride of 0),
  // lets libyuv's vector code do the work; wider images go in strips.
  constexpr std::int64_t kStrip = 1 << 15;
  static const std::vector<std::uint8_t> opaqueRow(kStrip, 0xFF);
  for (std::int64_t x = 0; x < width; x += kStrip)
    libyuv::ARGBCopyYToAlpha(opaqueRow.data(), 0, image + x * 4, static_cast<int>(bytesPerRow),
                             static_cast<int>(std::min(kStrip, width - x)), static_cast<int>(height));
}

}  // namespace dovrin::platform
