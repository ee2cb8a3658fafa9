// SPDX-License-Identifier: GPL-2.0-or-later
// Construction fixes the whole format of the output file.
#include <fstream>

#include "engine_fixture.h"

namespace dovrin::rec::test {
namespace {

using test::PrintTo;

using namespace platform;

struct FormatCase {
  const char* name;
  std::int64_t w, h, fps;
  std::int64_t bitRate;
  std::int64_t keyFrameInterval;
};

class WriterFormat : public EngineTest, public ::testing::WithParamInterface<FormatCase> {};

// Catches a wrong bit-rate rule (rounding, missing floor) or a wrong setting handed to the writer.
TEST_P(WriterFormat, SettingsFollowSizeAndRate) {
  const auto& c = GetParam();
  makeRecorder(c.w, c.h, c.fps);
  const auto& s = writer().settings.value();
  EXPECT_EQ(s.width, c.w);
  EXPECT_EQ(s.height, c.h);
  EXPECT_EQ(s.averageBitRate, c.bitRate);
  EXPECT_EQ(s.profileLevel, VideoProfile::h264BaselineAutoLevel);
  EXPECT_EQ(s.expectedSourceFrameRate, c.fps);
  EXPECT_EQ(s.maxKeyFrameInterval, c.keyFrameInterval);
  EXPECT_FALSE(s.allowFrameReordering);
  const auto& a = writer().attributes.value();
  EXPECT_EQ(a.pixelFormat, 0x42475241u);
  EXPECT_EQ(a.width, c.w);
  EXPECT_EQ(a.height, c.h);
  EXPECT_TRUE(writer().inputAdded);
  EXPECT_TRUE(writer().realTime);
  EXPECT_FALSE(writer().started) << "the writer starts only once capture has";
  EXPECT_EQ(writer().path, out);
}

INSTANTIATE_TEST_SUITE_P(Cases, WriterFormat,
                         ::testing::Values(FormatCase{"FullHd30", 1920, 1080, 30, 7464960, 60},
                                           FormatCase{"FullHd60", 1920, 1080, 60, 14929920, 120},
                                           FormatCase{"Hd30", 1280, 720, 30, 3317760, 60},
                                           FormatCase{"Small30UsesFloor", 640, 360, 30, 1500000, 60},
                                           FormatCase{"OneFps", 1280, 720, 1, 1500000, 2},
                                           // 0.12 × 12500008 = 1500000.96: truncated, then at the floor
                                           FormatCase{"JustAboveFloorTruncates", 12500008, 1, 1, 1500000, 2},
                                           FormatCase{"FirstAboveFloor", 12500009, 1, 1, 1500001, 2},
                                           // w × h × fps beyond 64 bits: the largest rate, not an overflow
                                           FormatCase{"PixelRateBeyondInt64", 1000000000000000, 1000000000000000, 30,
                                                      1106804644422573056, 60}),
                         CaseName{});

// Catches a recorder that starts in some other state than Created.
TEST_F(EngineTest, FreshRecorderHasNothingGoing) {
  makeRecorder(1280, 720, 30);
  EXPECT_EQ(rec->fps, 30);
  EXPECT_EQ(rec->w, 1280);
  EXPECT_EQ(rec->h, 720);
  EXPECT_EQ(rec->q->label(), "dovrin-rec.frames");
  EXPECT_EQ(rec->wq->label(), "dovrin-rec.write");
  const auto s = RecorderPeer::snapshot(*rec);
  EXPECT_FALSE(s.hasLast);
  EXPECT_EQ(s.fresh, 0);
  EXPECT_EQ(s.written, 0);
  EXPECT_FALSE(s.paused);
  EXPECT_EQ(s.pausedTotal, 0);
  EXPECT_FALSE(s.t0);
  EXPECT_FALSE(s.hasStream);
  EXPECT_FALSE(s.hasTimer);
  EXPECT_FALSE(s.finished);
  EXPECT_FALSE(s.hasPool);
}

// Catches an old recording surviving at the output path, and a missing file treated as an error.
TEST_F(EngineTest, OutputPathIsClearedFirst) {
  std::ofstream(out) << "an older recording";
  ASSERT_TRUE(std::filesystem::exists(out));
  makeRecorder();
  EXPECT_FALSE(std::filesystem::exists(out));

  auto again = Recorder::make(spy, media, out, 16, 8, 30);
  EXPECT_TRUE(again.ok());
}

// Catches a writer-creation failure that is swallowed instead of handed to the caller.
TEST_F(EngineTest, WriterCreationErrorGoesToTheCaller) {
  media->creationError = Error{"cannot open /x/y.mp4: Permission denied"};
  auto made = Recorder::make(spy, media, out, 16, 8, 30);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().description, "cannot open /x/y.mp4: Permission denied");
}

// Catches a timer period off the half-frame rule or below the 4 ms floor.
TEST(TimerInterval, HalfTheFrameIntervalNeverBelowFourMs) {
  const std::pair<std::int64_t, int> cases[] = {{60, 8},  {50, 10}, {30, 16}, {25, 20},
                                                {24, 20}, {15, 33}, {10, 50}, {1, 500}};
  for (const auto& [fps, ms] : cases) EXPECT_EQ(timerInterval(fps).count(), ms) << "fps " << fps;
  // m = 1000 div fps falls below 8 only past the supported rates; the floor still holds there.
  EXPECT_EQ(timerInterval(200).count(), 4);
}

// Catches a rendering of writer errors other than the one hosts already parse.
TEST(OptionalRendering, DescriptionInOptionalOrNil) {
  EXPECT_EQ(optionalRendering(Error{"disk full"}), "Optional(disk full)");
  EXPECT_EQ(optionalRendering(std::nullopt), "nil");
}

}  // namespace
}  // namespace dovrin::rec::test
