// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/error.h"
#include "platform/writer.h"
#include "writer/av_handles.h"
#include "writer/h264/bitstream.h"
#include "writer/h264/encoder_tuning.h"
#include "writer/h264/macroblocks.h"
#include "writer/h264/x264_handles.h"

namespace dovrin::writer {

// Key pictures of a mostly still screen, coded one macroblock row at a time
// by an x264 of one row's height, each row's slice kept until that row
// changes: such a key picture costs only the rows that changed since the
// last, where x264 would code the whole picture again. Where a slice for
// each row would pass the level's slice limit, a slice holds a group of
// rows, coded by an x264 of that height.
// Not thread-safe; the track drives it from its encoding thread.
class KeyRows {
 public:
  // Slices of at most `maxSlices` a picture (none: one a row). None when
  // that encoder cannot make slices `stream`'s parameter sets carry.
  static std::unique_ptr<KeyRows> open(const platform::VideoSettings& settings, const EncoderTuning& tuning,
                                       const SkipLayout& stream, std::optional<std::uint32_t> maxSlices);
  ~KeyRows();
  KeyRows(const KeyRows&) = delete;
  KeyRows& operator=(const KeyRows&) = delete;

  // The rows `changed` touches, or every row, must be coded again.
  void changed(const MacroblockMap& map);
  void changedEverywhere();

  // Appends the slices of a key picture of `frame`: groups of rows kept as
  // they are, the others coded now at quantiser `qp`.
  std::optional<platform::Error> appendKeyPicture(const AVFrame& frame, int qp, std::vector<std::uint8_t>& out);
  // How many slices its key pictures have, and how many rows each holds (the last may hold fewer).
  int slices() const { return static_cast<int>(slices_.size()); }
  int rowsPerSlice() const { return rowsPerSlice_; }

 private:
  // An x264 of a group's height, and the layout of its parameter sets.
  struct GroupEncoder {
    X264Ptr encoder;
    SkipLayout layout;
  };
  static std::optional<GroupEncoder> openGroupEncoder(const platform::VideoSettings& settings,
                                                      const EncoderTuning& tuning, const SkipLayout& stream, int rows);
  KeyRows(const platform::VideoSettings& settings, const SkipLayout& stream, int rowsPerSlice);
  std::optional<platform::Error> codeGroup(const AVFrame& frame, int group, int qp);

  const int width_, height_;
  const int rowsPerSlice_;
  const SkipLayout stream_;  // the file's parameter sets
  GroupEncoder whole_;       // of rowsPerSlice_ rows
  // Of the last group's rows, where the picture's rows do not make whole groups.
  std::optional<GroupEncoder> last_;
  std::int64_t pts_ = 0;
  // Each group's slice, ready to join a key picture; empty when the group must be coded again.
  std::vector<std::vector<std::uint8_t>> slices_;
  // The last group, padded to whole macroblock rows by repeating its last lines.
  std::vector<std::uint8_t> padded_;
};

}  // namespace dovrin::writer
