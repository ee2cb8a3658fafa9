#include "platform/linux/wayland/frame_copy.h"

#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>

namespace dovrin::platform::wayland {
namespace {

constexpr double kLargestCoordinate = 1e6;

bool usable(const Rect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height) &&
         std::abs(r.x) <= kLargestCoordinate && std::abs(r.y) <= kLargestCoordinate &&
         std::abs(r.width) <= kLargestCoordinate && std::abs(r.height) <= kLargestCoordinate;
}

PixelArea intersection(const PixelArea& a, const PixelArea& b) {
  const std::int64_t x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const std::int64_t x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

PixelArea cutArea(const PixelArea& crop, double scale, const std::optional<Rect>& sourceRect) {
  if (!sourceRect) return crop;
  const Rect r = sourceRect->standardized();
  if (!usable(r) || !std::isfinite(scale) || scale <= 0) return {};
  const auto x0 = std::llround(r.x * scale), y0 = std::llround(r.y * scale);
  const auto x1 = std::llround((r.x + r.width) * scale), y1 = std::llround((r.y + r.height) * scale);
  return intersection(crop, {crop.x + x0, crop.y + y0, x1 - x0, y1 - y0});
}

void copyFrame(const SourceImage& image, const PixelArea& area, PixelBuffer& out) {
  const std::uint8_t* from = image.data + area.y * image.stride + area.x * 4;
  const int outStride = static_cast<int>(out.bytesPerRow());
  if (area.width == out.width() && area.height == out.height()) {
    libyuv::ARGBCopy(from, static_cast<int>(image.stride), out.baseAddress(), outStride, static_cast<int>(area.width),
                     static_cast<int>(area.height));
  } else {
    libyuv::ARGBScale(from, static_cast<int>(image.stride), static_cast<int>(area.width), static_cast<int>(area.height),
                      out.baseAddress(), outStride, static_cast<int>(out.width()), static_cast<int>(out.height()),
                      libyuv::kFilterBilinear);
  }
  // Alpha is left as it came: the recording's conversion and scaler never read it.
}

std::vector<PixelRect> damageInPicture(const std::vector<PixelArea>& damage, const PixelArea& area,
                                       std::int64_t outWidth, std::int64_t outHeight) {
  std::vector<PixelRect> inArea;
  for (const auto& d : damage) inArea.push_back({d.x - area.x, d.y - area.y, d.width, d.height});
  return scaleRects(inArea, area.width, area.height, outWidth, outHeight);
}

}  // namespace dovrin::platform::wayland
