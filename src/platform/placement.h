// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>

#include "platform/pixel_buffer.h"
#include "platform/pixel_rect.h"
#include "platform/screen.h"

namespace dovrin::platform {

// Which pixels of the screen (X11's root window, a shared monitor's picture)
// a display capture reads and where they land in its frames. Whatever of the
// frame lies outside `destination` is black.
struct Placement {
  PixelRect source;       // screen pixels; empty when nothing of the display shows
  PixelRect destination;  // frame pixels

  bool operator==(const Placement&) const = default;
};

// A display's frames without a source rectangle: the whole display, scaled
// to the whole frame.
Placement wholeDisplay(const PixelRect& display, std::int64_t frameWidth, std::int64_t frameHeight);

// A source rectangle in pixels from the display's origin, mapped onto the
// frame at one scale on both axes from its top-left corner: the largest
// scale that keeps the rectangle within the frame. Only what of `visible`
// (the display's pixels on the screen) lies inside it is read; a rectangle
// with no area, off the display or not finite shows nothing.
Placement placeSourceRect(const Rect& rect, const PixelRect& display, const PixelRect& visible, std::int64_t frameWidth,
                          std::int64_t frameHeight);

// Paints every pixel of the frame outside `inside` opaque black.
void paintOutside(PixelBuffer& frame, const PixelRect& inside);

}  // namespace dovrin::platform
