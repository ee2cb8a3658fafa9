// SPDX-License-Identifier: GPL-2.0-or-later
#include "writer/h264/bitstream.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace dovrin::writer {
namespace {

using h264::NalHeader;
using h264::NalType;
using h264::SliceType;

// I_PCM (mb_type 25 of Table 7-11) as a P slice numbers it: after the five P
// types of Table 7-13 (7.4.5).
constexpr std::uint32_t kMbTypePcmInP = 5 + 25;
constexpr std::uint32_t kDeblockOff = 1;  // disable_deblocking_filter_idc 1: no loop filter (7.4.3)
// What x264 gives its P pictures.
constexpr NalHeader kReferenceSlice{h264::kRefIdcHigh, NalType::kSlice};

// The SPS and PPS fields a layout keeps, as the syntax layer takes them.
h264::Sps spsOf(const SkipLayout& layout) {
  h264::Sps s;
  s.log2MaxFrameNumMinus4 = static_cast<std::uint32_t>(layout.log2MaxFrameNum - 4);
  s.picOrderCntType = 2;
  s.maxNumRefFrames = layout.referenceFrames;
  s.picWidthInMbsMinus1 = layout.macroblocks - 1;  // one row: only the picture's size matters here
  return s;
}

h264::Pps ppsOf(const SkipLayout& layout) {
  h264::Pps p;
  p.picParameterSetId = static_cast<std::uint32_t>(layout.ppsId);
  p.numRefIdxL0DefaultActiveMinus1 = layout.defaultActiveReferences - 1;
  p.picInitQpMinus26 = layout.picInitQp - 26;
  p.chromaQpIndexOffset = layout.chromaQpOffset;
  p.deblockingFilterControlPresent = layout.deblockingControl;
  return p;
}

// The header of a P slice of frame `frameNum` from `firstMb` that refers to
// the picture before alone and is decoded without a loop filter.
h264::SliceHeader plainPSlice(const SkipLayout& layout, std::uint32_t frameNum, std::uint32_t firstMb,
                              std::uint32_t sliceType) {
  h264::SliceHeader h;
  h.firstMbInSlice = firstMb;
  h.sliceType = sliceType;
  h.picParameterSetId = static_cast<std::uint32_t>(layout.ppsId);
  h.frameNum = frameNum;
  h.numRefIdxActiveOverride = true;  // one reference, whatever the PPS's default
  h.numRefIdxL0ActiveMinus1 = 0;
  h.disableDeblockingFilterIdc = layout.deblockingControl ? kDeblockOff : 0;
  return h;
}

// A layout the syntax layer cannot take: refused before the header is written.
bool writePSliceHeader(const SkipLayout& layout, const h264::SliceHeader& h, h264::BitWriter& w) {
  return h264::writeSliceHeader(h, kReferenceSlice, spsOf(layout), ppsOf(layout), w);
}

// What a slice's data is read with, recorded whatever it is: the layouts of
// two streams are compared field by field before slices move between them.
bool takeSps(const h264::Sps& sps, SkipLayout& layout) {
  if (sps.chromaFormatIdc != 1) return false;  // 4:2:0 only
  layout.picOrderCntType = sps.picOrderCntType;
  layout.frameMbsOnly = sps.frameMbsOnly;
  layout.log2MaxFrameNum = sps.log2MaxFrameNum();
  layout.referenceFrames = sps.maxNumRefFrames;
  layout.macroblocks = sps.frameSizeInMbs();
  return true;
}

bool takePps(const h264::Pps& pps, SkipLayout& layout) {
  layout.ppsId = static_cast<int>(pps.picParameterSetId);
  layout.cabac = pps.entropyCodingMode;
  layout.defaultActiveReferences = pps.numRefIdxL0DefaultActiveMinus1 + 1;
  layout.weightedPrediction = pps.weightedPred;
  layout.weightedBipredIdc = pps.weightedBipredIdc;
  layout.picInitQp = 26 + pps.picInitQpMinus26;
  layout.picInitQs = 26 + pps.picInitQsMinus26;
  layout.chromaQpOffset = pps.chromaQpIndexOffset;
  layout.deblockingControl = pps.deblockingFilterControlPresent;
  layout.constrainedIntra = pps.constrainedIntraPred;
  layout.redundantPicCount = pps.redundantPicCntPresent;
  layout.transform8x8 = pps.transform8x8Mode;
  layout.secondChromaQpOffset = pps.secondChromaQpIndexOffset;
  return true;
}

}  // namespace

std::optional<h264::SliceUnit> readSlice(std::span<const std::uint8_t> nal, const SkipLayout& layout, bool whole) {
  return h264::readSlice(nal, spsOf(layout), ppsOf(layout), whole);
}

std::optional<h264::Sps> readSequenceHeader(std::span<const std::uint8_t> annexB) {
  std::optional<h264::Sps> sps;
  bool seen = false;
  h264::forEachNalUnit(annexB, [&](std::span<const std::uint8_t> nal) {
    if (seen || NalHeader::of(nal[0]).type != NalType::kSps) return;
    seen = true;
    sps = h264::readSps(nal);
  });
  return sps;
}

std::optional<SkipLayout> readSkipLayout(std::span<const std::uint8_t> annexB) {
  auto layout = readParameterSets(annexB);
  // One reference frame, so that a repeat can stand in for it; picture order
  // count from frame_num, progressive frames, CAVLC, and none of the tools
  // that would put more into a slice than the pictures written here carry.
  if (!layout || layout->referenceFrames != 1 || layout->picOrderCntType != 2 || !layout->frameMbsOnly ||
      layout->cabac || layout->weightedPrediction || layout->redundantPicCount)
    return std::nullopt;
  return layout;
}

std::optional<SkipLayout> readParameterSets(std::span<const std::uint8_t> annexB) {
  const auto sets = h264::readParameterSets(annexB);
  SkipLayout layout;
  if (!sets || !takeSps(sets->sps, layout) || !takePps(sets->pps, layout) || layout.macroblocks == 0)
    return std::nullopt;
  return layout;
}

bool appendPatchedPicture(const SkipLayout& layout, std::uint32_t frameNum, std::span<const std::uint32_t> addresses,
                          std::span<const std::uint8_t> samples, std::vector<std::uint8_t>& out) {
  h264::BitWriter w;
  // No loop filter: copies and raw samples stay exact.
  const auto header =
      plainPSlice(layout, frameNum, 0, static_cast<std::uint32_t>(SliceType::kP) + h264::kSliceTypesOfPicture);
  if (!writePSliceHeader(layout, header, w)) return false;
  // slice_data (7.3.4) of CAVLC: mb_skip_run, then macroblock_layer (7.3.5)
  // with I_PCM's pcm_alignment_zero_bits and samples.
  std::uint32_t next = 0;  // the first macroblock not written yet
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    w.ue(addresses[i] - next);  // mb_skip_run up to it
    w.ue(kMbTypePcmInP);
    w.alignedBytes(samples.subspan(i * kRawMacroblockBytes, kRawMacroblockBytes));
    next = addresses[i] + 1;
  }
  if (next < layout.macroblocks) w.ue(layout.macroblocks - next);  // the rest skipped
  h264::appendNalUnit(kReferenceSlice, w.finish(), out);
  return true;
}

std::optional<std::uint32_t> sliceFirstMacroblock(std::span<const std::uint8_t> nal, const SkipLayout& layout) {
  const auto slice = readSlice(nal, layout, false);
  if (!slice) return std::nullopt;
  return slice->header.firstMbInSlice;
}

std::optional<std::uint32_t> sliceFrameNum(std::span<const std::uint8_t> nal, const SkipLayout& layout) {
  const auto header = h264::nalHeaderOf(nal);
  if (!header || header->type != NalType::kSlice) return std::nullopt;
  const auto slice = readSlice(nal, layout, false);
  if (!slice) return std::nullopt;
  return slice->header.frameNum;
}

bool renumberSlice(std::span<const std::uint8_t> nal, const SkipLayout& layout, std::uint32_t frameNum,
                   std::vector<std::uint8_t>& out) {
  const auto header = h264::nalHeaderOf(nal);
  if (!header || header->type != NalType::kSlice) return false;
  // Only the header is unescaped and rewritten: frame_num keeps its width,
  // so the slice data stays where it was.
  auto slice = readSlice(nal, layout, false);
  if (!slice) return false;
  slice->header.frameNum = frameNum;
  return h264::appendRestatedSlice(nal, *slice, slice->nal, slice->header, spsOf(layout), ppsOf(layout), false, out);
}

bool moveKeySlice(std::span<const std::uint8_t> nal, const SkipLayout& from, const SkipLayout& to,
                  std::uint32_t firstMb, std::uint32_t idrPicId, std::vector<std::uint8_t>& out) {
  const auto header = h264::nalHeaderOf(nal);
  if (!header || !header->isIdr() || from.deblockingControl != to.deblockingControl ||
      from.chromaQpOffset != to.chromaQpOffset)
    return false;
  auto slice = readSlice(nal, from, true);
  if (!slice || slice->header.type() != SliceType::kI) return false;
  h264::SliceHeader& h = slice->header;
  h.firstMbInSlice = firstMb;
  h.picParameterSetId = static_cast<std::uint32_t>(to.ppsId);
  h.idrPicId = idrPicId;
  // The slice's quantiser (SliceQPY, 7.4.3) stays; its delta is from the other PPS's base.
  h.sliceQpDelta += from.picInitQp - to.picInitQp;
  return h264::appendRestatedSlice(nal, *slice, slice->nal, h, spsOf(to), ppsOf(to), true, out);
}

bool moveInterSlice(std::span<const std::uint8_t> nal, const SkipLayout& from, const SkipLayout& to,
                    std::uint32_t firstMb, std::vector<std::uint8_t>& out, std::optional<std::uint32_t> deblockingIdc) {
  if (from.deblockingControl != to.deblockingControl || from.chromaQpOffset != to.chromaQpOffset ||
      !to.deblockingControl)
    return false;
  auto slice = readSlice(nal, from, true);
  if (!slice) return false;
  h264::SliceHeader& h = slice->header;
  const bool idr = slice->nal.isIdr();
  const SliceType type = h.type();
  if (type != SliceType::kI && type != SliceType::kP) return false;
  if (idr && h.longTermReference) return false;
  if (type == SliceType::kP && (h.numRefIdxL0ActiveMinus1 != 0 || h.refPicListModificationL0)) return false;
  if (h.adaptiveRefPicMarkingMode) return false;  // sliding window marking only

  h264::SliceHeader moved;
  moved.firstMbInSlice = firstMb;
  moved.sliceType = static_cast<std::uint32_t>(type);  // the picture may mix I and P slices
  moved.picParameterSetId = static_cast<std::uint32_t>(to.ppsId);
  moved.frameNum = 0;                                     // renumberSlice sets it
  moved.numRefIdxActiveOverride = type == SliceType::kP;  // one reference, whatever `to`'s default
  moved.numRefIdxL0ActiveMinus1 = 0;
  moved.sliceQpDelta = h.sliceQpDelta + from.picInitQp - to.picInitQp;
  moved.disableDeblockingFilterIdc = deblockingIdc.value_or(h.disableDeblockingFilterIdc);
  moved.sliceAlphaC0OffsetDiv2 = h.sliceAlphaC0OffsetDiv2;
  moved.sliceBetaOffsetDiv2 = h.sliceBetaOffsetDiv2;
  const NalHeader nalHeader{slice->nal.refIdc, NalType::kSlice};
  return h264::appendRestatedSlice(nal, *slice, nalHeader, moved, spsOf(to), ppsOf(to), true, out);
}

bool appendSkippedSlice(const SkipLayout& layout, std::uint32_t frameNum, std::uint32_t firstMb, std::uint32_t count,
                        std::vector<std::uint8_t>& out) {
  h264::BitWriter w;
  // P, not "every slice P": the picture may hold I slices too.
  if (!writePSliceHeader(layout, plainPSlice(layout, frameNum, firstMb, static_cast<std::uint32_t>(SliceType::kP)), w))
    return false;
  w.ue(count);  // mb_skip_run (7.3.4)
  h264::appendNalUnit(kReferenceSlice, w.finish(), out);
  return true;
}

}  // namespace dovrin::writer
