// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/pipewire/spa_formats.h"

#include <linux/videodev2.h>
#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/iter.h>

#include <algorithm>
#include <array>
#include <utility>

namespace dovrin::platform::pipewire {
namespace {

using camera_frames::FormatOption;
using camera_frames::FrameSize;
using camera_frames::rangeSizes;
using camera_frames::SizeRange;
using camera_frames::withinRangeBound;

// PipeWire names byte order from the first byte in memory, as V4L2 does.
constexpr std::array<std::pair<spa_video_format, std::uint32_t>, 13> kFourccs{{
    {SPA_VIDEO_FORMAT_BGRx, V4L2_PIX_FMT_XBGR32},
    {SPA_VIDEO_FORMAT_BGRA, V4L2_PIX_FMT_ABGR32},
    {SPA_VIDEO_FORMAT_RGBx, V4L2_PIX_FMT_RGBX32},
    {SPA_VIDEO_FORMAT_RGBA, V4L2_PIX_FMT_RGBA32},
    {SPA_VIDEO_FORMAT_xRGB, V4L2_PIX_FMT_XRGB32},
    {SPA_VIDEO_FORMAT_ARGB, V4L2_PIX_FMT_ARGB32},
    {SPA_VIDEO_FORMAT_RGB, V4L2_PIX_FMT_RGB24},
    {SPA_VIDEO_FORMAT_BGR, V4L2_PIX_FMT_BGR24},
    {SPA_VIDEO_FORMAT_YUY2, V4L2_PIX_FMT_YUYV},
    {SPA_VIDEO_FORMAT_UYVY, V4L2_PIX_FMT_UYVY},
    {SPA_VIDEO_FORMAT_I420, V4L2_PIX_FMT_YUV420},
    {SPA_VIDEO_FORMAT_NV12, V4L2_PIX_FMT_NV12},
    {SPA_VIDEO_FORMAT_ENCODED, V4L2_PIX_FMT_MJPEG},  // stands for the mjpg subtype
}};

spa_video_format spaFormatOf(std::uint32_t fourcc) {
  for (const auto& [spa, cc] : kFourccs)
    if (cc == fourcc) return spa;
  return SPA_VIDEO_FORMAT_UNKNOWN;
}

// The values a property offers: a fixed value, the largest of a range, or
// every alternative of an enumeration.
template <typename T>
std::vector<T> offered(const spa_pod* value, std::uint32_t podType) {
  std::uint32_t n = 0;
  std::uint32_t choice = 0;
  const spa_pod* v = spa_pod_get_values(value, &n, &choice);
  if (!v || v->type != podType || v->size < sizeof(T) || n == 0) return {};
  const auto* values = static_cast<const T*>(SPA_POD_BODY_CONST(v));
  switch (choice) {
    case SPA_CHOICE_Range:
    case SPA_CHOICE_Step:
      return {values[n > 2 ? 2 : 0]};
    case SPA_CHOICE_Enum:
      return n > 1 ? std::vector<T>(values + 1, values + n) : std::vector<T>{values[0]};
    default:
      return {values[0]};
  }
}

FrameSize frameSize(const spa_rectangle& r) {
  return {r.width, r.height};
}

// The one size of a range worth asking for: its default, or a common size
// within the bound. PipeWire's own V4L2 and libcamera sources state a range's
// smallest size as its default, which says nothing, and the V4L2 one writes
// the largest size where the step belongs.
std::vector<FrameSize> rangeSize(const spa_rectangle* values, std::uint32_t n, std::uint32_t choice) {
  SizeRange range{frameSize(values[1]), frameSize(values[2])};
  const FrameSize step = n > 3 ? frameSize(values[3]) : FrameSize{};
  if (choice == SPA_CHOICE_Step && step.width && step.height && step != range.max) {
    // A stream matches sizes that are whole multiples of the step, not
    // steps counted up from the smallest size as V4L2 counts them.
    range.step = step;
    range.min = {(range.min.width + step.width - 1) / step.width * step.width,
                 (range.min.height + step.height - 1) / step.height * step.height};
  }
  const FrameSize preferred = frameSize(values[0]);
  if (preferred != frameSize(values[1]) && withinRangeBound(preferred) && range.contains(preferred)) return {preferred};
  const auto sizes = rangeSizes(range);
  if (sizes.empty()) return {};
  return {sizes.front()};
}

// The sizes a property offers: a fixed size, every size of an enumeration,
// or the one size of a range worth asking for.
std::vector<FrameSize> offeredSizes(const spa_pod* value) {
  std::uint32_t n = 0;
  std::uint32_t choice = 0;
  const spa_pod* v = spa_pod_get_values(value, &n, &choice);
  if (!v || v->type != SPA_TYPE_Rectangle || v->size < sizeof(spa_rectangle) || n == 0) return {};
  const auto* values = static_cast<const spa_rectangle*>(SPA_POD_BODY_CONST(v));
  if ((choice == SPA_CHOICE_Range || choice == SPA_CHOICE_Step) && n > 2) return rangeSize(values, n, choice);
  std::vector<FrameSize> sizes;
  for (const auto& r : offered<spa_rectangle>(value, SPA_TYPE_Rectangle)) sizes.push_back(frameSize(r));
  return sizes;
}

double rate(const spa_fraction& f) {
  return f.denom ? double(f.num) / f.denom : 0.0;
}

}  // namespace

std::uint32_t fourccOf(spa_video_format format) {
  if (format == SPA_VIDEO_FORMAT_ENCODED) return 0;
  for (const auto& [spa, cc] : kFourccs)
    if (spa == format) return cc;
  return 0;
}

std::vector<FormatOption> formatOptions(const spa_pod* param) {
  std::uint32_t mediaType = 0;
  std::uint32_t subtype = 0;
  if (!spa_pod_is_object_type(param, SPA_TYPE_OBJECT_Format) || spa_format_parse(param, &mediaType, &subtype) < 0 ||
      mediaType != SPA_MEDIA_TYPE_video)
    return {};

  std::vector<std::uint32_t> fourccs;
  if (subtype == SPA_MEDIA_SUBTYPE_mjpg) fourccs.push_back(V4L2_PIX_FMT_MJPEG);
  std::vector<FrameSize> sizes;
  std::vector<spa_fraction> rates;
  const auto* object = reinterpret_cast<const spa_pod_object*>(param);
  const spa_pod_prop* prop = nullptr;
  SPA_POD_OBJECT_FOREACH(object, prop) {
    if (prop->key == SPA_FORMAT_VIDEO_format && subtype == SPA_MEDIA_SUBTYPE_raw) {
      for (const auto f : offered<std::uint32_t>(&prop->value, SPA_TYPE_Id))
        if (const auto cc = fourccOf(static_cast<spa_video_format>(f))) fourccs.push_back(cc);
    } else if (prop->key == SPA_FORMAT_VIDEO_size) {
      sizes = offeredSizes(&prop->value);
    } else if (prop->key == SPA_FORMAT_VIDEO_framerate) {
      rates = offered<spa_fraction>(&prop->value, SPA_TYPE_Fraction);
    }
  }
  spa_fraction fastest{0, 1};
  for (const auto& r : rates)
    if (rate(r) > rate(fastest)) fastest = r;

  std::vector<FormatOption> options;
  for (const auto cc : fourccs)
    for (const auto& s : sizes)
      // An interval is the inverse of a rate; 0/0 when the rate is unknown.
      options.push_back({cc, s.width, s.height, fastest.num ? fastest.denom : 0, fastest.num});
  return options;
}

const spa_pod* requestedFormat(spa_pod_builder& builder, const FormatOption& option) {
  const spa_video_format format = spaFormatOf(option.fourcc);
  if (format == SPA_VIDEO_FORMAT_UNKNOWN) return nullptr;
  spa_rectangle size{option.width, option.height};
  spa_fraction preferred{option.intervalNumerator ? option.intervalDenominator : 30,
                         option.intervalNumerator ? option.intervalNumerator : 1};
  spa_fraction slowest{0, 1};
  spa_fraction fastest{1000, 1};
  if (format == SPA_VIDEO_FORMAT_ENCODED)
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_mjpg), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&preferred, &slowest, &fastest)));
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(format),
      SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_CHOICE_RANGE_Fraction(&preferred, &slowest, &fastest)));
}

}  // namespace dovrin::platform::pipewire
