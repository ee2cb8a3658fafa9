// SPDX-License-Identifier: GPL-2.0-or-later
// What a camera node's EnumFormat objects offer, read the way cameras state
// it: fixed values, ranges and enumerations.

#include "platform/linux/pipewire/spa_formats.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <spa/param/video/format-utils.h>

#include <functional>
#include <string>
#include <vector>

#include "support/case_name.h"

namespace dovrin::platform::pipewire {
namespace {

using camera_frames::FormatOption;
using test::PrintTo;

struct OfferCase {
  const char* name;
  std::function<const spa_pod*(spa_pod_builder&)> build;
  std::vector<FormatOption> expected;
};

bool same(const FormatOption& a, const FormatOption& b) {
  return a.fourcc == b.fourcc && a.width == b.width && a.height == b.height && a.fps() == b.fps();
}

class Offers : public ::testing::TestWithParam<OfferCase> {};

// Catches a choice read as its default only, a range taken at its top (or
// at a default that only repeats its smallest size), a size off the range's
// steps, the slowest rate taken for the fastest, or a format we cannot
// convert passed on.
TEST_P(Offers, BecomeFormatOptions) {
  std::uint8_t storage[2048];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const auto got = formatOptions(GetParam().build(b));
  const auto& want = GetParam().expected;
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_TRUE(same(got[i], want[i])) << i << ": " << got[i].width << "x" << got[i].height << " at " << got[i].fps();
}

spa_rectangle r(std::uint32_t w, std::uint32_t h) {
  return {w, h};
}
spa_fraction f(std::uint32_t n, std::uint32_t d) {
  return {n, d};
}

const spa_pod* fixedBgrx(spa_pod_builder& b) {
  auto size = r(640, 480);
  auto rate = f(30, 1);
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_Fraction(&rate)));
}

const spa_pod* enumerations(spa_pod_builder& b) {
  auto small = r(640, 480);
  auto large = r(1280, 720);
  auto fast = f(30, 1);
  auto slow = f(15, 1);
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(4, SPA_VIDEO_FORMAT_YUY2, SPA_VIDEO_FORMAT_YUY2, SPA_VIDEO_FORMAT_GRAY8,
                             SPA_VIDEO_FORMAT_NV12),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_ENUM_Rectangle(3, &small, &small, &large), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_CHOICE_ENUM_Fraction(3, &slow, &slow, &fast)));
}

const spa_pod* ranges(spa_pod_builder& b) {
  auto def = r(640, 480);
  auto min = r(16, 16);
  auto max = r(1920, 1080);
  auto rate = f(30, 1);
  auto slowest = f(0, 1);
  auto fastest = f(60, 1);
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_Id(SPA_VIDEO_FORMAT_I420), SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&def, &min, &max),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &slowest, &fastest)));
}

// A YUY2 object at 30 frames a second whose size is a choice of `type`
// over `values` (default first, as SPA writes every choice).
const spa_pod* yuy2Sizes(spa_pod_builder& b, spa_choice_type type, std::vector<spa_rectangle> values) {
  spa_pod_frame object;
  spa_pod_frame choice;
  spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                      SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_YUY2), 0);
  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_size, 0);
  spa_pod_builder_push_choice(&b, &choice, type, 0);
  for (const auto& v : values) spa_pod_builder_rectangle(&b, v.width, v.height);
  spa_pod_builder_pop(&b, &choice);
  auto rate = f(30, 1);
  spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate), 0);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

// A virtual camera's range that names a default of its own.
const spa_pod* rangeWithDefault(spa_pod_builder& b) {
  return yuy2Sizes(b, SPA_CHOICE_Range, {r(1280, 720), r(16, 16), r(4096, 4096)});
}

// PipeWire's V4L2 source on a driver with a continuous range: the default
// is the smallest size.
const spa_pod* v4l2SourceRange(spa_pod_builder& b) {
  return yuy2Sizes(b, SPA_CHOICE_Range, {r(16, 16), r(16, 16), r(4096, 4096)});
}

// The same source on a stepwise driver writes the largest size as the step.
const spa_pod* v4l2SourceSteps(spa_pod_builder& b) {
  return yuy2Sizes(b, SPA_CHOICE_Step, {r(16, 16), r(16, 16), r(4096, 2160), r(4096, 2160)});
}

// PipeWire's libcamera source: the smallest size as default, the real step;
// 1920 × 1080 is off steps of 16, 1600 × 1200 would crop a 16:9 sensor.
const spa_pod* libcameraSteps(spa_pod_builder& b) {
  return yuy2Sizes(b, SPA_CHOICE_Step, {r(64, 64), r(64, 64), r(4608, 2592), r(16, 16)});
}

// Steps no common size lies on.
const spa_pod* oddSteps(spa_pod_builder& b) {
  return yuy2Sizes(b, SPA_CHOICE_Step, {r(48, 48), r(48, 48), r(4096, 2304), r(48, 48)});
}

// A stream matches whole multiples of the step, not steps counted up from
// the smallest size: 1920 × 1080 is 20 × 20 plus no whole number of steps.
const spa_pod* stepsCountedFromZero(spa_pod_builder& b) {
  return yuy2Sizes(b, SPA_CHOICE_Step, {r(20, 20), r(20, 20), r(4000, 4000), r(40, 40)});
}

const spa_pod* defaultBeyondTheBound(spa_pod_builder& b) {
  return yuy2Sizes(b, SPA_CHOICE_Range, {r(3840, 2160), r(16, 16), r(4096, 4096)});
}

const spa_pod* mjpegWithoutRate(spa_pod_builder& b) {
  auto size = r(1280, 720);
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_mjpg), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size)));
}

const spa_pod* audio(spa_pod_builder& b) {
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_audio),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw)));
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, Offers,
    ::testing::Values(
        OfferCase{"Fixed", fixedBgrx, {{V4L2_PIX_FMT_XBGR32, 640, 480, 1, 30}}},
        OfferCase{"Enumerations",
                  enumerations,
                  {{V4L2_PIX_FMT_YUYV, 640, 480, 1, 30},
                   {V4L2_PIX_FMT_YUYV, 1280, 720, 1, 30},
                   {V4L2_PIX_FMT_NV12, 640, 480, 1, 30},
                   {V4L2_PIX_FMT_NV12, 1280, 720, 1, 30}}},
        OfferCase{"RangesAtTheirDefaultAndFastest", ranges, {{V4L2_PIX_FMT_YUV420, 640, 480, 1, 60}}},
        OfferCase{"RangeWithDefault", rangeWithDefault, {{V4L2_PIX_FMT_YUYV, 1280, 720, 1, 30}}},
        OfferCase{"V4L2SourceRange", v4l2SourceRange, {{V4L2_PIX_FMT_YUYV, 1920, 1080, 1, 30}}},
        OfferCase{"V4L2SourceSteps", v4l2SourceSteps, {{V4L2_PIX_FMT_YUYV, 1920, 1080, 1, 30}}},
        OfferCase{"LibcameraStepsKeepTheSensorsAspect", libcameraSteps, {{V4L2_PIX_FMT_YUYV, 1280, 720, 1, 30}}},
        OfferCase{"OddStepsKeepTheTopsAspect", oddSteps, {{V4L2_PIX_FMT_YUYV, 1920, 1056, 1, 30}}},
        OfferCase{"StepsCountedFromZero", stepsCountedFromZero, {{V4L2_PIX_FMT_YUYV, 1920, 1080, 1, 30}}},
        OfferCase{"DefaultBeyondTheBound", defaultBeyondTheBound, {{V4L2_PIX_FMT_YUYV, 1920, 1080, 1, 30}}},
        OfferCase{"MjpegWithUnknownRate", mjpegWithoutRate, {{V4L2_PIX_FMT_MJPEG, 1280, 720, 0, 0}}},
        OfferCase{"AudioIsNoCamera", audio, {}}),
    [](const auto& c) { return std::string(c.param.name); });

// Catches a request the camera's own offer would not read back as the
// chosen format and size.
TEST(RequestedFormat, ReadsBackAsTheChosenOption) {
  for (const FormatOption chosen :
       {FormatOption{V4L2_PIX_FMT_NV12, 1280, 720, 1, 30}, FormatOption{V4L2_PIX_FMT_MJPEG, 640, 480, 1, 25},
        FormatOption{V4L2_PIX_FMT_RGBX32, 320, 240, 0, 0}}) {
    std::uint8_t storage[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const auto back = formatOptions(requestedFormat(b, chosen));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].fourcc, chosen.fourcc);
    EXPECT_EQ(back[0].width, chosen.width);
    EXPECT_EQ(back[0].height, chosen.height);
  }
}

}  // namespace
}  // namespace dovrin::platform::pipewire
