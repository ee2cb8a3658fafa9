// SPDX-License-Identifier: GPL-2.0-or-later
// The level limits the writer keeps its pictures to, against figures worked
// out by hand from the standard's tables.
#include "writer/h264/levels.h"

#include <gtest/gtest.h>

#include "support/case_name.h"

namespace dovrin::writer {
namespace {

using test::PrintTo;

struct SliceLimitCase {
  const char* name;
  std::uint32_t profileIdc;
  bool constraintSet1, constraintSet3;
  std::uint32_t levelIdc;
  std::int64_t fps;
  std::optional<std::uint32_t> expected;
};

class SliceLimit : public ::testing::TestWithParam<SliceLimitCase> {};

// Catches a wrong MaxMBPS or SliceRate, a limit applied where the stream does
// not obey the Main profile's constraints, or level 1b taken for 1.1.
TEST_P(SliceLimit, IsMaxMbpsOverFpsOverSliceRate) {
  const auto& c = GetParam();
  h264::Sps sps;
  sps.profileIdc = c.profileIdc;
  sps.constraintSet1 = c.constraintSet1;
  sps.constraintSet3 = c.constraintSet3;
  sps.levelIdc = c.levelIdc;
  EXPECT_EQ(maxSlicesPerPicture(sps, c.fps), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, SliceLimit,
    ::testing::Values(SliceLimitCase{"ConstrainedBaseline31At30", 66, true, false, 31, 30, 60},
                      SliceLimitCase{"ConstrainedBaseline32At60", 66, true, false, 32, 60, 60},
                      SliceLimitCase{"ConstrainedBaseline40At30", 66, true, false, 40, 30, 136},
                      SliceLimitCase{"ConstrainedBaseline42At60", 66, true, false, 42, 60, 362},
                      SliceLimitCase{"Main41At30", 77, false, false, 41, 30, 341},
                      SliceLimitCase{"Main3At25", 77, false, false, 30, 25, 73},
                      SliceLimitCase{"High51At60", 100, false, false, 51, 60, 682},
                      // Baseline that does not obey the Main profile's constraints has no slice rate.
                      SliceLimitCase{"PlainBaseline31", 66, false, false, 31, 30, std::nullopt},
                      SliceLimitCase{"BelowLevel3", 66, true, false, 22, 30, std::nullopt},
                      SliceLimitCase{"Level1b", 66, true, true, 11, 15, std::nullopt},
                      SliceLimitCase{"NoSuchLevel", 66, true, false, 33, 30, std::nullopt}),
    test::CaseName{});

// Catches level 1b (level_idc 11 with constraint_set3 in Baseline and Main,
// 9 elsewhere) read as level 1.1, whose bit rate is half again as high.
TEST(LevelLimits, TellLevel1bFromLevel11) {
  h264::Sps sps;
  sps.profileIdc = 66;
  sps.levelIdc = 11;
  EXPECT_EQ(levelLimits(sps)->maxBr, 192);
  sps.constraintSet3 = true;
  EXPECT_EQ(levelLimits(sps)->maxBr, 128);
  sps.profileIdc = 100;  // High has no constraint_set3 form of 1b: 11 is 1.1
  EXPECT_EQ(levelLimits(sps)->maxBr, 192);
  sps.levelIdc = 9;
  EXPECT_EQ(levelLimits(sps)->maxBr, 128);
}

}  // namespace
}  // namespace dovrin::writer
