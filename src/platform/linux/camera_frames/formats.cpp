// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/camera_frames/formats.h"

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <tuple>

#include "platform/linux/opaque.h"

namespace dovrin::platform::camera_frames {
namespace {

// V4L2 names byte order from the first byte in memory; libyuv names a 32-bit
// word, so libyuv's ARGB is the blue, green, red, alpha bytes we deliver.
constexpr std::array kLayouts{
    PixelLayout{V4L2_PIX_FMT_YUYV, Layout::yuyv, 2, 0},   PixelLayout{V4L2_PIX_FMT_UYVY, Layout::uyvy, 2, 1},
    PixelLayout{V4L2_PIX_FMT_YUV420, Layout::i420, 1, 1}, PixelLayout{V4L2_PIX_FMT_NV12, Layout::nv12, 1, 1},
    PixelLayout{V4L2_PIX_FMT_ABGR32, Layout::bgra, 4, 2}, PixelLayout{V4L2_PIX_FMT_XBGR32, Layout::bgrx, 4, 2},
    PixelLayout{V4L2_PIX_FMT_BGR32, Layout::bgrx, 4, 2},  PixelLayout{V4L2_PIX_FMT_ARGB32, Layout::argb, 4, 3},
    PixelLayout{V4L2_PIX_FMT_XRGB32, Layout::xrgb, 4, 3}, PixelLayout{V4L2_PIX_FMT_RGB32, Layout::xrgb, 4, 3},
    PixelLayout{V4L2_PIX_FMT_RGBA32, Layout::rgba, 4, 3}, PixelLayout{V4L2_PIX_FMT_RGBX32, Layout::rgbx, 4, 3},
    PixelLayout{V4L2_PIX_FMT_BGR24, Layout::bgr24, 3, 4}, PixelLayout{V4L2_PIX_FMT_RGB24, Layout::rgb24, 3, 4},
    PixelLayout{V4L2_PIX_FMT_MJPEG, Layout::mjpeg, 0, 5}, PixelLayout{V4L2_PIX_FMT_JPEG, Layout::mjpeg, 0, 6},
};

bool isPlanar(Layout l) {
  return l == Layout::i420 || l == Layout::nv12;
}

// The planes of a 4:2:0 frame laid out one after another.
struct Yuv420Planes {
  const std::uint8_t* y = nullptr;
  const std::uint8_t* u = nullptr;  // the interleaved plane of NV12
  const std::uint8_t* v = nullptr;
  int lumaStride = 0;
  int chromaStride = 0;
};

// Null planes when `bytes` cannot hold the frame.
Yuv420Planes yuv420Planes(Layout l, const std::uint8_t* src, std::size_t bytes, std::int64_t stride, int width,
                          int height) {
  // A row of luma takes one byte per pixel, so a shorter stride cannot be a real frame. Callers
  // test `y` for null to learn of the refusal.
  if (stride < width) return {};
  // NV12 interleaves U and V, so a chroma row is as long as a luma row; I420 has two planes of
  // half that stride, rounded up. At 640x480 with stride 640, luma takes 307200 bytes and chroma
  // 153600 for NV12 or twice 76800 for I420, so both need 460800.
  const std::int64_t chromaStride = l == Layout::nv12 ? stride : (stride + 1) / 2;
  const std::size_t luma = static_cast<std::size_t>(stride) * height;
  const std::size_t chroma = static_cast<std::size_t>(chromaStride) * ((height + 1) / 2);
  const std::size_t needed = luma + (l == Layout::nv12 ? chroma : 2 * chroma);
  if (bytes < needed) return {};
  return {src, src + luma, l == Layout::nv12 ? nullptr : src + luma + chroma, static_cast<int>(stride),
          static_cast<int>(chromaStride)};
}

bool yuv420ToArgb(Layout l, const Yuv420Planes& p, std::uint8_t* dst, int dstStride, int width, int height) {
  if (l == Layout::nv12)
    return libyuv::NV12ToARGB(p.y, p.lumaStride, p.u, p.chromaStride, dst, dstStride, width, height) == 0;
  return libyuv::I420ToARGB(p.y, p.lumaStride, p.u, p.chromaStride, p.v, p.chromaStride, dst, dstStride, width,
                            height) == 0;
}

bool convertJpeg(const std::uint8_t* src, std::size_t bytes, int width, int height, std::uint8_t* dst,
                 std::int64_t dstStride) {
  int w = 0;
  int h = 0;
  // The size in the JPEG's own header must match the agreed one, since `dst` was sized for the
  // latter. A camera that sends another size gets its frame refused, not scaled.
  if (bytes == 0 || libyuv::MJPGSize(src, bytes, &w, &h) != 0 || w != width || h != height) return false;
  return libyuv::MJPGToARGB(src, bytes, dst, static_cast<int>(dstStride), width, height, width, height) == 0;
}

}  // namespace

// Doubles as the test of whether a format is supported: choosePreset skips each option for which
// this gives nothing.
std::optional<PixelLayout> pixelLayout(std::uint32_t fourcc) {
  for (const auto& l : kLayouts)
    if (l.fourcc == fourcc) return l;
  return std::nullopt;
}

std::optional<FormatOption> choosePreset(const std::vector<FormatOption>& options) {
  // A rate of 0 means the rate is not known. It passes as usable, and the rank below counts it as
  // exactly kUsableFps, so a known higher rate beats it at the same size.
  auto usable = [](const FormatOption& o) { return o.fps() == 0.0 || o.fps() >= kUsableFps; };
  auto rank = [&](const FormatOption& o) {
    // Tuples compare from the left: a usable rate comes first, then the pixel count, then the
    // rate, then the layout. Preference is negated because the lower number wins: at equal size
    // and rate, YUYV (0) beats MJPEG (5). The area is widened to 64 bits before multiplying so
    // that large sizes do not wrap.
    const auto l = pixelLayout(o.fourcc);
    return std::make_tuple(usable(o), std::uint64_t(o.width) * o.height, o.fps() == 0.0 ? kUsableFps : o.fps(),
                           -(l ? l->preference : 100));
  };
  std::optional<FormatOption> best;
  for (const auto& o : options) {
    // Unsupported formats and empty sizes leave before they are ranked, so the result is empty
    // when nothing else is offered.
    if (!pixelLayout(o.fourcc) || o.width == 0 || o.height == 0) continue;
    // Strictly greater, so among options of equal rank the earliest in the list stays.
    if (!best || rank(o) > rank(*best)) best = o;
  }
  return best;
}

bool SizeRange::contains(FrameSize size) const {
  const auto onSteps = [](std::uint32_t v, std::uint32_t lo, std::uint32_t hi, std::uint32_t by) {
    // The lower bound is checked first because the subtraction is unsigned and would wrap below
    // it. A step of 0 is taken as 1, which also avoids a remainder by zero. From 160 in steps of
    // 16, 640 is allowed (480 is 30 steps) and 650 is not.
    return v >= lo && v <= hi && (v - lo) % std::max(by, 1u) == 0;
  };
  return onSteps(size.width, min.width, max.width, step.width) &&
         onSteps(size.height, min.height, max.height, step.height);
}

namespace {

// The bound's width limits both sides, so a portrait size may be as tall as a landscape one is
// wide; the pixel count is limited separately.
constexpr std::uint32_t kRangeSide = kRangeBound.width;
constexpr std::uint64_t kRangePixels = std::uint64_t(kRangeBound.width) * kRangeBound.height;

// Sizes cameras, drivers and encoders are built around, largest first. A
// size picked from anywhere in a range could have any aspect; one of these
// keeps the picture's shape.
constexpr std::array<FrameSize, 11> kCommonSizes{{{1920, 1080},
                                                  {1600, 1200},
                                                  {1280, 960},
                                                  {1280, 720},
                                                  {1024, 768},
                                                  {800, 600},
                                                  {640, 480},
                                                  {640, 360},
                                                  {320, 240},
                                                  {320, 180},
                                                  {160, 120}}};

// One side scaled down and put on the range's steps, never below its smallest.
std::uint32_t stepDown(double side, std::uint32_t lo, std::uint32_t step) {
  // Steps count from `lo`, not from zero. For side 1000.7, lo 160 and step 16, the side is cut to
  // 1000, 840 / 16 gives 52 whole steps, and the result is 160 + 832 = 992.
  const auto v = static_cast<std::uint32_t>(side);
  if (v <= lo) return lo;
  step = std::max(step, 1u);
  return lo + (v - lo) / step * step;
}

// The range's top scaled down, keeping its aspect, until it fits the bound.
FrameSize boundedTop(const SizeRange& r) {
  const double w = r.max.width;
  const double h = r.max.height;
  // The tightest limit wins, and 1.0 keeps a small range from being enlarged. The pixel limit
  // needs a square root because area shrinks with the square of the scale: four times too many
  // pixels gives 0.5. The sides are not zero here, as rangeSizes has turned such ranges away.
  const double scale = std::min({1.0, kRangeSide / w, kRangeSide / h, std::sqrt(double(kRangePixels) / (w * h))});
  return {stepDown(w * scale, r.min.width, r.step.width), stepDown(h * scale, r.min.height, r.step.height)};
}

bool sameAspect(FrameSize a, FrameSize b) {
  // The quotient of the two aspects, so 1 means the same shape. The 3% leaves room for sizes
  // padded to a block: 1280x720 against 1920x1088 gives about 1.007 and matches, while 640x480
  // against 1280x720 gives 0.75 and does not.
  const double ratio = double(a.width) * b.height / (double(a.height) * b.width);
  return std::abs(ratio - 1.0) < 0.03;
}

}  // namespace

bool withinRangeBound(FrameSize size) {
  return size.width <= kRangeSide && size.height <= kRangeSide &&
         std::uint64_t(size.width) * size.height <= kRangePixels;
}

std::vector<FrameSize> rangeSizes(const SizeRange& range) {
  // A zero or inverted range offers no size at all. The checks also protect the divisions by the
  // top's sides in boundedTop and sameAspect.
  if (range.min.width == 0 || range.min.height == 0 || range.min.width > range.max.width ||
      range.min.height > range.max.height)
    return {};
  std::vector<FrameSize> sizes;
  for (const auto& s : kCommonSizes)
    if (range.contains(s) && withinRangeBound(s)) sizes.push_back(s);
  // No common size fits, so the range offers just one size, derived from its top.
  if (sizes.empty()) return {boundedTop(range)};
  // A sensor's full size has its shape: another would crop its view.
  std::vector<FrameSize> shaped;
  for (const auto& s : sizes)
    if (sameAspect(s, range.max)) shaped.push_back(s);
  // When no common size has the shape of the range's top, all those that fit are kept. Either way
  // the order stays largest first.
  return shaped.empty() ? sizes : shaped;
}

bool convertToBgra(const PixelLayout& layout, const std::uint8_t* src, std::size_t srcBytes, std::int64_t srcStride,
                   int width, int height, std::uint8_t* dst, std::int64_t dstStride) {
  // Compressed data has no rows, so the stride is not used for it.
  if (layout.layout == Layout::mjpeg) return convertJpeg(src, srcBytes, width, height, dst, dstStride);
  if (isPlanar(layout.layout)) {
    const auto planes = yuv420Planes(layout.layout, src, srcBytes, srcStride, width, height);
    return planes.y && yuv420ToArgb(layout.layout, planes, dst, static_cast<int>(dstStride), width, height);
  }
  // An uncompressed frame must hold every row it claims.
  const auto needed = static_cast<std::size_t>(srcStride) * (height - 1) + std::size_t(width) * layout.bytesPerPixel;
  // The last row needs only its pixels, not its padding: YUYV at 640x480 with stride 1344 needs
  // 479 * 1344 + 1280 = 645056 bytes. A stride shorter than a row, negative ones included, is
  // refused before libyuv reads anything.
  if (srcStride < std::int64_t(width) * layout.bytesPerPixel || srcBytes < needed) return false;
  const int ss = static_cast<int>(srcStride);
  const int ds = static_cast<int>(dstStride);
  // Stays a failure unless a case below sets it; libyuv returns 0 on success.
  int r = -1;
  switch (layout.layout) {
    case Layout::yuyv:
      r = libyuv::YUY2ToARGB(src, ss, dst, ds, width, height);
      break;
    case Layout::uyvy:
      r = libyuv::UYVYToARGB(src, ss, dst, ds, width, height);
      break;
    case Layout::rgb24:
      // libyuv calls red, green, blue in memory RAW, and its RGB24 is blue first, so the names in
      // this case and the next only look swapped.
      r = libyuv::RAWToARGB(src, ss, dst, ds, width, height);
      break;
    case Layout::bgr24:
      r = libyuv::RGB24ToARGB(src, ss, dst, ds, width, height);
      break;
    case Layout::bgra:
    case Layout::bgrx:
      // These bytes are already in the order we deliver; only the strides can differ.
      r = libyuv::ARGBCopy(src, ss, dst, ds, width, height);
      break;
    case Layout::argb:
    case Layout::xrgb:
      // libyuv's BGRA is alpha, red, green, blue in memory, and its ABGR below is red, green,
      // blue, alpha.
      r = libyuv::BGRAToARGB(src, ss, dst, ds, width, height);
      break;
    case Layout::rgba:
    case Layout::rgbx:
      r = libyuv::ABGRToARGB(src, ss, dst, ds, width, height);
      break;
    // These layouts have returned above; they are listed so that the switch names each layout.
    case Layout::i420:
    case Layout::nv12:
    case Layout::mjpeg:
      break;
  }
  if (r != 0) return false;
  // The fourth byte of these layouts is filler that was carried over as alpha, so it has to be
  // overwritten. Layouts with real alpha keep theirs.
  if (layout.layout == Layout::bgrx || layout.layout == Layout::xrgb || layout.layout == Layout::rgbx)
    makeOpaque(dst, dstStride, width, height);
  return true;
}

void FrameConverter::Planes::resize(int w, int h, int cw, int ch) {
  // One buffer holds luma and both chroma planes without row padding, which is why the converters
  // pass the widths as strides. For 640x480 with 320x480 chroma that is 307200 + 2 * 153600 =
  // 614400 bytes.
  width = w, height = h, chromaWidth = cw, chromaHeight = ch;
  bytes.resize(std::size_t(w) * h + 2 * std::size_t(cw) * ch);
}

FrameConverter::FrameConverter(PixelLayout layout, int width, int height, std::int64_t stride, int outWidth,
                               int outHeight)
    : layout_(layout), width_(width), height_(height), stride_(stride), outWidth_(outWidth), outHeight_(outHeight) {
  // Without scaling, convert() writes straight to the destination and needs no buffers. Otherwise
  // they are sized once here and reused for each frame, so one converter must not serve two
  // threads at a time. The cases must match the paths in convert(), or a path would write to an
  // empty buffer.
  if (width_ == outWidth_ && height_ == outHeight_) return;
  switch (layout_.layout) {
    case Layout::yuyv:
    case Layout::uyvy:
      // 4:2:2 halves chroma across but not down, so the chroma planes keep the full height.
      full_.resize(width_, height_, (width_ + 1) / 2, height_);
      small_.resize(outWidth_, outHeight_, (outWidth_ + 1) / 2, outHeight_);
      break;
    case Layout::mjpeg:
    case Layout::nv12:
      full_.resize(width_, height_, (width_ + 1) / 2, (height_ + 1) / 2);
      small_.resize(outWidth_, outHeight_, (outWidth_ + 1) / 2, (outHeight_ + 1) / 2);
      break;
    case Layout::i420:
      // I420 already comes in separate planes and is scaled straight from the source, so `full_`
      // stays empty.
      small_.resize(outWidth_, outHeight_, (outWidth_ + 1) / 2, (outHeight_ + 1) / 2);
      break;
    default:
      bgra_.resize(std::size_t(width_) * height_ * 4);
      break;
  }
}

bool FrameConverter::convert(const std::uint8_t* src, std::size_t srcBytes, std::uint8_t* dst, std::int64_t dstStride) {
  if (width_ == outWidth_ && height_ == outHeight_)
    return convertToBgra(layout_, src, srcBytes, stride_, width_, height_, dst, dstStride);
  switch (layout_.layout) {
    case Layout::yuyv:
    case Layout::uyvy:
      return convertYuv422(src, srcBytes, dst, dstStride);
    case Layout::mjpeg:
      return convertJpeg(src, srcBytes, dst, dstStride);
    case Layout::i420:
    case Layout::nv12:
      return convertYuv420(src, srcBytes, dst, dstStride);
    default:
      return convertRgb(src, srcBytes, dst, dstStride);
  }
}

bool FrameConverter::convertYuv422(const std::uint8_t* src, std::size_t srcBytes, std::uint8_t* dst,
                                   std::int64_t dstStride) {
  const auto needed = static_cast<std::size_t>(stride_) * (height_ - 1) + std::size_t(width_) * 2;
  // The same bound as in convertToBgra, with two bytes per pixel; this path does not go through
  // that function.
  if (stride_ < std::int64_t(width_) * 2 || srcBytes < needed) return false;
  auto& f = full_;
  auto& s = small_;
  const int ss = static_cast<int>(stride_);
  const int r =
      layout_.layout == Layout::yuyv
          ? libyuv::YUY2ToI422(src, ss, f.y(), f.width, f.u(), f.chromaWidth, f.v(), f.chromaWidth, width_, height_)
          : libyuv::UYVYToI422(src, ss, f.y(), f.width, f.u(), f.chromaWidth, f.v(), f.chromaWidth, width_, height_);
  if (r != 0) return false;
  // Scaling before the colour conversion handles two bytes per pixel, not four, and leaves only
  // the output's pixels to convert.
  if (libyuv::I422Scale(f.y(), f.width, f.u(), f.chromaWidth, f.v(), f.chromaWidth, width_, height_, s.y(), s.width,
                        s.u(), s.chromaWidth, s.v(), s.chromaWidth, outWidth_, outHeight_, libyuv::kFilterBox) != 0)
    return false;
  return libyuv::I422ToARGB(s.y(), s.width, s.u(), s.chromaWidth, s.v(), s.chromaWidth, dst,
                            static_cast<int>(dstStride), outWidth_, outHeight_) == 0;
}

bool FrameConverter::convertYuv420(const std::uint8_t* src, std::size_t srcBytes, std::uint8_t* dst,
                                   std::int64_t dstStride) {
  auto p = yuv420Planes(layout_.layout, src, srcBytes, stride_, width_, height_);
  if (!p.y) return false;
  auto& f = full_;
  auto& s = small_;
  if (layout_.layout == Layout::nv12) {
    // The scaler works on separate chroma planes.
    if (libyuv::NV12ToI420(p.y, p.lumaStride, p.u, p.chromaStride, f.y(), f.width, f.u(), f.chromaWidth, f.v(),
                           f.chromaWidth, width_, height_) != 0)
      return false;
    // From here both layouts take the same path; for NV12 the planes now lie in `full_`, with its
    // widths as strides.
    p = {f.y(), f.u(), f.v(), f.width, f.chromaWidth};
  }
  if (libyuv::I420Scale(p.y, p.lumaStride, p.u, p.chromaStride, p.v, p.chromaStride, width_, height_, s.y(), s.width,
                        s.u(), s.chromaWidth, s.v(), s.chromaWidth, outWidth_, outHeight_, libyuv::kFilterBox) != 0)
    return false;
  return libyuv::I420ToARGB(s.y(), s.width, s.u(), s.chromaWidth, s.v(), s.chromaWidth, dst,
                            static_cast<int>(dstStride), outWidth_, outHeight_) == 0;
}

bool FrameConverter::convertJpeg(const std::uint8_t* src, std::size_t srcBytes, std::uint8_t* dst,
                                 std::int64_t dstStride) {
  int w = 0;
  int h = 0;
  // `full_` was sized for the agreed dimensions, so a JPEG of any other size is refused before it
  // is decoded.
  if (srcBytes == 0 || libyuv::MJPGSize(src, srcBytes, &w, &h) != 0 || w != width_ || h != height_) return false;
  auto& f = full_;
  auto& s = small_;
  // Decodes at full size to 4:2:0, whichever chroma sampling the JPEG uses, so that one scaler
  // serves them all.
  if (libyuv::MJPGToI420(src, srcBytes, f.y(), f.width, f.u(), f.chromaWidth, f.v(), f.chromaWidth, width_, height_,
                         width_, height_) != 0)
    return false;
  if (libyuv::I420Scale(f.y(), f.width, f.u(), f.chromaWidth, f.v(), f.chromaWidth, width_, height_, s.y(), s.width,
                        s.u(), s.chromaWidth, s.v(), s.chromaWidth, outWidth_, outHeight_, libyuv::kFilterBox) != 0)
    return false;
  // JPEG carries full-range YCbCr.
  return libyuv::J420ToARGB(s.y(), s.width, s.u(), s.chromaWidth, s.v(), s.chromaWidth, dst,
                            static_cast<int>(dstStride), outWidth_, outHeight_) == 0;
}

bool FrameConverter::convertRgb(const std::uint8_t* src, std::size_t srcBytes, std::uint8_t* dst,
                                std::int64_t dstStride) {
  // Converts at full size into `bgra_`, whose rows are packed at four bytes per pixel, because the
  // scaler takes 32-bit pixels. The size checks happen in there, and a short frame ends here with
  // `dst` untouched.
  if (!convertToBgra(layout_, src, srcBytes, stride_, width_, height_, bgra_.data(), std::int64_t(width_) * 4))
    return false;
  libyuv::ARGBScale(bgra_.data(), width_ * 4, width_, height_, dst, static_cast<int>(dstStride), outWidth_, outHeight_,
                    libyuv::kFilterBox);
  // The column filter of the scaler does not keep 255 exactly.
  makeOpaque(dst, dstStride, outWidth_, outHeight_);
  return true;
}

}  // namespace dovrin::platform::camera_frames
