// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace dovrin::platform::camera_frames {

// How a camera pixel format is turned into BGRA. Formats are named by their
// V4L2 fourcc, which every Linux camera stack maps its own names onto.
enum class Layout { yuyv, uyvy, i420, nv12, mjpeg, rgb24, bgr24, bgra, bgrx, argb, xrgb, rgba, rgbx };

struct PixelLayout {
  std::uint32_t fourcc;
  Layout layout;
  int bytesPerPixel;  // of the first plane; 0 for compressed formats
  int preference;     // lower wins between equal sizes and rates
};

// The entry for a fourcc we convert, or none.
std::optional<PixelLayout> pixelLayout(std::uint32_t fourcc);

// One frame size of one format, with its fastest rate (0 when unknown).
struct FormatOption {
  std::uint32_t fourcc = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t intervalNumerator = 0;  // the fastest frame interval, 0/0 when unknown
  std::uint32_t intervalDenominator = 0;
  double fps() const { return intervalNumerator ? double(intervalDenominator) / intervalNumerator : 0.0; }
};

inline constexpr double kUsableFps = 24.0;

// The "high" preset: the largest size at a usable rate (at least 24 frames a
// second, or a rate the driver does not state), else the largest size of all;
// equal sizes go to the faster rate, then to the cheaper format.
std::optional<FormatOption> choosePreset(const std::vector<FormatOption>& options);

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const FrameSize&, const FrameSize&) = default;
};

// Sizes a camera offers as a range: every size from the smallest to the
// largest whose sides lie a whole number of steps above the smallest's.
struct SizeRange {
  FrameSize min;
  FrameSize max;
  FrameSize step{1, 1};
  bool contains(FrameSize size) const;
};

// The most a size taken from a range may hold, either way up: the top of a
// range is often far beyond what the camera can deliver at a usable rate (a
// 4096 × 4096 frame is 64 MB).
inline constexpr FrameSize kRangeBound{1920, 1080};
bool withinRangeBound(FrameSize size);

// The sizes worth asking a range for, largest first: the common sizes that
// lie on it within the bound (those of its top's aspect, when there are
// any), else its largest size within the bound with the aspect of its top.
// Empty for a range that holds no size.
std::vector<FrameSize> rangeSizes(const SizeRange& range);

// Converts one captured frame of `layout` into BGRA rows of the same size.
// Planar frames have their planes one after another, the chroma rows half
// the luma stride apart. False when the data cannot be a whole frame.
bool convertToBgra(const PixelLayout& layout, const std::uint8_t* src, std::size_t srcBytes, std::int64_t srcStride,
                   int width, int height, std::uint8_t* dst, std::int64_t dstStride);

// Turns frames of one format and size into BGRA at the output size in one
// pass where it can. YUV frames are scaled in their own planes, so only the
// small output is converted to BGRA and the alpha stays exact.
class FrameConverter {
 public:
  FrameConverter(PixelLayout layout, int width, int height, std::int64_t stride, int outWidth, int outHeight);

  // False when the data cannot be a whole frame (short, corrupt).
  bool convert(const std::uint8_t* src, std::size_t srcBytes, std::uint8_t* dst, std::int64_t dstStride);

 private:
  struct Planes {
    int width = 0, height = 0, chromaWidth = 0, chromaHeight = 0;
    std::vector<std::uint8_t> bytes;
    std::uint8_t* y() { return bytes.data(); }
    std::uint8_t* u() { return y() + std::size_t(width) * height; }
    std::uint8_t* v() { return u() + std::size_t(chromaWidth) * chromaHeight; }
    void resize(int w, int h, int cw, int ch);
  };
  bool convertYuv422(const std::uint8_t* src, std::size_t srcBytes, std::uint8_t* dst, std::int64_t dstStride);
  bool convertYuv420(const std::uint8_t* src, std::size_t srcBytes, std::uint8_t* dst, std::int64_t dstStride);
  bool convertJpeg(const std::uint8_t* src, std::size_t srcBytes, std::uint8_t* dst, std::int64_t dstStride);
  bool convertRgb(const std::uint8_t* src, std::size_t srcBytes, std::uint8_t* dst, std::int64_t dstStride);

  PixelLayout layout_;
  int width_, height_;
  std::int64_t stride_;
  int outWidth_, outHeight_;
  Planes full_;
  Planes small_;
  std::vector<std::uint8_t> bgra_;  // full-size BGRA for packed RGB sources
};

}  // namespace dovrin::platform::camera_frames
