// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "writer/h264/bitstream.h"

namespace dovrin::writer {

// How one macroblock of a slice is predicted.
struct MacroblockMotion {
  bool inter = false;         // from the reference picture, with one vector for the whole macroblock
  std::int32_t x = 0, y = 0;  // that vector, in quarter samples
  // The luma 4 × 4 blocks with coefficients, bit bx + 4 × by: the loop filter is stronger at their edges.
  std::uint16_t codedBlocks = 0;
  bool operator==(const MacroblockMotion&) const = default;
};

// The motion of every macroblock of one slice (a NAL unit without its start
// code) of a CAVLC stream with `layout`, its pictures `mbWidth` macroblocks
// wide, indexed by macroblock address; macroblocks outside the slice are not
// inter. It reads the whole slice, as motion vectors are coded relative to
// their neighbours'. None when the slice is not one x264 makes for Baseline P
// pictures with 16 × 16 inter partitions and one reference: another
// partitioning, several references, list reordering or memory management
// commands, or a slice cut short.
std::optional<std::vector<MacroblockMotion>> readSliceMotion(std::span<const std::uint8_t> nal,
                                                             const SkipLayout& layout, int mbWidth);

// The first and last rows (or columns) of the reference picture that inter
// prediction reads, interpolation taps included, as luma rows (a chroma row
// counts as the two luma rows it lies over); they may lie outside the picture.
struct LinesRead {
  std::int64_t first = 0, last = 0;
  bool operator==(const LinesRead&) const = default;
};
// Over the macroblocks of `motion` (a picture `mbWidth` macroblocks wide);
// none when none is inter.
std::optional<LinesRead> rowsRead(const std::vector<MacroblockMotion>& motion, int mbWidth);
std::optional<LinesRead> columnsRead(const std::vector<MacroblockMotion>& motion, int mbWidth);

}  // namespace dovrin::writer
