// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "writer/h264/syntax.h"

namespace dovrin::writer {

// What writing a picture that repeats the previous one takes from the stream's
// SPS and PPS. Only the plain layout x264 gives a Baseline stream without
// B-frames is taken: CAVLC, picture order from frame_num, one reference frame,
// one slice group, no weighted prediction, progressive frames.
struct SkipLayout {
  int log2MaxFrameNum = 4;
  int ppsId = 0;
  bool deblockingControl = false;  // slices may switch the loop filter off
  std::uint32_t macroblocks = 0;
  int picInitQp = 26;
  int chromaQpOffset = 0;
  std::uint32_t referenceFrames = 1;
  std::uint32_t defaultActiveReferences = 1;  // the PPS's num_ref_idx_l0_default_active
  // What else a slice's data is read with: slices move between two streams only where these agree.
  std::uint32_t picOrderCntType = 2;
  bool frameMbsOnly = true;
  bool cabac = false;  // entropy_coding_mode_flag
  bool weightedPrediction = false;
  std::uint32_t weightedBipredIdc = 0;
  int picInitQs = 26;
  bool constrainedIntra = false;
  bool redundantPicCount = false;
  bool transform8x8 = false;
  int secondChromaQpOffset = 0;
};

// The first SPS of an Annex B stream; none when there is none, or it breaks
// a rule or holds what the syntax layer does not read (scaling matrices).
std::optional<h264::Sps> readSequenceHeader(std::span<const std::uint8_t> annexB);

// A slice NAL unit (without its start code) of the stream with `layout`, read
// up to its slice data (only as far as its header when not `whole`); none
// when it is no slice of that stream or breaks a rule of its header.
std::optional<h264::SliceUnit> readSlice(std::span<const std::uint8_t> nal, const SkipLayout& layout,
                                         bool whole = true);

// The layout of the stream whose Annex B SPS and PPS these are, or none when
// a repeat cannot be written without the encoder.
std::optional<SkipLayout> readSkipLayout(std::span<const std::uint8_t> annexB);
// The same fields of any progressive 4:2:0 stream without slice groups.
std::optional<SkipLayout> readParameterSets(std::span<const std::uint8_t> annexB);

// The samples of one macroblock as an I_PCM macroblock carries them: 16 × 16
// luma, then 8 × 8 Cb and 8 × 8 Cr, row by row.
inline constexpr std::size_t kRawMacroblockBytes = 384;

// Appends an Annex B NAL unit to `out`: a reference P picture of frame
// `frameNum` that is the picture before it with the macroblocks at
// `addresses` (rising, in raster order) replaced by their raw samples, taken
// in turn from `samples`. It decodes to exactly those samples there and
// exactly the picture before everywhere else: no loop filter runs over it.
// With no addresses every macroblock is skipped: a repeat of the picture before.
// False, appending nothing, when `frameNum` or an address is out of range.
[[nodiscard]] bool appendPatchedPicture(const SkipLayout& layout, std::uint32_t frameNum,
                                        std::span<const std::uint32_t> addresses, std::span<const std::uint8_t> samples,
                                        std::vector<std::uint8_t>& out);

// The first_mb_in_slice of a slice NAL unit (without its start code) of a
// stream with `layout`, or none when it is not one.
std::optional<std::uint32_t> sliceFirstMacroblock(std::span<const std::uint8_t> nal, const SkipLayout& layout);
// The frame_num of a non-IDR slice NAL unit (without its start code), or none when it is not one.
std::optional<std::uint32_t> sliceFrameNum(std::span<const std::uint8_t> nal, const SkipLayout& layout);
// Appends to `out` an IDR slice NAL unit (without its start code) of another
// stream as a slice of this one, in Annex B: starting at macroblock
// `firstMb`, with `idrPicId`, its quantiser and fields restated for `to`'s
// parameter sets. False when it is not an I slice of an IDR picture, or the
// streams' parameter sets differ in what its data depends on.
bool moveKeySlice(std::span<const std::uint8_t> nal, const SkipLayout& from, const SkipLayout& to,
                  std::uint32_t firstMb, std::uint32_t idrPicId, std::vector<std::uint8_t>& out);

// disable_deblocking_filter_idc 2: the loop filter runs inside the slice and
// not over its edges with other slices (7.4.3).
inline constexpr std::uint32_t kDeblockInsideSlice = 2;

// Appends to `out` a slice NAL unit (without its start code) of another
// stream as a slice of a P picture of this one, in Annex B: starting at
// macroblock `firstMb`, with frame_num 0 (renumberSlice sets it) and its
// quantiser restated for `to`'s parameter sets. A P slice stays one; an I
// slice, of an IDR picture or not, becomes an I slice of a picture that is
// not. False for any other slice, a P slice with other than one reference,
// reordering or marking commands, or when the streams differ in what its
// data depends on.
// `deblocking`, when given, replaces its disable_deblocking_filter_idc.
bool moveInterSlice(std::span<const std::uint8_t> nal, const SkipLayout& from, const SkipLayout& to,
                    std::uint32_t firstMb, std::vector<std::uint8_t>& out,
                    std::optional<std::uint32_t> deblocking = std::nullopt);

// Appends an Annex B P slice NAL unit of frame `frameNum` that skips the
// `count` macroblocks from `firstMb`, without a loop filter; false, appending
// nothing, when a field is out of range.
[[nodiscard]] bool appendSkippedSlice(const SkipLayout& layout, std::uint32_t frameNum, std::uint32_t firstMb,
                                      std::uint32_t count, std::vector<std::uint8_t>& out);

// Writes a slice NAL unit (without its start code) with another frame_num, appending it to `out`.
bool renumberSlice(std::span<const std::uint8_t> nal, const SkipLayout& layout, std::uint32_t frameNum,
                   std::vector<std::uint8_t>& out);

}  // namespace dovrin::writer
