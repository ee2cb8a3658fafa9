// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/wayland/frame_copy.h"

#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <climits>
#include <cmath>

namespace dovrin::platform::wayland {
namespace {

// Pictures are far smaller than this; the bound keeps every placement within
// the int sides the scaler takes.
std::int64_t side(std::int64_t v) {
  return std::clamp<std::int64_t>(v, INT32_MIN / 2, INT32_MAX / 2);
}

PixelRect bounded(const PixelRect& a) {
  return {side(a.x), side(a.y), side(a.width), side(a.height)};
}

}  // namespace

Placement placeInFrame(const PixelRect& crop, double scale, const std::optional<Rect>& sourceRect,
                       std::int64_t frameWidth, std::int64_t frameHeight) {
  const PixelRect picture = bounded(crop);
  if (!sourceRect) return wholeDisplay(picture, frameWidth, frameHeight);
  if (!std::isfinite(scale) || !(scale > 0)) return {};
  const Rect& r = *sourceRect;
  // Points to the picture's pixels; the placement rounds once, in pixels.
  return placeSourceRect({r.x * scale, r.y * scale, r.width * scale, r.height * scale}, picture, picture, frameWidth,
                         frameHeight);
}

void copyFrame(const SourceImage& image, const Placement& placement, PixelBuffer& out) {
  const PixelRect& from = placement.source;
  const PixelRect& to = placement.destination;
  paintOutside(out, from.empty() ? PixelRect{} : to);
  if (from.empty() || to.empty()) return;
  const std::uint8_t* source = image.data + std::ptrdiff_t{from.y} * image.stride + std::ptrdiff_t{from.x} * 4;
  const int outStride = static_cast<int>(out.bytesPerRow());
  std::uint8_t* destination = out.baseAddress() + std::ptrdiff_t{to.y} * outStride + std::ptrdiff_t{to.x} * 4;
  if (from.width == to.width && from.height == to.height) {
    libyuv::ARGBCopy(source, static_cast<int>(image.stride), destination, outStride, from.width, from.height);
  } else {
    libyuv::ARGBScale(source, static_cast<int>(image.stride), from.width, from.height, destination, outStride, to.width,
                      to.height, libyuv::kFilterBilinear);
  }
  // Alpha is left as it came: the recording's conversion and scaler never read it.
}

std::vector<PixelRect> damageInPicture(const std::vector<PixelRect>& damage, const Placement& placement) {
  const PixelRect& from = placement.source;
  const PixelRect& to = placement.destination;
  std::vector<PixelRect> inSource;
  for (const auto& d : damage) inSource.push_back({d.x - from.x, d.y - from.y, d.width, d.height});
  auto landed = scaleRects(inSource, from.width, from.height, to.width, to.height);
  for (auto& r : landed) r = {r.x + to.x, r.y + to.y, r.width, r.height};
  return landed;
}

}  // namespace dovrin::platform::wayland
