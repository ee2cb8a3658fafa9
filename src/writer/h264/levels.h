// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <optional>

#include "writer/h264/syntax.h"

namespace dovrin::writer {

// cpbBrNalFactor of Baseline, Main and Extended (Table A-2): MaxBR and MaxCPB
// count in units of this many bits (a second) when every NAL unit's bytes
// are counted, as a file's are.
inline constexpr std::int64_t kCpbBrNalFactor = 1200;

// What a level allows (Table A-1), with the slice rate of the Main profile's
// level limits (Table A-4).
struct LevelLimits {
  std::int64_t maxMbps = 0;  // macroblocks a second
  std::int64_t maxFs = 0;    // macroblocks in a frame
  std::int64_t maxBr = 0;    // in kCpbBrNalFactor bits a second
  std::int64_t maxCpb = 0;   // in kCpbBrNalFactor bits
  int sliceRate = 0;         // none below level 3
};

// The limits of the level `sps` signals; none for a level_idc the standard does not define.
std::optional<LevelLimits> levelLimits(const h264::Sps& sps);

// The most slices a picture of a stream with `sps` may have at `fps`
// pictures a second: MaxMBPS ÷ fps ÷ SliceRate (A.3.3 b), which holds where
// the stream obeys the Main profile's constraints (a Constrained Baseline
// one does, A.2.1.1). None where nothing limits it.
std::optional<std::uint32_t> maxSlicesPerPicture(const h264::Sps& sps, std::int64_t fps);

}  // namespace dovrin::writer
