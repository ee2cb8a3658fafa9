// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>

namespace dovrin::platform::x11 {

// Blends a cursor image (premultiplied ARGB words, as XFixes gives it) over
// a BGRA image with its top-left corner at (left, top), clipped to the image.
void drawCursor(std::uint8_t* image, std::int64_t bytesPerRow, std::int64_t width, std::int64_t height,
                const std::uint32_t* cursor, std::int64_t cursorWidth, std::int64_t cursorHeight, std::int64_t left,
                std::int64_t top);

}  // namespace dovrin::platform::x11
