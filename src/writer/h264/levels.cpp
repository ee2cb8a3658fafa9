// SPDX-License-Identifier: GPL-2.0-or-later
#include "writer/h264/levels.h"

#include <algorithm>
#include <array>

namespace dovrin::writer {
namespace {

constexpr std::uint32_t kProfileBaseline = 66, kProfileMain = 77, kProfileExtended = 88;

struct Level {
  std::uint32_t idc;
  LevelLimits limits;
};

// Table A-1 (MaxMBPS, MaxFS, MaxBR, MaxCPB) with Table A-4's SliceRate.
constexpr std::array<Level, 20> kLevels{{
    {10, {1485, 99, 64, 175, 0}},
    {11, {3000, 396, 192, 500, 0}},
    {12, {6000, 396, 384, 1000, 0}},
    {13, {11880, 396, 768, 2000, 0}},
    {20, {11880, 396, 2000, 2000, 0}},
    {21, {19800, 792, 4000, 4000, 0}},
    {22, {20250, 1620, 4000, 4000, 0}},
    {30, {40500, 1620, 10000, 10000, 22}},
    {31, {108000, 3600, 14000, 14000, 60}},
    {32, {216000, 5120, 20000, 20000, 60}},
    {40, {245760, 8192, 20000, 25000, 60}},
    {41, {245760, 8192, 50000, 62500, 24}},
    {42, {522240, 8704, 50000, 62500, 24}},
    {50, {589824, 22080, 135000, 135000, 24}},
    {51, {983040, 36864, 240000, 240000, 24}},
    {52, {2073600, 36864, 240000, 240000, 24}},
    {60, {4177920, 139264, 240000, 240000, 24}},
    {61, {8355840, 139264, 480000, 480000, 24}},
    {62, {16711680, 139264, 800000, 800000, 24}},
    // Level 1b, which A.3.1 numbers 9 in the profiles that have no constraint_set3 form of it.
    {9, {1485, 99, 128, 350, 0}},
}};

bool hasLevel1bAs11(std::uint32_t profile) {
  return profile == kProfileBaseline || profile == kProfileMain || profile == kProfileExtended;
}

}  // namespace

std::optional<LevelLimits> levelLimits(const h264::Sps& sps) {
  std::uint32_t idc = sps.levelIdc;
  if (idc == 11 && sps.constraintSet3 && hasLevel1bAs11(sps.profileIdc)) idc = 9;
  const auto it = std::find_if(kLevels.begin(), kLevels.end(), [idc](const Level& l) { return l.idc == idc; });
  if (it == kLevels.end()) return std::nullopt;
  return it->limits;
}

std::optional<std::uint32_t> maxSlicesPerPicture(const h264::Sps& sps, std::int64_t fps) {
  // Baseline and Extended streams that do not say they obey the Main profile's constraints have no slice rate.
  const bool mainConstraints = sps.constraintSet1 || !hasLevel1bAs11(sps.profileIdc) || sps.profileIdc == kProfileMain;
  const auto limits = levelLimits(sps);
  if (!mainConstraints || !limits || limits->sliceRate == 0 || fps <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(std::max<std::int64_t>(limits->maxMbps / (fps * limits->sliceRate), 1));
}

}  // namespace dovrin::writer
