// SPDX-License-Identifier: GPL-2.0-or-later
// H264Track driven directly, frame by frame, as the writer's encoding thread drives it.
#include "writer/h264/track.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "media_files.h"
#include "platform/linux/file/file_output.h"
#include "support/h264_stream_check.h"

namespace dovrin::writer {
namespace {

using platform::test::CaseName;
using platform::test::PrintTo;

constexpr int kW = 320, kH = 192, kFps = 30;

platform::VideoSettings settings() {
  platform::VideoSettings s;
  s.width = kW;
  s.height = kH;
  s.averageBitRate = 1'500'000;
  s.expectedSourceFrameRate = kFps;
  s.maxKeyFrameInterval = 2 * kFps;
  return s;
}

// An I420 picture: a gradient, with `rects` painted in a level of their own.
FramePtr picture(const std::vector<platform::PixelRect>& rects, int level, std::int64_t pts) {
  FramePtr f(av_frame_alloc());
  f->format = AV_PIX_FMT_YUV420P;
  f->width = kW;
  f->height = kH;
  EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
  for (int plane = 0; plane < 3; ++plane)
    for (int y = 0; y < planeExtent(kH, plane); ++y)
      for (int x = 0; x < planeExtent(kW, plane); ++x)
        f->data[plane][y * f->linesize[plane] + x] = static_cast<std::uint8_t>(plane == 0 ? 40 + (x + y) / 3 : 128);
  for (const auto& r : rects)
    for (std::int64_t y = r.y; y < r.bottom(); ++y)
      for (std::int64_t x = r.x; x < r.right(); ++x)
        f->data[0][y * f->linesize[0] + x] = static_cast<std::uint8_t>(level + (x * 7 + y * 3) % 23);
  f->pts = pts;
  return f;
}

struct Frame {
  std::vector<platform::PixelRect> rects;  // what differs from the gradient
  int level = 0;
  H264Track::Repeat repeat = H264Track::Repeat::no;
  bool mapped = true;  // the changed macroblocks are known
};

// A still screen, a caret, a behind spell, the whole screen, then a video in a window past a key picture.
std::vector<Frame> script() {
  std::vector<Frame> frames{{}};
  for (int i = 0; i < 40; ++i) frames.push_back({{}, 0, H264Track::Repeat::same});
  for (int i = 0; i < 30; ++i) frames.push_back({{{16 + 8 * i, 64, 4, 16}}, 200});
  for (int i = 0; i < 5; ++i) frames.push_back({frames.back().rects, 200, H264Track::Repeat::behind});
  for (int i = 0; i < 10; ++i) frames.push_back({{{0, 0, kW, kH}}, 30 + 10 * i, H264Track::Repeat::no, i % 2 == 0});
  for (int i = 0; i < 70; ++i) frames.push_back({{{96, 64, 64, 48}}, 60 + (i * 37) % 150});
  for (int i = 0; i < 20; ++i) frames.push_back({frames.back().rects, frames.back().level, H264Track::Repeat::same});
  return frames;
}

struct TrackCase {
  const char* name;
  writer::PictureMode pictures = writer::PictureMode::own;
};

class Track : public ::testing::TestWithParam<TrackCase> {
 protected:
  platform::test::TempDir dir;
};

// Catches the track writing pictures out of order or keeping one back at the
// finish, numbering a picture wrongly where one kind follows another (the
// stream check), and any picture that decodes to other than its frame, in
// either mode.
TEST_P(Track, WritesEveryFrameInOrderAndDecodesToIt) {
  EncoderTuning tuning;
  tuning.pictures = GetParam().pictures;
  const auto path = dir / "track.mp4";
  auto file = platform::file::FileOutput::create(path);
  ASSERT_TRUE(file);
  auto track = H264Track::open(*file.value(), settings(), tuning);
  ASSERT_TRUE(track) << track.error().description;
  const auto frames = script();
  std::vector<FramePtr> shown;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    const Frame& f = frames[k];
    const bool repeat = f.repeat != H264Track::Repeat::no;
    shown.push_back(picture(f.rects, f.level, static_cast<std::int64_t>(k)));
    // What differs from the picture before: its areas and the ones before it, now gradient again.
    std::vector<platform::PixelRect> areas = f.rects;
    if (k > 0) areas.insert(areas.end(), frames[k - 1].rects.begin(), frames[k - 1].rects.end());
    const auto changed = MacroblockMap::touchedBy(areas, kW, kH);
    const bool mapped = f.mapped && k > 0 && !repeat;
    ASSERT_EQ(track.value()->encode(*shown.back(), f.repeat, mapped ? &changed : nullptr), std::nullopt)
        << "frame " << k;
  }
  ASSERT_EQ(track.value()->finish(), std::nullopt);
  ASSERT_EQ(file.value()->close(), std::nullopt);

  const auto check = dovrin::test::checkH264File(path);
  EXPECT_TRUE(check.faults.empty()) << dovrin::test::describe(check);
  EXPECT_EQ(check.pictures, frames.size());
  const auto raw = dir / "decoded.yuv";
  ASSERT_EQ(platform::test::runShell("ffmpeg -v error -i " + platform::test::quoted(path) +
                                     " -f rawvideo -pix_fmt yuv420p " + platform::test::quoted(raw))
                .status,
            0);
  std::ifstream in(raw, std::ios::binary);
  const std::vector<std::uint8_t> decoded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t bytes = kW * kH * 3 / 2;
  ASSERT_EQ(decoded.size(), bytes * frames.size());
  for (std::size_t k = 0; k < frames.size(); ++k)
    for (int row = 0; row < kH / kMacroblock; ++row)
      for (int column = 0; column < kW / kMacroblock; ++column) {
        double sum = 0;
        for (int y = row * kMacroblock; y < (row + 1) * kMacroblock; ++y)
          for (int x = column * kMacroblock; x < (column + 1) * kMacroblock; ++x)
            sum += std::abs(int{decoded[k * bytes + static_cast<std::size_t>(y * kW + x)]} -
                            int{shown[k]->data[0][y * shown[k]->linesize[0] + x]});
        // A stale or misplaced macroblock is tens of levels off.
        ASSERT_LT(sum / (kMacroblock * kMacroblock), 8.0) << "frame " << k << ", macroblock " << column << "," << row;
      }
}

INSTANTIATE_TEST_SUITE_P(Modes, Track, ::testing::ValuesIn(platform::test::inBothModes<TrackCase>({{"OwnPictures"}})),
                         CaseName{});

}  // namespace
}  // namespace dovrin::writer
