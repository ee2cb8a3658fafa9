// SPDX-License-Identifier: GPL-2.0-or-later
// Frames of another size are drawn over the whole output before they are appended.
#include "engine_fixture.h"

namespace dovrin::rec::test {
namespace {

using test::PrintTo;

using namespace platform;

constexpr std::int64_t kW = 16, kH = 8;

class Scaling : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    makeRecorder(kW, kH, 30);
    startRecording();  // the writer's pool exists once it has started
  }
};

// Catches pixel work or a pool request on the common path.
TEST_F(Scaling, FrameOfTheOutputSizeIsPassedThrough) {
  const auto frame = image(kW, kH);
  EXPECT_EQ(RecorderPeer::scaled(*rec, frame), frame);
  EXPECT_EQ(writer().poolQueries, 0);
  EXPECT_TRUE(media->simScaler.calls.empty());
}

struct SizeCase {
  const char* name;
  std::int64_t width, height;
};

class ScaledSizes : public Scaling, public ::testing::WithParamInterface<SizeCase> {};

// Catches a frame left at its own size, drawn with kept aspect (bars), or only partly drawn.
TEST_P(ScaledSizes, SourceIsDrawnOverTheWholeOutput) {
  const auto& c = GetParam();
  const auto frame = image(c.width, c.height, 7);
  const auto drawn = RecorderPeer::scaled(*rec, frame);
  ASSERT_NE(drawn, frame);
  ASSERT_EQ(drawn->width(), kW);
  ASSERT_EQ(drawn->height(), kH);
  ASSERT_EQ(media->simScaler.calls.size(), 1u);
  const auto& call = media->simScaler.calls[0];
  EXPECT_EQ(call.sourceWidth, c.width);
  EXPECT_EQ(call.sourceHeight, c.height);
  EXPECT_EQ(call.w, kW);
  EXPECT_EQ(call.h, kH);
  // Each axis scaled on its own about the origin: output (x, y) shows the source at (x ÷ sx, y ÷ sy).
  for (std::int64_t y = 0; y < kH; ++y)
    for (std::int64_t x = 0; x < kW; ++x) {
      const std::uint8_t* p = drawn->baseAddress() + y * drawn->bytesPerRow() + x * 4;
      ASSERT_EQ(p[0], x * c.width / kW) << "x " << x << " y " << y;
      ASSERT_EQ(p[1], y * c.height / kH) << "x " << x << " y " << y;
      ASSERT_EQ(p[2], 7);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ScaledSizes,
                         ::testing::Values(SizeCase{"TwiceAsLarge", 2 * kW, 2 * kH},
                                           SizeCase{"OneAndAHalfTimesAsWide", kW * 3 / 2, kH},
                                           SizeCase{"SameWidthOtherHeight", kW, kH / 2},
                                           SizeCase{"SameHeightOtherWidth", kW / 2, kH},
                                           SizeCase{"Smaller", kW / 2, kH / 2}),
                         CaseName{});

// Catches a pool asked for only once (never found) or asked for again once held.
TEST_F(Scaling, PoolAbsentAtFirstIsAskedForAgainThenKept) {
  writer().poolAbsentQueries = 1;
  const auto frame = image(2 * kW, 2 * kH);
  EXPECT_EQ(RecorderPeer::scaled(*rec, frame), frame) << "appended at its own size while there is no pool";
  EXPECT_FALSE(RecorderPeer::snapshot(*rec).hasPool);
  EXPECT_EQ(RecorderPeer::scaled(*rec, frame)->width(), kW);
  EXPECT_EQ(RecorderPeer::scaled(*rec, frame)->width(), kW);
  EXPECT_EQ(writer().poolQueries, 2);
  EXPECT_TRUE(RecorderPeer::snapshot(*rec).hasPool);
}

// Catches a pool failure that loses the frame or gives up on the pool.
TEST_F(Scaling, PoolWithoutABufferPassesTheFrameThisOnce) {
  writer().pool->failuresLeft = 1;
  const auto frame = image(2 * kW, 2 * kH);
  EXPECT_EQ(RecorderPeer::scaled(*rec, frame), frame);
  EXPECT_EQ(RecorderPeer::scaled(*rec, frame)->width(), kW);
  EXPECT_EQ(writer().poolQueries, 1);
}

// Catches a scaled copy reused between appends, or an appended frame of the wrong size.
TEST_F(Scaling, EveryAppendGetsItsOwnDrawnCopy) {
  deliver(image(2 * kW, 2 * kH));
  CapturedStdout quiet;
  tickAt(0.1);
  ASSERT_EQ(writer().appended.size(), 4u);
  EXPECT_EQ(media->simScaler.calls.size(), 4u);
  for (std::size_t i = 0; i < writer().appended.size(); ++i) {
    const auto& b = writer().appended[i].buffer;
    EXPECT_EQ(b->width(), kW);
    EXPECT_EQ(b->height(), kH);
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(b, writer().appended[j].buffer);
  }
}

}  // namespace
}  // namespace dovrin::rec::test
