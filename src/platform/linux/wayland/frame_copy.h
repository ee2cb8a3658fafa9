// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/linux/pipewire/screen_stream.h"
#include "platform/pixel_buffer.h"
#include "platform/pixel_rect.h"
#include "platform/placement.h"
#include "platform/screen.h"

namespace dovrin::platform::wayland {

// The frames of the portal's PipeWire stream.
using pipewire::SourceImage;

// Where the picture area `crop` of a shared monitor lands in a frame of
// `frameWidth` × `frameHeight`: without a rectangle the whole area, scaled to
// fill the frame; with one, `sourceRect` (display-local points, `scale` pixels
// a point) at one scale, as on X11, black where it holds none of the picture.
Placement placeInFrame(const PixelRect& crop, double scale, const std::optional<Rect>& sourceRect,
                       std::int64_t frameWidth, std::int64_t frameHeight);

// Copies the placement's source of `image` into its destination in `out`,
// scaled to fill it when the sizes differ, and paints the rest of `out` black.
// The alpha of a BGRx image stays whatever it was.
void copyFrame(const SourceImage& image, const Placement& placement, PixelBuffer& out);

// Where `damage`, areas of the image, lands in a picture placed by `placement`.
std::vector<PixelRect> damageInPicture(const std::vector<PixelRect>& damage, const Placement& placement);

}  // namespace dovrin::platform::wayland
