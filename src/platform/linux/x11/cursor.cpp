// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/x11/cursor.h"

#include <algorithm>

namespace dovrin::platform::x11 {

void drawCursor(std::uint8_t* image, std::int64_t bytesPerRow, std::int64_t width, std::int64_t height,
                const std::uint32_t* cursor, std::int64_t cursorWidth, std::int64_t cursorHeight, std::int64_t left,
                std::int64_t top) {
  // Clips once, so the loops need no bounds checks. With left = -3, a cursor 16 wide and an image
  // 100 wide, x runs from 0 to 12 and reads cursor columns 3 to 15. A cursor wholly outside leaves
  // an empty range.
  const std::int64_t x0 = std::max<std::int64_t>(0, left), x1 = std::min(width, left + cursorWidth);
  const std::int64_t y0 = std::max<std::int64_t>(0, top), y1 = std::min(height, top + cursorHeight);
  for (std::int64_t y = y0; y < y1; ++y) {
    std::uint8_t* row = image + y * bytesPerRow;
    const std::uint32_t* src = cursor + (y - top) * cursorWidth;
    for (std::int64_t x = x0; x < x1; ++x) {
      const std::uint32_t s = src[x - left];
      const std::uint32_t a = s >> 24;
      if (a == 0) continue;
      std::uint8_t* d = row + x * 4;
      // Adding 127 rounds the division to nearest: blue 100 with alpha 128 over 200 gives inv =
      // 127, then 100 + 25527 / 255 = 200. The cap at 255 stops a colour larger than its alpha
      // from wrapping.
      const std::uint32_t inv = 255 - a;
      // Premultiplied "over": d = s + d × (1 − a).
      d[0] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (s & 0xFF) + (d[0] * inv + 127) / 255));
      d[1] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, ((s >> 8) & 0xFF) + (d[1] * inv + 127) / 255));
      d[2] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, ((s >> 16) & 0xFF) + (d[2] * inv + 127) / 255));
      d[3] = 255;
    }
  }
}

}  // namespace dovrin::platform::x11
