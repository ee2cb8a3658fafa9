#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/error.h"
#include "platform/linux/media/av_handles.h"
#include "platform/linux/media/h264_bitstream.h"
#include "platform/linux/media/macroblocks.h"
#include "platform/linux/media/media.h"
#include "platform/linux/media/x264_handles.h"

namespace dovrin::platform::media {

// Key pictures of a mostly still screen, coded one macroblock row at a time
// by an x264 of one row's height, each row's slice kept until that row
// changes: such a key picture costs only the rows that changed since the
// last, where x264 would code the whole picture again.
// Not thread-safe; the track drives it from its encoding thread.
class KeyRows {
 public:
  // The idr_pic_id of its key pictures; x264's own use 0 and 1, so one of
  // each kind next to each other still tells them apart.
  static constexpr std::uint32_t kIdrPicId = 2;

  // None when that encoder cannot make slices `stream`'s parameter sets carry.
  static std::unique_ptr<KeyRows> open(const VideoSettings& settings, const EncoderTuning& tuning,
                                       const SkipLayout& stream);
  ~KeyRows();
  KeyRows(const KeyRows&) = delete;
  KeyRows& operator=(const KeyRows&) = delete;

  // The rows `changed` touches, or every row, must be coded again.
  void changed(const MacroblockMap& map);
  void changedEverywhere();

  // Appends the slices of a key picture of `frame`: rows kept as they are,
  // the others coded now at quantiser `qp`.
  std::optional<Error> appendKeyPicture(const AVFrame& frame, int qp, std::vector<std::uint8_t>& out);
  int rows() const { return static_cast<int>(slices_.size()); }

 private:
  KeyRows(const VideoSettings& settings, const SkipLayout& stream, const SkipLayout& rows);
  std::optional<Error> codeRow(const AVFrame& frame, int row, int qp);

  const int width_, height_;
  const SkipLayout stream_;  // the file's parameter sets
  const SkipLayout rows_;    // the row encoder's
  X264Ptr encoder_;
  std::int64_t pts_ = 0;
  // Each row's slice, ready to join a key picture; empty when the row must be coded again.
  std::vector<std::vector<std::uint8_t>> slices_;
  // The last row, padded to a whole macroblock row by repeating its last lines.
  std::vector<std::uint8_t> padded_;
};

}  // namespace dovrin::platform::media
