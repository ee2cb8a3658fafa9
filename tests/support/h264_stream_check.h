// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// Checks an H.264 stream against rules of the standard that decoders rely on
// and FFmpeg lets pass: the level's limits, and the numbering of pictures.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dovrin::test {

struct StreamCheck {
  std::uint32_t levelIdc = 0;
  std::optional<std::uint32_t> sliceLimit;  // a picture's, at the stream's level and rate
  std::uint32_t mostSlices = 0;             // in one picture
  std::size_t pictures = 0;
  std::vector<std::string> faults;  // none when every rule holds
};

// What the check found, for a test's failure message.
std::string describe(const StreamCheck& check);

// Checks the pictures (each an access unit in Annex B, in decoding order,
// `fps` a second) of a stream with the SPS and PPS in `parameterSets`:
// - the level's limits (A.3.1, Table A-1): frame size, macroblock rate, and
//   the coded sizes against the NAL HRD's leaky bucket at MaxBR and MaxCPB
//   (cpbBrNalFactor, Table A-2);
// - slices a picture at most MaxMBPS ÷ fps ÷ SliceRate (A.3.3 b, Table A-4)
//   where the stream obeys the Main profile's constraints;
// - slices in rising macroblock order from 0, agreeing on frame_num and
//   idr_pic_id; consecutive IDR pictures with different idr_pic_id, frame_num 0
//   in IDR pictures and counting up from each reference picture, without gaps
//   where the SPS does not allow them (7.4.3);
// - every SPS, PPS and slice header field within the range its semantics
//   allow (7.4.2.1.1, 7.4.2.2, 7.4.3), as the writer's syntax layer reads them.
StreamCheck checkH264Stream(const std::vector<std::uint8_t>& parameterSets,
                            const std::vector<std::vector<std::uint8_t>>& pictures, std::int64_t fps);

// The same of the one video track of an MP4 file, read with libavformat, at the times its samples give.
StreamCheck checkH264File(const std::filesystem::path& file);

}  // namespace dovrin::test
