/*
 * Ranks the formats a camera offers and turns its frames into rows of blue, green, red, alpha
 * bytes through libyuv. One table ties each V4L2 code to a byte layout, a pixel size and a
 * preference. The ranking passes over codes that are not in the table, and the entry found for a
 * code tells the conversion which libyuv routine to use. Scaling works on pixels already
 * converted. No state is kept between calls, and the caller provides the destination memory.
 */
#include "platform/linux/v4l2/formats.h"

#include <linux/videodev2.h>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <array>
#include <tuple>

namespace dovrin::platform::v4l2 {
namespace {

// V4L2 names byte order from the first byte in memory; libyuv names a 32-bit
// word, so libyuv's ARGB is the blue, green, red, alpha bytes we deliver.
constexpr std::array kLayouts{
    PixelLayout{V4L2_PIX_FMT_YUYV, Layout::yuyv, 2, 0},   PixelLayout{V4L2_PIX_FMT_UYVY, Layout::uyvy, 2, 1},
    PixelLayout{V4L2_PIX_FMT_ABGR32, Layout::bgra, 4, 2}, PixelLayout{V4L2_PIX_FMT_XBGR32, Layout::bgrx, 4, 2},
    PixelLayout{V4L2_PIX_FMT_BGR32, Layout::bgrx, 4, 2},  PixelLayout{V4L2_PIX_FMT_ARGB32, Layout::argb, 4, 3},
    PixelLayout{V4L2_PIX_FMT_XRGB32, Layout::xrgb, 4, 3}, PixelLayout{V4L2_PIX_FMT_RGB32, Layout::xrgb, 4, 3},
    PixelLayout{V4L2_PIX_FMT_BGR24, Layout::bgr24, 3, 4}, PixelLayout{V4L2_PIX_FMT_RGB24, Layout::rgb24, 3, 4},
    PixelLayout{V4L2_PIX_FMT_MJPEG, Layout::mjpeg, 0, 5}, PixelLayout{V4L2_PIX_FMT_JPEG, Layout::mjpeg, 0, 6},
};

// Sets the fourth byte of each pixel, the alpha, and leaves any padding after the row alone.
void makeOpaque(std::uint8_t* dst, std::int64_t stride, int width, int height) {
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = dst + y * stride;
    for (int x = 0; x < width; ++x) row[x * 4 + 3] = 255;
  }
}

bool convertJpeg(const std::uint8_t* src, std::size_t bytes, int width, int height, std::uint8_t* dst,
                 std::int64_t dstStride) {
  int w = 0;
  int h = 0;
  // The size in the JPEG header must match the agreed one, since the destination was laid out for
  // that. Empty or unreadable data is refused here too.
  if (bytes == 0 || libyuv::MJPGSize(src, bytes, &w, &h) != 0 || w != width || h != height) return false;
  return libyuv::MJPGToARGB(src, bytes, dst, static_cast<int>(dstStride), width, height, width, height) == 0;
}

}  // namespace

std::optional<PixelLayout> pixelLayout(std::uint32_t fourcc) {
  for (const auto& l : kLayouts)
    if (l.fourcc == fourcc) return l;
  return std::nullopt;
}

std::optional<FormatOption> choosePreset(const std::vector<FormatOption>& options) {
  // A rate of 0.0 means unknown, and gets the benefit of the doubt.
  auto usable = [](const FormatOption& o) { return o.fps() == 0.0 || o.fps() >= kUsableFps; };
  // Compared from left to right: usable rate, then area, then rate, then preference, negated so
  // that the lower number wins. Among usable options 1920x1080 (2073600 pixels) beats 1280x720
  // (921600) whatever their rates. The area is computed in 64 bits so that large sizes do not
  // wrap.
  auto rank = [&](const FormatOption& o) {
    const auto l = pixelLayout(o.fourcc);
    return std::make_tuple(usable(o), std::uint64_t(o.width) * o.height, o.fps() == 0.0 ? kUsableFps : o.fps(),
                           -(l ? l->preference : 100));
  };
  std::optional<FormatOption> best;
  for (const auto& o : options) {
    if (!pixelLayout(o.fourcc) || o.width == 0 || o.height == 0) continue;
    // Strictly greater, so the option listed first wins a tie.
    if (!best || rank(o) > rank(*best)) best = o;
  }
  return best;
}

bool convertToBgra(const PixelLayout& layout, const std::uint8_t* src, std::size_t srcBytes, std::int64_t srcStride,
                   int width, int height, std::uint8_t* dst, std::int64_t dstStride) {
  // Handled before the size check because a compressed frame has no fixed row length; its table
  // entry has 0 bytes per pixel.
  if (layout.layout == Layout::mjpeg) return convertJpeg(src, srcBytes, width, height, dst, dstStride);
  // An uncompressed frame must hold every row it claims.
  const auto needed = static_cast<std::size_t>(srcStride) * (height - 1) + std::size_t(width) * layout.bytesPerPixel;
  // The last row needs no padding: YUYV at 640x480 with a stride of 1344 needs 1344 * 479 + 1280 =
  // 645056 bytes, not 645120.
  if (srcStride < std::int64_t(width) * layout.bytesPerPixel || srcBytes < needed) return false;
  const int ss = static_cast<int>(srcStride);
  const int ds = static_cast<int>(dstStride);
  // Stays -1 for a layout that no case converts, which then counts as failure.
  int r = -1;
  switch (layout.layout) {
    case Layout::yuyv: r = libyuv::YUY2ToARGB(src, ss, dst, ds, width, height); break;
    case Layout::uyvy: r = libyuv::UYVYToARGB(src, ss, dst, ds, width, height); break;
    // libyuv's RAW is red, green, blue in memory and its RGB24 is blue, green, red, so the names
    // cross over here.
    case Layout::rgb24: r = libyuv::RAWToARGB(src, ss, dst, ds, width, height); break;
    case Layout::bgr24: r = libyuv::RGB24ToARGB(src, ss, dst, ds, width, height); break;
    // The bytes are already in the delivered order, so a copy will do.
    case Layout::bgra:
    case Layout::bgrx: r = libyuv::ARGBCopy(src, ss, dst, ds, width, height); break;
    // libyuv's BGRA is alpha, red, green, blue in memory, which is V4L2's ARGB32 order.
    case Layout::argb:
    case Layout::xrgb: r = libyuv::BGRAToARGB(src, ss, dst, ds, width, height); break;
    case Layout::mjpeg: break;
  }
  if (r != 0) return false;
  // The fourth byte of an X format is undefined and would otherwise be taken for transparency.
  // Formats with a real alpha keep theirs.
  if (layout.layout == Layout::bgrx || layout.layout == Layout::xrgb) makeOpaque(dst, dstStride, width, height);
  return true;
}

void scaleBgra(const std::uint8_t* src, std::int64_t srcStride, int srcWidth, int srcHeight, std::uint8_t* dst,
               std::int64_t dstStride, int dstWidth, int dstHeight) {
  // The box filter averages the source pixels when shrinking, which avoids the shimmer of picking
  // single ones.
  libyuv::ARGBScale(src, static_cast<int>(srcStride), srcWidth, srcHeight, dst, static_cast<int>(dstStride), dstWidth,
                    dstHeight, libyuv::kFilterBox);
}

}  // namespace dovrin::platform::v4l2
