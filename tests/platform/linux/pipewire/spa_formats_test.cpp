// What a camera node's EnumFormat objects offer, read the way cameras state
// it: fixed values, ranges and enumerations.

#include "platform/linux/pipewire/spa_formats.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <spa/param/video/format-utils.h>

#include <functional>
#include <string>
#include <vector>

namespace dovrin::platform::pipewire {
namespace {

using camera_frames::FormatOption;

struct OfferCase {
  const char* name;
  std::function<const spa_pod*(spa_pod_builder&)> build;
  std::vector<FormatOption> expected;
};

bool same(const FormatOption& a, const FormatOption& b) {
  return a.fourcc == b.fourcc && a.width == b.width && a.height == b.height && a.fps() == b.fps();
}

class Offers : public ::testing::TestWithParam<OfferCase> {};

// Catches a choice read as its default only, a range not taken at its
// largest, the slowest rate taken for the fastest, or a format we cannot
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
    ::testing::Values(OfferCase{"Fixed", fixedBgrx, {{V4L2_PIX_FMT_XBGR32, 640, 480, 1, 30}}},
                      OfferCase{"Enumerations",
                                enumerations,
                                {{V4L2_PIX_FMT_YUYV, 640, 480, 1, 30},
                                 {V4L2_PIX_FMT_YUYV, 1280, 720, 1, 30},
                                 {V4L2_PIX_FMT_NV12, 640, 480, 1, 30},
                                 {V4L2_PIX_FMT_NV12, 1280, 720, 1, 30}}},
                      OfferCase{"RangesAtTheirLargest", ranges, {{V4L2_PIX_FMT_YUV420, 1920, 1080, 1, 60}}},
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
