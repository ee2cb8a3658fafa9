// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/writer.h"
#include "writer/av_handles.h"
#include "writer/h264/band_coder.h"
#include "writer/h264/bitstream.h"
#include "writer/h264/encoder_tuning.h"
#include "writer/h264/macroblocks.h"
#include "writer/h264/numbering.h"
#include "writer/h264/picture_plan.h"
#include "writer/h264/x264_handles.h"

namespace dovrin::writer {

// The parts that carry out what the planner chose: the whole picture's x264,
// and the writing of the pictures put together here (repeats, raw
// macroblocks, key pictures of rows, bands) with the numbers they are given.
// Each writes its bits through the bitstream layer.

// The stream's x264. It holds back the last picture or two it was given
// until it is given another; closed, it frees its memory, and opens again as
// at first when a picture needs it.
class X264Executor {
 public:
  // What x264 returned for one picture; valid until the next call.
  struct Output {
    const x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t picture{};
  };
  // What the first x264 made of the stream.
  struct Opened {
    X264Headers headers;
    int referenceFrames = 0;
    std::int64_t keyInterval = 0;
  };

  X264Executor(const platform::VideoSettings& settings, EncoderTuning tuning);
  // Opens the first x264; the error says why the settings were refused.
  platform::Result<Opened> openFirst();

  bool isOpen() const { return encoder_ != nullptr; }
  bool holding() const { return encoder_ && x264_encoder_delayed_frames(encoder_.get()) > 0; }
  // Gives x264 a picture: a key picture when `key`; `changed` is the new
  // picture's map, for the hints that need it. `out.count` is 0 while x264 holds it back.
  std::optional<std::string> encode(const AVFrame& frame, bool key, X264Hints hints, const MacroblockMap* changed,
                                    Output& out);
  // One of the pictures it holds back.
  std::optional<std::string> drainOne(Output& out);
  // Once drained: closes it.
  void close();
  // The picture at pts `codedPts` came back: the hints of those up to it are free again.
  void returned(std::int64_t codedPts);
  // Trades quality for speed while the encoder cannot keep up, and back.
  std::optional<std::string> setFast(bool fast);

 private:
  std::optional<std::string> reopen();
  // The map for a new picture with `changed`, or for the refinement of the one before; null for none.
  const std::uint8_t* hintsFor(std::int64_t pts, bool refinement, const MacroblockMap* changed);

  const platform::VideoSettings settings_;
  const EncoderTuning tuning_;
  bool fast_ = false;
  std::vector<std::uint8_t> parameterSets_;  // which an x264 opened again must make alike
  // Every macroblock marked unchanged: the map handed with a repeated picture.
  // Read by x264's threads while frames are in flight, so it outlives the encoder.
  std::vector<std::uint8_t> unchanged_;
  // The maps of pictures x264 has not returned yet, oldest first. x264 reads
  // (and may write) a picture's map until it returns that picture, so each
  // picture has its own, kept here rather than freed by x264 (no
  // mb_info_free): an encoder closed with pictures in flight frees none.
  // Declared before the encoder, so that they outlive it.
  struct Hints {
    std::int64_t pts;
    std::vector<std::uint8_t> map;
  };
  std::deque<Hints> hints_;
  std::vector<std::vector<std::uint8_t>> spareHints_;
  // The macroblocks the last new picture changed, coded coarsely, so its
  // refinement redoes them (and their neighbours, which deblocking touched)
  // alone; none when that picture may have changed everywhere.
  std::optional<MacroblockMap> lastChanged_;
  X264Ptr encoder_;
};

// The NAL units of one picture of x264's, for numbering and rewriting.
struct X264Picture {
  bool idr = false;
  bool reference = false;
  std::optional<std::uint32_t> idrPicId;  // as x264 coded it
  std::optional<int> keyQp;               // an IDR picture's quantiser, from its first slice
};
// What `out`'s NAL units say of the picture; its slice headers are read with `sps` and `layout` when given.
X264Picture describeX264Picture(const X264Executor::Output& out, const SkipLayout* layout);

// Appends x264's picture `coded` to `payload` with the numbers it is given: its
// slices rewritten where their frame_num or idr_pic_id differ (`layout`:
// the stream's, none to leave them as they are). False when a slice cannot be.
bool appendX264Picture(const X264Executor::Output& out, const X264Picture& coded, const SkipLayout* layout,
                       const PictureNumbering::Numbers& numbers, std::vector<std::uint8_t>& payload);

// The macroblocks `changed` sets, as raw samples of `frame` (a picture of
// `width` × `height`): their addresses and samples, in raster order.
void takeRawMacroblocks(const AVFrame& frame, int width, int height, const MacroblockMap& changed,
                        std::vector<std::uint32_t>& addresses, std::vector<std::uint8_t>& samples);

// Appends the slices of a key picture of rows with idr_pic_id `idrPicId`
// (they were coded with PictureNumbering::kRowKeyIdrPicId). False when a slice cannot be rewritten.
bool appendRowKey(std::span<const std::uint8_t> slices, const SkipLayout& layout, std::uint32_t idrPicId,
                  std::vector<std::uint8_t>& payload);

// Appends a picture of the band's slices with frame_num `frameNum`, every
// macroblock around them skipped. False when a slice cannot be renumbered.
bool appendBandPicture(const CodedSlices& band, const SkipLayout& layout, std::uint32_t frameNum,
                       std::vector<std::uint8_t>& payload);

// How many slices a picture of the band's `slices` has, with those of the macroblocks it skips around them.
std::uint32_t slicesOfBandPicture(const std::vector<CodedSlices::Slice>& slices, std::uint32_t macroblocks);

}  // namespace dovrin::writer
