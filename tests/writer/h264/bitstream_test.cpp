// SPDX-License-Identifier: GPL-2.0-or-later
// The hand-written H.264 header code against headers made bit by bit here.
#include "writer/h264/bitstream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/case_name.h"

namespace dovrin::writer {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::CaseName;
using test::PrintTo;

// Exp-Golomb and fixed-width fields, most significant bit first.
class Bits {
 public:
  Bits& u(std::uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bit(v >> i & 1);
    return *this;
  }
  Bits& ue(std::uint32_t v) {
    const std::uint64_t code = std::uint64_t{v} + 1;
    int length = 0;
    while (code >> (length + 1)) ++length;
    for (int i = 0; i < length; ++i) bit(0);
    for (int i = length; i >= 0; --i) bit(static_cast<std::uint32_t>(code >> i & 1));
    return *this;
  }
  Bits& se(std::int32_t v) {
    return ue(v > 0 ? static_cast<std::uint32_t>(2 * v - 1) : static_cast<std::uint32_t>(-2 * v));
  }
  // rbsp_trailing_bits
  Bytes finish() {
    bit(1);
    while (fill_) bit(0);
    return bytes_;
  }

 private:
  void bit(std::uint32_t b) {
    if (!fill_) bytes_.push_back(0);
    bytes_.back() |= static_cast<std::uint8_t>(b << (7 - fill_));
    fill_ = (fill_ + 1) % 8;
  }
  Bytes bytes_;
  int fill_ = 0;
};

// An Annex B NAL unit: start code, header byte, payload with emulation prevention.
Bytes nal(std::uint8_t header, const Bytes& rbsp) {
  Bytes out = {0, 0, 0, 1, header};
  int zeros = 0;
  for (const std::uint8_t b : rbsp) {
    if (zeros == 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

struct SpsFields {
  std::uint32_t profile = 66;
  std::uint32_t constraintsAndLevel = 0xC028;  // constraint_set0/1, level 4.0
  std::uint32_t spsId = 0;
  std::uint32_t chromaFormat = 1;  // read only for High profiles
  bool scalingMatrix = false;
  std::uint32_t log2MaxFrameNumMinus4 = 0;
  std::uint32_t pocType = 2;
  std::uint32_t refFrames = 1;
  std::uint32_t widthInMbs = 120, heightInMbs = 68;
  bool frameMbsOnly = true;
  bool timing = false;  // a VUI with timing_info, as x264 writes it
};

Bytes sps(const SpsFields& f) {
  Bits b;
  b.u(f.profile, 8).u(f.constraintsAndLevel, 16).ue(f.spsId);
  if (f.profile == 100) b.ue(f.chromaFormat).ue(0).ue(0).u(0, 1).u(f.scalingMatrix, 1);
  b.ue(f.log2MaxFrameNumMinus4).ue(f.pocType).ue(f.refFrames).u(0, 1);
  b.ue(f.widthInMbs - 1).ue(f.heightInMbs - 1).u(f.frameMbsOnly, 1);
  b.u(1, 1).u(0, 1);  // direct_8x8_inference, no cropping
  b.u(f.timing, 1);
  // No aspect ratio, overscan, video signal or chroma location; timing_info:
  // num_units_in_tick 1, time_scale 60, fixed_frame_rate_flag; no HRD, no
  // pic_struct, no bitstream restriction.
  if (f.timing) b.u(0, 4).u(1, 1).u(1, 32).u(60, 32).u(1, 1).u(0, 4);
  return nal(0x67, b.finish());
}

struct PpsFields {
  std::uint32_t ppsId = 0;
  bool cabac = false;
  std::uint32_t sliceGroupsMinus1 = 0;
  bool weighted = false;
  bool deblockingControl = true;
  bool redundantPicCnt = false;
};

Bytes pps(const PpsFields& f) {
  Bits b;
  b.ue(f.ppsId).ue(0).u(f.cabac, 1).u(0, 1).ue(f.sliceGroupsMinus1).ue(0).ue(0);
  b.u(f.weighted, 1).u(0, 2).se(0).se(0).se(0).u(f.deblockingControl, 1).u(0, 1).u(f.redundantPicCnt, 1);
  return nal(0x68, b.finish());
}

Bytes headers(const SpsFields& s, const PpsFields& p) {
  Bytes out = sps(s);
  const Bytes second = pps(p);
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

struct LayoutCase {
  const char* name;
  SpsFields sps;
  PpsFields pps;
  std::optional<int> log2MaxFrameNum;  // none: the layout is refused
  int ppsId = 0;
  bool deblockingControl = true;
};

class SkipLayoutReading : public ::testing::TestWithParam<LayoutCase> {};

// Catches a misread SPS or PPS (wrong frame_num width, picture size or PPS id
// in every skipped picture) and a stream accepted although a skipped picture
// would not decode to the picture before it.
TEST_P(SkipLayoutReading, TakesOnlyThePlainBaselineLayout) {
  const LayoutCase& c = GetParam();
  const auto layout = readSkipLayout(headers(c.sps, c.pps));
  if (!c.log2MaxFrameNum) {
    EXPECT_FALSE(layout);
    return;
  }
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->log2MaxFrameNum, *c.log2MaxFrameNum);
  EXPECT_EQ(layout->macroblocks, c.sps.widthInMbs * c.sps.heightInMbs);
  EXPECT_EQ(layout->ppsId, c.ppsId);
  EXPECT_EQ(layout->deblockingControl, c.deblockingControl);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, SkipLayoutReading,
    ::testing::Values(LayoutCase{"x264Baseline", {}, {}, 4, 0, true},
                      LayoutCase{"largestFrameNum", {.log2MaxFrameNumMinus4 = 12}, {}, 16, 0, true},
                      LayoutCase{"frameNumTooWide", {.log2MaxFrameNumMinus4 = 13}, {}, std::nullopt, 0, true},
                      LayoutCase{
                          "otherPpsIdNoDeblockingControl", {}, {.ppsId = 3, .deblockingControl = false}, 4, 3, false},
                      LayoutCase{"highProfile420", {.profile = 100}, {}, 4, 0, true},
                      LayoutCase{"highProfile444", {.profile = 100, .chromaFormat = 3}, {}, std::nullopt, 0, true},
                      LayoutCase{"scalingMatrices", {.profile = 100, .scalingMatrix = true}, {}, std::nullopt, 0, true},
                      // num_units_in_tick 1 runs 00 00 00 01: the reader must drop the inserted 03.
                      LayoutCase{"emulationPreventionInSps", {.timing = true}, {}, 4, 0, true},
                      LayoutCase{"spsIdPast31", {.spsId = 32}, {}, std::nullopt, 0, true},
                      LayoutCase{"twoReferenceFrames", {.refFrames = 2}, {}, std::nullopt, 0, true},
                      LayoutCase{"pictureOrderCountType0", {.pocType = 0}, {}, std::nullopt, 0, true},
                      LayoutCase{"fields", {.frameMbsOnly = false}, {}, std::nullopt, 0, true},
                      LayoutCase{"cabac", {}, {.cabac = true}, std::nullopt, 0, true},
                      LayoutCase{"sliceGroups", {}, {.sliceGroupsMinus1 = 1}, std::nullopt, 0, true},
                      LayoutCase{"weightedPrediction", {}, {.weighted = true}, std::nullopt, 0, true},
                      LayoutCase{"redundantPictures", {}, {.redundantPicCnt = true}, std::nullopt, 0, true}),
    CaseName{});

// Catches a stream missing a header being taken with default values.
TEST(SkipLayoutReading, NeedsBothSpsAndPps) {
  EXPECT_FALSE(readSkipLayout(sps({})));
  EXPECT_FALSE(readSkipLayout(pps({})));
  EXPECT_FALSE(readSkipLayout(Bytes{}));
}

// The SPS with its emulation prevention byte really has one: the case above tests what it means to.
TEST(SkipLayoutReading, EmulationCaseHoldsAnEscape) {
  const Bytes s = sps({.timing = true});
  const Bytes escape = {0x00, 0x00, 0x03};
  EXPECT_NE(std::search(s.begin() + 4, s.end(), escape.begin(), escape.end()), s.end());
}

struct PictureCase {
  const char* name;
  int log2MaxFrameNum;
  std::uint32_t frameNum;
  bool deblockingControl;
};

class SkippedPicture : public ::testing::TestWithParam<PictureCase> {};

// Catches a skipped picture with a start code inside it (missing emulation
// prevention), a wrong NAL header, or a frame_num written at the wrong width.
TEST_P(SkippedPicture, IsOneEscapedReferencePSlice) {
  const PictureCase& c = GetParam();
  const SkipLayout layout{c.log2MaxFrameNum, 0, c.deblockingControl, 8160};
  Bytes written = {0xAA};  // appended to, never replaced
  ASSERT_TRUE(appendPatchedPicture(layout, c.frameNum, {}, {}, written));
  ASSERT_EQ(written.front(), 0xAA);
  const Bytes picture(written.begin() + 1, written.end());
  ASSERT_GE(picture.size(), 6u);
  EXPECT_EQ(Bytes(picture.begin(), picture.begin() + 5), (Bytes{0, 0, 0, 1, 0x41}));
  for (std::size_t i = 4; i + 2 < picture.size(); ++i)
    EXPECT_FALSE(picture[i] == 0 && picture[i + 1] == 0 && picture[i + 2] <= 2) << "start code at byte " << i;
  EXPECT_NE(picture.back(), 0) << "a NAL unit may not end in a zero byte";
  const Bytes unit(picture.begin() + 4, picture.end());
  EXPECT_EQ(sliceFrameNum(unit, layout), c.frameNum);
}

INSTANTIATE_TEST_SUITE_P(Widths, SkippedPicture,
                         ::testing::Values(PictureCase{"firstFrameNarrowest", 4, 0, true},
                                           PictureCase{"lastFrameNarrowest", 4, 15, true},
                                           PictureCase{"zeroAtWidestNeedsEscapes", 16, 0, true},
                                           PictureCase{"lastFrameWidest", 16, 65535, false},
                                           PictureCase{"withoutDeblockingControl", 9, 300, false}),
                         CaseName{});

struct RawSamplesCase {
  const char* name;
  std::uint8_t sample;  // every sample of every raw macroblock
};

class PatchedPicture : public ::testing::TestWithParam<RawSamplesCase> {};

// Catches raw samples copied out unescaped: zeros in them would make start
// codes inside the picture, which cut it short for every decoder.
TEST_P(PatchedPicture, RawSamplesAreEscaped) {
  const SkipLayout layout{4, 0, true, 8160};
  const std::vector<std::uint32_t> addresses = {0, 1, 500, 8159};  // first, adjacent, middle, last
  const Bytes samples(addresses.size() * kRawMacroblockBytes, GetParam().sample);
  Bytes written;
  ASSERT_TRUE(appendPatchedPicture(layout, 3, addresses, samples, written));
  ASSERT_GE(written.size(), addresses.size() * kRawMacroblockBytes);
  EXPECT_EQ(Bytes(written.begin(), written.begin() + 5), (Bytes{0, 0, 0, 1, 0x41}));
  for (std::size_t i = 4; i + 2 < written.size(); ++i)
    ASSERT_FALSE(written[i] == 0 && written[i + 1] == 0 && written[i + 2] <= 2) << "start code at byte " << i;
  EXPECT_NE(written.back(), 0) << "a NAL unit may not end in a zero byte";
  EXPECT_EQ(sliceFrameNum(Bytes(written.begin() + 4, written.end()), layout), 3u);
}

INSTANTIATE_TEST_SUITE_P(Samples, PatchedPicture,
                         ::testing::Values(RawSamplesCase{"zeros", 0}, RawSamplesCase{"ones", 1},
                                           RawSamplesCase{"mid", 128}),
                         CaseName{});

struct HeaderCase {
  const char* name;
  std::uint32_t firstMb;
  std::uint32_t ppsId;
  int log2MaxFrameNum;
  std::uint32_t from, to;
  Bytes rest;  // slice data after the header, before the trailing bits
  std::uint8_t nalHeader = 0x41;
  int qpDelta = 0;
  int markingOperations = 0;  // memory_management_control_operation 1s, each with a long code
};

// A slice whose header is made field by field, with the given frame_num: a P
// slice with one reference, no reordering, the loop filter off.
Bytes slice(const HeaderCase& c, std::uint32_t frameNum) {
  Bits b;
  b.ue(c.firstMb).ue(5).ue(c.ppsId).u(frameNum, c.log2MaxFrameNum);
  b.u(0, 1).u(0, 1);  // num_ref_idx_active_override_flag, ref_pic_list_modification_flag_l0
  if (c.nalHeader >> 5 != 0) {
    b.u(c.markingOperations > 0, 1);  // adaptive_ref_pic_marking_mode_flag
    for (int i = 0; i < c.markingOperations; ++i) b.ue(1).ue(70000);
    if (c.markingOperations > 0) b.ue(0);
  }
  b.se(c.qpDelta).ue(1);
  for (const std::uint8_t byte : c.rest) b.u(byte, 8);
  const Bytes unit = nal(c.nalHeader, b.finish());
  return Bytes(unit.begin() + 4, unit.end());
}

class RenumberSliceHeader : public ::testing::TestWithParam<HeaderCase> {};

// Renumbering rewrites only the header bytes; catches frame_num bits written
// in the wrong place or number, escapes inside the header read or written
// wrongly, the bytes after it left escaped for the zeros the old frame_num
// ended with (or missing an escape for the zeros the new one ends with), and
// a header longer than the part first unescaped cut short.
TEST_P(RenumberSliceHeader, GivesTheSliceMadeWithTheNewFrameNum) {
  const HeaderCase& c = GetParam();
  const SkipLayout layout{c.log2MaxFrameNum, static_cast<int>(c.ppsId), true, 1u << 27};
  const Bytes in = slice(c, c.from);
  ASSERT_EQ(sliceFrameNum(in, layout), c.from);
  Bytes out = {0xAA};  // appended to, never replaced
  ASSERT_TRUE(renumberSlice(in, layout, c.to, out));
  Bytes expected = slice(c, c.to);
  expected.insert(expected.begin(), 0xAA);
  EXPECT_EQ(out, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, RenumberSliceHeader,
    ::testing::Values(
        HeaderCase{"plain", 0, 0, 4, 3, 12, {0x5A, 0x00, 0x00, 0x01, 0x77}},
        HeaderCase{"zerosEndingTheSlice", 0, 0, 4, 15, 0, {0x00, 0x00}},
        HeaderCase{"escapeDroppedWhenZerosEnd", 0, 0, 16, 0, 65535, {0x01, 0x80}, 0x41, -20},
        HeaderCase{"escapeAddedWhenZerosBegin", 0, 0, 16, 65535, 0, {0x01, 0x80}, 0x41, -20},
        HeaderCase{"nonReferenceSlice", 0, 0, 4, 5, 9, {0x50}, 0x01},
        HeaderCase{"zerosRunIntoTheRest", 0, 0, 16, 65535, 0, {0x00, 0x02, 0x80}, 0x41, -25},
        HeaderCase{"escapesPastTheHeaderCopied", 0, 0, 4, 5, 9, {0x77, 0x00, 0x00, 0x01, 0x80}},
        HeaderCase{"headerLongerThanFirstRead", 3, 0, 16, 65535, 0, {0x00, 0x00, 0x01, 0x80}, 0x41, 0, 40},
        HeaderCase{"lastMacroblockOf4k", 32399, 0, 16, 65535, 0, {0x00, 0x00, 0x00, 0x01}},
        HeaderCase{"escapesInsideTheHeader", (1u << 27) - 1, 0, 16, 0, 65535, {0x00, 0x03, 0x00, 0x00, 0x02}},
        HeaderCase{"largePpsIdOnesToZeros", 1, 255, 16, 65535, 0, {0x00, 0x00, 0x03, 0xFF}},
        HeaderCase{"narrowFrameNumBeforeZeros", 2, 1, 4, 15, 0, {0x00, 0x00, 0x00, 0x00, 0x00, 0x80}},
        HeaderCase{"zerosBothWays", 0, 0, 9, 0, 256, {0x00, 0x00, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00, 0x03}},
        HeaderCase{"longRestCopied",
                   7,
                   3,
                   8,
                   1,
                   254,
                   {0xC3, 0x00, 0x00, 0x03, 0x00, 0x00, 0x01, 0x12, 0x00, 0x00, 0x00, 0x34, 0x56, 0x00, 0x00}}),
    CaseName{});

// A first macroblock this large codes as a run of zeros that needs escapes
// before frame_num: the case above tests what it means to.
TEST(RenumberSliceHeader, LargeFirstMacroblockHoldsAnEscape) {
  const Bytes unit = slice({"", (1u << 27) - 1, 0, 16, 0, 0, {}, 0x41}, 0);
  EXPECT_EQ(Bytes(unit.begin(), unit.begin() + 4), (Bytes{0x41, 0x00, 0x00, 0x03}));
}

// Catches an IDR slice or a parameter set being renumbered or read as a P slice.
TEST(RenumberSlice, LeavesOtherUnitsAlone) {
  const SkipLayout layout{4, 0, true, 1};
  Bytes out;
  for (const Bytes& unit : {Bytes{0x65, 0x88, 0x80}, Bytes{0x67, 0x42, 0x80}, Bytes{0x41}, Bytes{}}) {
    EXPECT_FALSE(renumberSlice(unit, layout, 1, out));
    EXPECT_FALSE(sliceFrameNum(unit, layout));
  }
  EXPECT_TRUE(out.empty());
}

// The fields of an IDR slice header, as one stream's parameter sets lay them out.
struct KeySliceFields {
  std::uint32_t firstMb = 0;
  std::uint32_t sliceType = 7;  // I, every slice of the picture I
  std::uint32_t ppsId = 0;
  int log2MaxFrameNum = 4;
  std::uint32_t idrPicId = 0;
  int qpDelta = 0;
  bool deblockingControl = true;
  std::uint32_t deblocking = 0;
  int alpha = 0, beta = 0;
};

// An IDR slice NAL unit (without start code): header, then `data` bits (a
// count that is not whole bytes, so that any shift of the data shows).
Bytes keySlice(const KeySliceFields& f, const std::vector<int>& data, std::uint8_t header = 0x65) {
  Bits b;
  b.ue(f.firstMb).ue(f.sliceType).ue(f.ppsId).u(0, f.log2MaxFrameNum).ue(f.idrPicId);
  b.u(0, 1).u(0, 1);  // no_output_of_prior_pics_flag, long_term_reference_flag
  b.se(f.qpDelta);
  if (f.deblockingControl) {
    b.ue(f.deblocking);
    if (f.deblocking != 1) b.se(f.alpha).se(f.beta);
  }
  for (const int bit : data) b.u(static_cast<std::uint32_t>(bit), 1);
  const Bytes unit = nal(header, b.finish());
  return Bytes(unit.begin() + 4, unit.end());
}

struct MoveCase {
  const char* name;
  SkipLayout from, to;
  KeySliceFields in;
  std::uint32_t firstMb;
  KeySliceFields out;  // what it becomes, when moved
  std::uint8_t header = 0x65;
  bool moved = true;  // false: refused
};

// Slice data with long zero runs, so that escapes come and go as it shifts.
const std::vector<int> kData = {1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                0, 0, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 1, 1, 1, 1, 0, 0, 1};

SkipLayout layout(int log2MaxFrameNum, int ppsId, int picInitQp, int chromaQpOffset = 0, bool deblocking = true) {
  SkipLayout l;
  l.macroblocks = 8160;
  l.log2MaxFrameNum = log2MaxFrameNum;
  l.ppsId = ppsId;
  l.deblockingControl = deblocking;
  l.picInitQp = picInitQp;
  l.chromaQpOffset = chromaQpOffset;
  return l;
}

class MoveKeySlice : public ::testing::TestWithParam<MoveCase> {};

// Catches a row of a key picture that lands at the wrong macroblock, decodes
// at another quantiser (its delta kept though the base differs), carries the
// other stream's frame_num width or idr_pic_id, or has its data shifted or
// escaped wrongly; and slices taken that cannot join: P slices, slices of
// pictures that are not IDR, another chroma quantiser offset.
TEST_P(MoveKeySlice, RestatesTheHeaderForTheOtherStream) {
  const MoveCase& c = GetParam();
  Bytes out = {0xAA};  // appended to, never replaced
  const bool moved = moveKeySlice(keySlice(c.in, kData, c.header), c.from, c.to, c.firstMb, 2, out);
  ASSERT_EQ(moved, c.moved);
  if (!moved) return;
  Bytes expected = {0xAA, 0, 0, 0, 1};
  const Bytes unit = keySlice(c.out, kData, c.header);
  expected.insert(expected.end(), unit.begin(), unit.end());
  EXPECT_EQ(out, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Slices, MoveKeySlice,
    ::testing::Values(
        MoveCase{"sameLayout", layout(4, 0, 26), layout(4, 0, 26), {}, 0, {.idrPicId = 2}},
        MoveCase{"intoRowFive", layout(4, 0, 26), layout(4, 0, 26), {}, 600, {.firstMb = 600, .idrPicId = 2}},
        MoveCase{"otherQuantiserBase",
                 layout(4, 0, 30),
                 layout(4, 0, 26),
                 {.qpDelta = -4},
                 120,
                 {.firstMb = 120, .idrPicId = 2, .qpDelta = 0}},
        MoveCase{"quantiserBelowTheBase",
                 layout(4, 0, 26),
                 layout(4, 0, 30),
                 {.qpDelta = -3},
                 0,
                 {.idrPicId = 2, .qpDelta = -7}},
        MoveCase{"widerFrameNumAndOtherPps",
                 layout(4, 0, 26),
                 layout(9, 3, 26),
                 {.idrPicId = 1},
                 8159,
                 {.firstMb = 8159, .ppsId = 3, .log2MaxFrameNum = 9, .idrPicId = 2}},
        MoveCase{"narrowerFrameNum",
                 layout(16, 0, 26),
                 layout(4, 0, 26),
                 {.log2MaxFrameNum = 16},
                 1,
                 {.firstMb = 1, .idrPicId = 2}},
        MoveCase{"loopFilterOffsetsKept",
                 layout(4, 0, 26),
                 layout(4, 0, 26),
                 {.deblocking = 2, .alpha = -2, .beta = 3},
                 0,
                 {.idrPicId = 2, .deblocking = 2, .alpha = -2, .beta = 3}},
        MoveCase{"loopFilterOff",
                 layout(4, 0, 26),
                 layout(4, 0, 26),
                 {.deblocking = 1},
                 0,
                 {.idrPicId = 2, .deblocking = 1}},
        MoveCase{"pSliceRefused", layout(4, 0, 26), layout(4, 0, 26), {.sliceType = 5}, 0, {}, 0x65, false},
        MoveCase{"nonIdrRefused", layout(4, 0, 26), layout(4, 0, 26), {}, 0, {}, 0x61, false},
        MoveCase{"otherChromaOffsetRefused", layout(4, 0, 26, 2), layout(4, 0, 26), {}, 0, {}, 0x65, false}),
    CaseName{});

}  // namespace
}  // namespace dovrin::writer
