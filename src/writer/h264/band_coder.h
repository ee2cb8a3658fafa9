// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/writer.h"
#include "writer/av_handles.h"
#include "writer/h264/bitstream.h"
#include "writer/h264/encoder_tuning.h"
#include "writer/h264/macroblocks.h"
#include "writer/h264/x264_handles.h"

namespace dovrin::writer {

// Slices in Annex B one after another: where each ends, and the macroblocks it covers.
struct CodedSlices {
  struct Slice {
    std::size_t end = 0;
    std::uint32_t firstMb = 0, count = 0;
  };
  std::vector<std::uint8_t> annexB;
  std::vector<Slice> slices;
};

// Pictures whose changes stay inside a rectangle of macroblocks (a video in
// a window), coded by an x264 of the rectangle's size with the stream's
// settings: x264 passes over every macroblock it is given, so a band costs it
// a fraction of the whole picture. Its slices are restated as slices of P
// pictures of the full stream, which copy every macroblock outside the band.
// - Past the band's edges x264 predicts from its own padding, where a decoder
//   sees the picture around it: a picture whose motion reads past them is
//   refused. A margin of still macroblocks on each side keeps that rare, and
//   x264's motion range keeps rows further in from reaching past the top and
//   bottom, so a band of whole rows is read back only at those edges.
// - A band narrower than the picture needs a slice for each of its rows, and
//   one between each two for the macroblocks it skips (where that passes the
//   level's slice limit, the band takes whole rows instead). The loop filter
//   then runs over the left edge of every slice but the first (it must run
//   over their top edges, where x264 did), so a picture whose filter would
//   change anything there is refused; intra pictures, which it always would,
//   are coded without the filter.
// - Its first picture, and the first after refresh(), are intra.
// Not thread-safe; the track drives it from its encoding thread.
class BandCoder {
 public:
  // Macroblocks kept still on each side of the changes, where the band does not end at the picture's edge.
  static constexpr int kMargin = 3;

  // The band for the macroblocks `changes` of a picture `columns` × `rows`
  // macroblocks: a margin on each side, or whole rows when a picture with a
  // slice for each of its rows would have more than `maxSlices` slices (the
  // level's limit, A.3.3 b). None when even whole rows would.
  static std::optional<MacroblockArea> areaFor(const MacroblockArea& changes, int columns, int rows,
                                               std::optional<std::uint32_t> maxSlices);
  // How many slices a picture of a band over `area` has, those of the
  // macroblocks it skips around the band included.
  static std::uint32_t slicesIn(const MacroblockArea& area, int columns, int rows);

  // A coder for the macroblocks `changes` in `area` (from areaFor); none
  // when x264 cannot make slices the stream's parameter sets carry.
  static std::unique_ptr<BandCoder> open(const platform::VideoSettings& settings, const EncoderTuning& tuning,
                                         const SkipLayout& stream, const MacroblockArea& changes,
                                         const MacroblockArea& area);
  ~BandCoder();
  BandCoder(const BandCoder&) = delete;
  BandCoder& operator=(const BandCoder&) = delete;

  // The macroblocks it codes, margins included.
  const MacroblockArea& area() const { return area_; }
  // Whether every macroblock `changed` sets lies in the band inside its margins.
  bool holds(const MacroblockMap& changed) const;
  // The next picture follows one this coder has not seen (a key picture).
  void refresh() { intraDue_ = true; }

  // The band of `frame` as slices of a P picture with frame_num 0, the
  // macroblocks that `changed` does not set marked unchanged (all may change
  // without it). None when x264 fails or its picture cannot be carried: it
  // predicts from past the band, or the loop filter would cross the band's
  // left edge. Nothing after a refused picture may come from this coder.
  std::optional<CodedSlices> code(const AVFrame& frame, const MacroblockMap* changed);
  // x264's own decoding of the band's last picture, which its next is
  // predicted from: luma, then Cb and Cr interleaved. Valid until the next call.
  const x264_image_t& lastDecoded() const { return decoded_.img; }

 private:
  BandCoder(int pictureColumns, int pictureRows, const MacroblockArea& area, const MacroblockArea& inner, int width,
            int height, const SkipLayout& stream, const SkipLayout& band);
  int columns() const { return area_.endColumn - area_.firstColumn; }
  bool narrow() const { return columns() != pictureColumns_; }
  const x264_nal_t* encode(const AVFrame& frame, const std::uint8_t* hints, bool intra, int& count);
  bool setLoopFilter(bool on);
  // Whether slice `index` of the band's macroblocks [first, end) can go into the stream as it is.
  bool fits(std::span<const std::uint8_t> slice, std::size_t index, std::uint32_t first, std::uint32_t end,
            bool filtered) const;

  const int pictureColumns_, pictureRows_;
  const MacroblockArea area_;
  const MacroblockArea inner_;  // where changes may come, margins away from the band's edges inside the picture
  const int width_, height_;    // of the band's picture, in pixels
  const SkipLayout stream_, band_;
  X264Ptr encoder_;
  std::int64_t pts_ = 0;
  bool intraDue_ = true;
  x264_picture_t decoded_{};
  std::vector<std::uint8_t> pictureHints_, hints_;
  std::vector<float> marginOffsets_;  // of each macroblock of the band
};

}  // namespace dovrin::writer
