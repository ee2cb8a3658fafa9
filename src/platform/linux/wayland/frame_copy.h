#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/pixel_buffer.h"
#include "platform/screen.h"

namespace dovrin::platform::wayland {

// An area of an image, in its pixels.
struct PixelArea {
  std::int64_t x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
};

// A frame as the stream maps it: 32-bit pixels in B, G, R, A/x byte order.
struct SourceImage {
  const std::uint8_t* data = nullptr;
  std::int64_t width = 0, height = 0, stride = 0;
  bool alphaUndefined = false;  // BGRx: the fourth byte is whatever the compositor left there
  PixelArea crop;               // the part that holds the picture; the whole image when empty
  // What changed since the compositor's picture before, in image pixels; none when it did not say.
  std::optional<std::vector<PixelArea>> damage;
};

// The pixels of `sourceRect` (display-local points, `scale` pixels a point)
// within the picture area `crop`, rounded to whole pixels once and clipped to
// the picture; the whole picture without a rectangle.
PixelArea cutArea(const PixelArea& crop, double scale, const std::optional<Rect>& sourceRect);

// Copies `area` of `image` into `out`, scaled to fill it when the sizes
// differ. The alpha of a BGRx image stays whatever it was.
void copyFrame(const SourceImage& image, const PixelArea& area, PixelBuffer& out);

// Where `damage`, areas of the image, lands in an `out` picture copied from `area` of it.
std::vector<PixelRect> damageInPicture(const std::vector<PixelArea>& damage, const PixelArea& area,
                                       std::int64_t outWidth, std::int64_t outHeight);

}  // namespace dovrin::platform::wayland
