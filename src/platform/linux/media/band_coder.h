#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/linux/media/av_handles.h"
#include "platform/linux/media/h264_bitstream.h"
#include "platform/linux/media/macroblocks.h"
#include "platform/linux/media/media.h"
#include "platform/linux/media/x264_handles.h"

namespace dovrin::platform::media {

// Slices in Annex B one after another, and where each ends.
struct CodedSlices {
  std::vector<std::uint8_t> annexB;
  std::vector<std::size_t> ends;
};

// Pictures whose changes stay inside a band of macroblock rows (a video in a
// window), coded by an x264 of the band's height with the stream's settings:
// x264 passes over every macroblock it is given, so a band costs it a
// fraction of the whole picture. Its slices are restated as slices of the
// full picture, which copies every row outside the band.
// Past the band's edges x264 predicts from its own padding, where a decoder
// sees the picture's rows: a picture whose motion reads past them is refused.
// A margin of still rows on each side keeps that rare. x264's motion range
// keeps rows further in from reaching past the edges, and slices of a few
// rows let only the slices at the edges be read back.
// Not thread-safe; the track drives it from its encoding thread.
class BandCoder {
 public:
  // Rows kept still on each side of the changes, where the band does not end at the picture's edge.
  static constexpr int kMargin = 3;

  // A coder for the macroblock rows [first, end) and the margins around
  // them; none when x264 cannot make slices the stream's parameter sets carry.
  static std::unique_ptr<BandCoder> open(const VideoSettings& settings, const EncoderTuning& tuning,
                                         const SkipLayout& stream, int first, int end);
  ~BandCoder();
  BandCoder(const BandCoder&) = delete;
  BandCoder& operator=(const BandCoder&) = delete;

  int firstRow() const { return firstRow_; }
  int endRow() const { return endRow_; }
  std::uint32_t firstMacroblock() const { return static_cast<std::uint32_t>(firstRow_ * columns_); }
  std::uint32_t macroblocks() const { return static_cast<std::uint32_t>((endRow_ - firstRow_) * columns_); }
  // Whether every macroblock `changed` sets lies in the band inside its margins.
  bool holds(const MacroblockMap& changed) const;

  // The band of `frame` as a key picture: IDR slices with `idrPicId`, for
  // the stream's other rows to go around. None when x264 fails.
  std::optional<std::vector<std::uint8_t>> codeKey(const AVFrame& frame, std::uint32_t idrPicId);
  // The band of `frame` as P slices of frame_num 0, the macroblocks that
  // `changed` does not set marked unchanged (all may change without it). None
  // when x264 fails, makes a key picture of its own, or predicts from past the band.
  std::optional<CodedSlices> codeInter(const AVFrame& frame, const MacroblockMap* changed);
  // x264's own decoding of the band's last picture, which its next is
  // predicted from: luma, then Cb and Cr interleaved. Valid until the next call.
  const x264_image_t& lastDecoded() const { return decoded_.img; }

 private:
  BandCoder(int columns, int pictureRows, int firstRow, int endRow, int height, const SkipLayout& stream,
            const SkipLayout& band);
  const x264_nal_t* encode(const AVFrame& frame, const std::uint8_t* hints, bool key, int& count);
  // Whether the slice of the band's macroblocks [first, end) predicts from the band alone.
  bool readsOnlyTheBand(std::span<const std::uint8_t> slice, std::uint32_t first, std::uint32_t end) const;

  const int columns_, pictureRows_, firstRow_, endRow_;
  const int height_;  // of the band's picture, in pixels
  const SkipLayout stream_, band_;
  X264Ptr encoder_;
  std::int64_t pts_ = 0;
  x264_picture_t decoded_{};
  std::vector<std::uint8_t> hints_;  // for the whole picture: the band's start where its first row does
};

}  // namespace dovrin::platform::media
