// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <algorithm>
#include <cstdint>

namespace dovrin::platform {

// A rectangle of whole pixels of a picture: of the screen as the capture
// reads it, of a frame, of an image a compositor shares. Desktop geometry in
// points is a Rect (screen.h); macroblocks of a coded picture have their own.
struct PixelRect {
  std::int64_t x = 0, y = 0, width = 0, height = 0;

  bool empty() const { return width <= 0 || height <= 0; }
  std::int64_t right() const { return x + width; }
  std::int64_t bottom() const { return y + height; }
  bool operator==(const PixelRect&) const = default;
};

inline PixelRect intersection(const PixelRect& a, const PixelRect& b) {
  const std::int64_t x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const std::int64_t x1 = std::min(a.right(), b.right()), y1 = std::min(a.bottom(), b.bottom());
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace dovrin::platform
