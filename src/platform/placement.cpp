// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/placement.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace dovrin::platform {
namespace {

// `v` rounded to the nearest integer within [lo, hi]; NaN gives lo.
std::int64_t roundInto(double v, std::int64_t lo, std::int64_t hi) {
  if (!(v > static_cast<double>(lo))) return lo;
  if (!(v < static_cast<double>(hi))) return hi;
  return std::llround(v);
}

// The pixel span [first, last) of one axis: where the part of the display
// inside the rectangle is read, and where it lands in the frame.
struct Span {
  std::int64_t sourceStart = 0, sourceEnd = 0;
  std::int64_t destStart = 0, destEnd = 0;
  bool empty() const { return sourceEnd <= sourceStart || destEnd <= destStart; }
};

Span spanOf(double start, double length, std::int64_t visibleStart, std::int64_t visibleLength, double scale,
            std::int64_t frameLength) {
  const std::int64_t visibleEnd = visibleStart + visibleLength;
  const double lo = std::max(start, static_cast<double>(visibleStart));
  const double hi = std::min(start + length, static_cast<double>(visibleEnd));
  Span s;
  if (!(hi > lo)) return s;
  s.sourceStart = roundInto(lo, visibleStart, visibleEnd);
  s.sourceEnd = roundInto(hi, visibleStart, visibleEnd);
  // Both ends are within the rectangle, so these stay within [0, frameLength]
  // up to rounding; the clamp keeps that exact.
  s.destStart = roundInto((static_cast<double>(s.sourceStart) - start) * scale, 0, frameLength);
  s.destEnd = roundInto((static_cast<double>(s.sourceEnd) - start) * scale, 0, frameLength);
  return s;
}

constexpr std::uint32_t kOpaqueBlack = 0xFF000000;  // a BGRA pixel read as one little-endian word

void paintBlack(PixelBuffer& frame, std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height) {
  for (std::int64_t row = y; row < y + height; ++row) {
    auto* line = reinterpret_cast<std::uint32_t*>(frame.baseAddress() + row * frame.bytesPerRow()) + x;
    std::fill_n(line, width, kOpaqueBlack);
  }
}

// Frames are far smaller than this; the bound keeps every side an int.
std::int64_t frameSide(std::int64_t v) {
  return std::clamp<std::int64_t>(v, 0, INT32_MAX);
}

}  // namespace

Placement wholeDisplay(const PixelRect& display, std::int64_t frameWidth, std::int64_t frameHeight) {
  return {display, {0, 0, frameSide(frameWidth), frameSide(frameHeight)}};
}

Placement placeSourceRect(const Rect& rect, const PixelRect& display, const PixelRect& visible, std::int64_t frameWidth,
                          std::int64_t frameHeight) {
  const Rect r = rect.standardized();
  const std::int64_t fw = frameSide(frameWidth), fh = frameSide(frameHeight);
  if (!std::isfinite(r.x) || !std::isfinite(r.y) || !(r.width > 0) || !(r.height > 0) || !std::isfinite(r.width) ||
      !std::isfinite(r.height) || fw == 0 || fh == 0 || visible.empty())
    return {};
  const double scale = std::min(static_cast<double>(fw) / r.width, static_cast<double>(fh) / r.height);
  if (!(scale > 0) || !std::isfinite(scale)) return {};
  const Span x = spanOf(display.x + r.x, r.width, visible.x, visible.width, scale, fw);
  const Span y = spanOf(display.y + r.y, r.height, visible.y, visible.height, scale, fh);
  if (x.empty() || y.empty()) return {};
  const auto area = [](std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
    return PixelRect{x0, y0, x1 - x0, y1 - y0};
  };
  return {area(x.sourceStart, y.sourceStart, x.sourceEnd, y.sourceEnd),
          area(x.destStart, y.destStart, x.destEnd, y.destEnd)};
}

void paintOutside(PixelBuffer& frame, const PixelRect& inside) {
  const std::int64_t w = frame.width(), h = frame.height();
  if (inside.empty()) return paintBlack(frame, 0, 0, w, h);
  const std::int64_t right = inside.right(), bottom = inside.bottom();
  if (inside.y > 0) paintBlack(frame, 0, 0, w, inside.y);
  if (bottom < h) paintBlack(frame, 0, bottom, w, h - bottom);
  if (inside.x > 0) paintBlack(frame, 0, inside.y, inside.x, inside.height);
  if (right < w) paintBlack(frame, right, inside.y, w - right, inside.height);
}

}  // namespace dovrin::platform
