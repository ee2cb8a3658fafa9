// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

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

// What an SPS (7.3.2.1.1) says of the stream as a whole.
struct SequenceHeader {
  std::uint32_t profileIdc = 0;
  bool constraintSet1 = false;  // the stream obeys the Main profile's constraints too (A.2.1.1)
  bool constraintSet3 = false;  // with level_idc 11 in Baseline, Main or Extended: level 1b (A.3.1)
  std::uint32_t levelIdc = 0;
  int log2MaxFrameNum = 4;
  std::uint32_t picOrderCntType = 0;
  std::uint32_t maxRefFrames = 0;
  bool frameNumGapsAllowed = false;  // gaps_in_frame_num_value_allowed_flag
  std::uint32_t widthInMbs = 0, heightInMbs = 0;
  bool frameMbsOnly = true;
};
// The first SPS of an Annex B stream; none when there is none, or it has
// what this reader does not read (scaling matrices, other than 4:2:0).
std::optional<SequenceHeader> readSequenceHeader(std::span<const std::uint8_t> annexB);

// The fields of a slice header (7.3.3) up to idr_pic_id, of a frame-coded stream with `sps`.
struct SliceHeader {
  int nalType = 0;
  int refIdc = 0;  // nal_ref_idc: 0 for a picture no other refers to
  std::uint32_t firstMb = 0, sliceType = 0, ppsId = 0, frameNum = 0;
  std::optional<std::uint32_t> idrPicId;  // in an IDR picture's slices
};
// None when `nal` (without its start code) is not a slice, or is cut short.
std::optional<SliceHeader> readSliceHeader(std::span<const std::uint8_t> nal, const SequenceHeader& sps);

// The NAL units of an Annex B byte stream, each without its start code.
std::vector<std::span<const std::uint8_t>> splitNalUnits(std::span<const std::uint8_t> annexB);

// The payload of a NAL unit with emulation prevention bytes removed (its RBSP).
std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> ebsp);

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
void appendPatchedPicture(const SkipLayout& layout, std::uint32_t frameNum, std::span<const std::uint32_t> addresses,
                          std::span<const std::uint8_t> samples, std::vector<std::uint8_t>& out);

// The first_mb_in_slice of a slice NAL unit (without its start code), or none when it is not one.
std::optional<std::uint32_t> sliceFirstMacroblock(std::span<const std::uint8_t> nal);
// The frame_num of a non-IDR slice NAL unit (without its start code), or none when it is not one.
std::optional<std::uint32_t> sliceFrameNum(std::span<const std::uint8_t> nal, const SkipLayout& layout);
// The quantiser (SliceQP_Y, 7.4.3) of an IDR slice NAL unit (without its start code); none when it is not one.
std::optional<int> keySliceQp(std::span<const std::uint8_t> nal, const SkipLayout& layout);
// Appends to `out` an IDR slice NAL unit (without its start code) of another
// stream as a slice of this one, in Annex B: starting at macroblock
// `firstMb`, with `idrPicId`, its quantiser and fields restated for `to`'s
// parameter sets. False when it is not an I slice of an IDR picture, or the
// streams' parameter sets differ in what its data depends on.
bool moveKeySlice(std::span<const std::uint8_t> nal, const SkipLayout& from, const SkipLayout& to,
                  std::uint32_t firstMb, std::uint32_t idrPicId, std::vector<std::uint8_t>& out);

// disable_deblocking_filter_idc 2: the loop filter runs inside the slice and
// not over its edges with other slices.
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
// `count` macroblocks from `firstMb`, without a loop filter.
void appendSkippedSlice(const SkipLayout& layout, std::uint32_t frameNum, std::uint32_t firstMb, std::uint32_t count,
                        std::vector<std::uint8_t>& out);

// Writes a slice NAL unit (without its start code) with another frame_num, appending it to `out`.
bool renumberSlice(std::span<const std::uint8_t> nal, const SkipLayout& layout, std::uint32_t frameNum,
                   std::vector<std::uint8_t>& out);

}  // namespace dovrin::writer
