// SPDX-License-Identifier: GPL-2.0-or-later
// The H.264 syntax layer against what x264 really writes, against headers
// that break the standard's rules, and at the edges of emulation prevention.
#include "writer/h264/syntax.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <x264.h>
}

#include "support/case_name.h"
#include "support/h264_stream_check.h"

namespace dovrin::writer::h264 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::CaseName;
using test::PrintTo;

struct X264Closer {
  void operator()(x264_t* h) const { x264_encoder_close(h); }
};

// What a kind of stream shows, so that a case is known to test what it is named for.
enum class Shows { kPAndIdr, kBSlices, kLoopFilterOff, kSlicesInsidePictures };

// x264's settings for one kind of stream.
struct StreamCase {
  const char* name;
  const char* profile;
  std::function<void(x264_param_t&)> tune;
  Shows shows = Shows::kPAndIdr;
};

// The Annex B stream x264 makes of a dozen pictures of moving content, 160 × 96.
Bytes encode(const StreamCase& c) {
  constexpr int kWidth = 160, kHeight = 96, kPictures = 12;
  x264_param_t p;
  x264_param_default_preset(&p, "veryfast", nullptr);
  p.i_csp = X264_CSP_I420;
  p.i_width = kWidth;
  p.i_height = kHeight;
  p.i_fps_num = 30;
  p.i_fps_den = 1;
  p.i_threads = 1;
  p.i_bframe = 0;
  p.i_keyint_max = 6;  // a second IDR picture, with another idr_pic_id
  p.b_annexb = 1;
  p.i_log_level = X264_LOG_NONE;
  p.analyse.i_weighted_pred = X264_WEIGHTP_NONE;
  p.analyse.b_weighted_bipred = 0;
  c.tune(p);
  if (x264_param_apply_profile(&p, c.profile) < 0) return {};
  std::unique_ptr<x264_t, X264Closer> h(x264_encoder_open(&p));
  if (!h) return {};
  Bytes out;
  x264_nal_t* nals = nullptr;
  int count = 0;
  const auto take = [&](int bytes) {
    if (bytes > 0) out.insert(out.end(), nals[0].p_payload, nals[0].p_payload + bytes);
  };
  Bytes frame(kWidth * kHeight * 3 / 2);
  x264_picture_t in, coded;
  for (int n = 0; n < kPictures; ++n) {
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        frame[static_cast<std::size_t>(y * kWidth + x)] =
            static_cast<std::uint8_t>(128 + 100 * std::sin((x + 3 * n) / 7.0) * std::cos((y - 2 * n) / 5.0));
    std::fill(frame.begin() + kWidth * kHeight, frame.end(), static_cast<std::uint8_t>(128 + n));
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.plane[0] = frame.data();
    in.img.plane[1] = frame.data() + kWidth * kHeight;
    in.img.plane[2] = frame.data() + kWidth * kHeight * 5 / 4;
    in.img.i_stride[0] = kWidth;
    in.img.i_stride[1] = in.img.i_stride[2] = kWidth / 2;
    in.i_pts = n;
    take(x264_encoder_encode(h.get(), &nals, &count, &in, &coded));
  }
  while (x264_encoder_delayed_frames(h.get()) > 0) take(x264_encoder_encode(h.get(), &nals, &count, nullptr, &coded));
  return out;
}

// What a stream holds, counted as it is read.
struct Seen {
  int slices = 0, idr = 0, p = 0, b = 0, deblockingOff = 0, laterSlices = 0;
};

class RoundTrip : public ::testing::TestWithParam<StreamCase> {};

// Parsing then writing gives back every byte of every SPS, PPS and slice x264
// wrote: catches a field read or written in the wrong order, at the wrong
// width, under the wrong condition, or inferred where it is present.
TEST_P(RoundTrip, WritesBackEveryHeaderBitForBit) {
  const Bytes stream = encode(GetParam());
  ASSERT_FALSE(stream.empty());
  std::string why;
  const auto sets = readParameterSets(stream, &why);
  ASSERT_TRUE(sets) << why;
  Seen seen;
  for (const auto nal : splitNalUnits(stream)) {
    const NalHeader header = NalHeader::of(nal[0]);
    const Bytes rbsp = unescape(nal.subspan(1));
    if (header.type == NalType::kSps || header.type == NalType::kPps) {
      BitWriter w;
      if (header.type == NalType::kSps)
        ASSERT_TRUE(writeSps(*readSps(nal), w));
      else
        ASSERT_TRUE(writePps(*readPps(nal, sets->sps), sets->sps, w));
      EXPECT_EQ(w.finish(), rbsp) << "NAL unit type " << static_cast<int>(header.type);
      continue;
    }
    if (!header.isSlice()) continue;
    for (const bool whole : {true, false}) {
      const auto slice = readSlice(nal, sets->sps, sets->pps, whole, &why);
      ASSERT_TRUE(slice) << why;
      Bytes out;
      ASSERT_TRUE(appendRestatedSlice(nal, *slice, slice->nal, slice->header, sets->sps, sets->pps, false, out));
      ASSERT_EQ(out, Bytes(nal.begin(), nal.end())) << "slice " << seen.slices << (whole ? " read whole" : "");
    }
    const SliceHeader h = readSlice(nal, sets->sps, sets->pps, true)->header;
    ++seen.slices;
    seen.idr += header.isIdr();
    seen.p += h.type() == SliceType::kP;
    seen.b += h.type() == SliceType::kB;
    seen.deblockingOff += h.disableDeblockingFilterIdc == 1;
    seen.laterSlices += h.firstMbInSlice > 0;
  }
  EXPECT_GE(seen.idr, 1);
  EXPECT_GT(seen.p, 0);
  switch (GetParam().shows) {
    case Shows::kPAndIdr:
      break;
    case Shows::kBSlices:
      EXPECT_GT(seen.b, 0);
      break;
    case Shows::kLoopFilterOff:
      EXPECT_EQ(seen.deblockingOff, seen.slices);
      break;
    case Shows::kSlicesInsidePictures:
      EXPECT_GT(seen.laterSlices, 0);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    X264, RoundTrip,
    ::testing::Values(
        // What the recorder's encoders make: Baseline, one reference, a narrow frame_num.
        StreamCase{"baselineOneReference", "baseline", [](x264_param_t& p) { p.i_frame_reference = 1; }},
        StreamCase{"severalReferences", "baseline", [](x264_param_t& p) { p.i_frame_reference = 4; }},
        // A long key interval widens frame_num.
        StreamCase{"wideFrameNum", "baseline", [](x264_param_t& p) { p.i_keyint_max = 5000; }},
        StreamCase{"loopFilterOff", "baseline", [](x264_param_t& p) { p.b_deblocking_filter = 0; },
                   Shows::kLoopFilterOff},
        StreamCase{"loopFilterOffsets", "baseline",
                   [](x264_param_t& p) {
                     p.i_deblocking_filter_alphac0 = -3;
                     p.i_deblocking_filter_beta = 2;
                   }},
        StreamCase{"slicesOfTwoRows", "baseline", [](x264_param_t& p) { p.i_slice_max_mbs = 20; },
                   Shows::kSlicesInsidePictures},
        // CABAC, picture order counts, High's SPS fields and the PPS's transform fields.
        StreamCase{"highCabac", "high", [](x264_param_t& p) { p.i_frame_reference = 2; }},
        StreamCase{"bFramesPyramid", "high",
                   [](x264_param_t& p) {
                     p.i_bframe = 3;
                     p.i_bframe_pyramid = X264_B_PYRAMID_NORMAL;
                     p.i_frame_reference = 3;
                   },
                   Shows::kBSlices}),
    CaseName{});

// Catches weighted prediction read as if pred_weight_table were absent: the
// slice data would be read from the middle of the table.
TEST(RoundTrip, RefusesWeightedPrediction) {
  const Bytes stream = encode({"weighted", "main", [](x264_param_t& p) {
                                 p.analyse.i_weighted_pred = X264_WEIGHTP_SMART;
                                 p.i_frame_reference = 2;
                               }});
  const auto sets = readParameterSets(stream);
  ASSERT_TRUE(sets);
  ASSERT_TRUE(sets->pps.weightedPred);
  int refused = 0;
  for (const auto nal : splitNalUnits(stream)) {
    const NalHeader header = NalHeader::of(nal[0]);
    if (!header.isSlice() || header.isIdr()) continue;
    std::string why;
    EXPECT_FALSE(readSlice(nal, sets->sps, sets->pps, true, &why));
    EXPECT_NE(why.find("pred_weight_table"), std::string::npos) << why;
    ++refused;
  }
  EXPECT_GT(refused, 0);
}

// A plain stream's parameter sets and an IDR slice header, for breaking one rule at a time.
struct Plain {
  Sps sps;
  Pps pps;
  NalHeader nal{kRefIdcHigh, NalType::kSliceIdr};
  SliceHeader slice;
  Plain() {
    sps.profileIdc = 66;
    sps.levelIdc = 30;
    sps.picOrderCntType = 2;
    sps.maxNumRefFrames = 1;
    sps.picWidthInMbsMinus1 = 9;  // 10 × 6 macroblocks
    sps.picHeightInMapUnitsMinus1 = 5;
    sps.direct8x8Inference = true;
    pps.deblockingFilterControlPresent = true;
    slice.sliceType = 7;
  }
};

struct MalformedCase {
  const char* name;
  std::function<void(Plain&)> breakIt;
  const char* rule;  // in the reason the parse gives
};

// The NAL unit of `rbsp` after a header byte, without start code.
Bytes unitOf(std::uint8_t header, const Bytes& rbsp) {
  Bytes out;
  appendNalUnit(NalHeader::of(header), rbsp, out);
  return Bytes(out.begin() + 4, out.end());
}

// The RBSP of the plain SPS (0), PPS (1) or slice (2) with the fields it
// varies, written without the layer's checks: what a faulty encoder makes.
Bytes unchecked(const Plain& plain, int which) {
  BitWriter w;
  if (which == 0) {
    const Sps& s = plain.sps;
    w.bits(s.profileIdc, 8);
    w.bits(0, 8);
    w.bits(s.levelIdc, 8);
    w.ue(s.seqParameterSetId);
    w.ue(s.log2MaxFrameNumMinus4);
    w.ue(s.picOrderCntType);
    if (s.picOrderCntType == 0) w.ue(s.log2MaxPicOrderCntLsbMinus4);
    w.ue(s.maxNumRefFrames);
    w.flag(false);
    w.ue(s.picWidthInMbsMinus1);
    w.ue(s.picHeightInMapUnitsMinus1);
    w.flag(true);  // frame_mbs_only_flag
    w.flag(true);  // direct_8x8_inference_flag
    w.flag(s.frameCropping);
    if (s.frameCropping) {
      w.ue(s.frameCropLeftOffset);
      w.ue(s.frameCropRightOffset);
      w.ue(s.frameCropTopOffset);
      w.ue(s.frameCropBottomOffset);
    }
    w.flag(false);  // vui_parameters_present_flag
  } else if (which == 1) {
    const Pps& p = plain.pps;
    w.ue(p.picParameterSetId);
    w.ue(p.seqParameterSetId);
    w.flag(false);
    w.flag(false);
    w.ue(p.numSliceGroupsMinus1);
    w.ue(p.numRefIdxL0DefaultActiveMinus1);
    w.ue(0);
    w.flag(false);
    w.bits(p.weightedBipredIdc, 2);
    w.se(p.picInitQpMinus26);
    w.se(0);
    w.se(p.chromaQpIndexOffset);
    w.flag(true);
    w.flag(false);
    w.flag(false);
  } else {
    const SliceHeader& h = plain.slice;
    w.ue(h.firstMbInSlice);
    w.ue(h.sliceType);
    w.ue(h.picParameterSetId);
    w.bits(h.frameNum, plain.sps.log2MaxFrameNum());
    if (plain.nal.isIdr()) w.ue(h.idrPicId);
    if (h.type() == SliceType::kP) {
      w.flag(false);  // num_ref_idx_active_override_flag
      w.flag(false);  // ref_pic_list_modification_flag_l0
    }
    if (plain.nal.refIdc != 0) {
      w.flag(false);
      if (plain.nal.isIdr()) w.flag(false);
    }
    w.se(h.sliceQpDelta);
    w.ue(h.disableDeblockingFilterIdc);
    if (h.disableDeblockingFilterIdc != 1) {
      w.se(h.sliceAlphaC0OffsetDiv2);
      w.se(h.sliceBetaOffsetDiv2);
    }
    w.bits(0x5A, 8);  // some slice data
  }
  return w.finish();
}

class Malformed : public ::testing::TestWithParam<MalformedCase> {};

// Each rule of 7.4.2.1.1, 7.4.2.2 and 7.4.3 the layer relies on: catches a
// header breaking it read as if it were sound (and then a picture patched or
// moved on a wrong reading), or written out.
TEST_P(Malformed, IsRefusedOnReadingAndOnWriting) {
  const MalformedCase& c = GetParam();
  const Plain sound;
  {
    // The plain headers themselves pass.
    BitWriter w;
    ASSERT_TRUE(writeSps(sound.sps, w));
    ASSERT_TRUE(writeSliceHeader(sound.slice, sound.nal, sound.sps, sound.pps, w));
  }
  Plain broken;
  c.breakIt(broken);
  std::string why;
  bool read = false;
  const auto sps = readSps(unitOf(0x67, unchecked(broken, 0)), &why);
  if (sps) {
    const auto pps = readPps(unitOf(0x68, unchecked(broken, 1)), *sps, &why);
    if (pps) read = readSlice(unitOf(broken.nal.byte(), unchecked(broken, 2)), *sps, *pps, true, &why).has_value();
  }
  EXPECT_FALSE(read);
  EXPECT_NE(why.find(c.rule), std::string::npos) << why;
  BitWriter w;
  EXPECT_FALSE(writeSps(broken.sps, w) && writePps(broken.pps, broken.sps, w) &&
               writeSliceHeader(broken.slice, broken.nal, broken.sps, broken.pps, w));
}

INSTANTIATE_TEST_SUITE_P(
    Rules, Malformed,
    ::testing::Values(
        MalformedCase{"spsIdPast31", [](Plain& p) { p.sps.seqParameterSetId = p.pps.seqParameterSetId = 32; },
                      "seq_parameter_set_id"},
        MalformedCase{"frameNumWiderThan16Bits", [](Plain& p) { p.sps.log2MaxFrameNumMinus4 = 13; },
                      "log2_max_frame_num_minus4"},
        MalformedCase{"pictureOrderCountType3", [](Plain& p) { p.sps.picOrderCntType = 3; }, "pic_order_cnt_type"},
        MalformedCase{"moreThan16ReferenceFrames", [](Plain& p) { p.sps.maxNumRefFrames = 17; }, "max_num_ref_frames"},
        MalformedCase{"croppedToNothing",
                      [](Plain& p) {
                        p.sps.frameCropping = true;
                        p.sps.frameCropLeftOffset = 40;
                        p.sps.frameCropRightOffset = 40;
                      },
                      "frame cropping across"},
        MalformedCase{"ppsIdPast255", [](Plain& p) { p.pps.picParameterSetId = p.slice.picParameterSetId = 256; },
                      "pic_parameter_set_id"},
        MalformedCase{"ppsOfAnotherSps", [](Plain& p) { p.pps.seqParameterSetId = 1; }, "seq_parameter_set_id"},
        MalformedCase{"sliceGroups", [](Plain& p) { p.pps.numSliceGroupsMinus1 = 1; }, "slice groups"},
        MalformedCase{"weightedBipredIdc3", [](Plain& p) { p.pps.weightedBipredIdc = 3; }, "weighted_bipred_idc"},
        MalformedCase{"picInitQpPast51", [](Plain& p) { p.pps.picInitQpMinus26 = 26; }, "pic_init_qp_minus26"},
        MalformedCase{"chromaQpOffsetPast12", [](Plain& p) { p.pps.chromaQpIndexOffset = 13; },
                      "chroma_qp_index_offset"},
        MalformedCase{"firstMacroblockPastThePicture", [](Plain& p) { p.slice.firstMbInSlice = 60; },
                      "first_mb_in_slice"},
        MalformedCase{"sliceType10", [](Plain& p) { p.slice.sliceType = 10; }, "slice_type"},
        MalformedCase{"pSliceInAnIdrPicture", [](Plain& p) { p.slice.sliceType = 5; }, "IDR picture"},
        MalformedCase{"idrPictureNotAReference", [](Plain& p) { p.nal.refIdc = 0; }, "nal_ref_idc"},
        MalformedCase{"slicePpsIdNotThePps", [](Plain& p) { p.slice.picParameterSetId = 1; }, "pic_parameter_set_id"},
        MalformedCase{"idrPictureWithFrameNum", [](Plain& p) { p.slice.frameNum = 1; }, "frame_num"},
        MalformedCase{"idrPicIdPast65535", [](Plain& p) { p.slice.idrPicId = 65536; }, "idr_pic_id"},
        MalformedCase{"sliceQpPast51", [](Plain& p) { p.slice.sliceQpDelta = 26; }, "slice_qp_delta"},
        MalformedCase{"sliceQpBelow0", [](Plain& p) { p.slice.sliceQpDelta = -27; }, "slice_qp_delta"},
        MalformedCase{"deblockingIdc3", [](Plain& p) { p.slice.disableDeblockingFilterIdc = 3; },
                      "disable_deblocking_filter_idc"},
        MalformedCase{"alphaOffsetPast6", [](Plain& p) { p.slice.sliceAlphaC0OffsetDiv2 = 7; },
                      "slice_alpha_c0_offset_div2"},
        MalformedCase{"betaOffsetBelowMinus6", [](Plain& p) { p.slice.sliceBetaOffsetDiv2 = -7; },
                      "slice_beta_offset_div2"}),
    CaseName{});

// Catches frame_num past MaxFrameNum written with its high bits cut off:
// the u(v) field cannot say it, so only the writer can refuse it.
TEST(Malformed, FrameNumPastMaxFrameNumIsNotWritten) {
  Plain p;
  p.nal = {kRefIdcHigh, NalType::kSlice};
  p.slice.sliceType = 5;
  p.slice.frameNum = p.sps.maxFrameNum();
  BitWriter w;
  EXPECT_FALSE(writeSliceHeader(p.slice, p.nal, p.sps, p.pps, w));
  p.slice.frameNum = p.sps.maxFrameNum() - 1;
  EXPECT_TRUE(writeSliceHeader(p.slice, p.nal, p.sps, p.pps, w));
}

// Catches a header cut short read as if the missing bits were zeros.
TEST(Malformed, CutShortIsRefused) {
  const Plain p;
  BitWriter w;
  ASSERT_TRUE(writeSps(p.sps, w));
  Bytes rbsp = w.finish();
  rbsp.resize(rbsp.size() / 2);
  std::string why;
  EXPECT_FALSE(readSps(unitOf(0x67, rbsp), &why));
  EXPECT_EQ(why, "cut short");
}

// The stream check reads slice headers through the layer, so it checks their
// field ranges too: catches a writer putting out a slice whose quantiser or
// loop filter mode no decoder can take, which the check once let pass.
TEST(Malformed, StreamCheckFindsHeaderFieldsOutOfRange) {
  const Plain p;
  Bytes parameterSets;
  BitWriter sps, pps;
  ASSERT_TRUE(writeSps(p.sps, sps));
  ASSERT_TRUE(writePps(p.pps, p.sps, pps));
  appendNalUnit({kRefIdcHigh, NalType::kSps}, sps.finish(), parameterSets);
  appendNalUnit({kRefIdcHigh, NalType::kPps}, pps.finish(), parameterSets);
  Bytes key;
  appendNalUnit(p.nal, unchecked(p, 2), key);
  for (const auto& breakIt : std::vector<std::function<void(Plain&)>>{
           [](Plain& b) { b.slice.sliceQpDelta = 30; }, [](Plain& b) { b.slice.disableDeblockingFilterIdc = 5; }}) {
    Plain broken;
    broken.nal = {kRefIdcHigh, NalType::kSlice};
    broken.slice.sliceType = 5;
    broken.slice.frameNum = 1;
    breakIt(broken);
    Bytes next;
    appendNalUnit(broken.nal, unchecked(broken, 2), next);
    const auto check = dovrin::test::checkH264Stream(parameterSets, {key, next}, 30);
    EXPECT_EQ(check.pictures, 2u);
    ASSERT_EQ(check.faults.size(), 1u) << dovrin::test::describe(check);
    EXPECT_NE(check.faults[0].find("picture 1"), std::string::npos) << check.faults[0];
  }
}

struct EscapeCase {
  const char* name;
  Bytes rbsp;
  Bytes payload;  // escaped
};

class EmulationPrevention : public ::testing::TestWithParam<EscapeCase> {};

// 7.4.1 both ways: catches a start code left inside a payload, a zero left
// last, an escape missed or dropped where it stands at the end or two in a
// row, and a 03 that is data taken for an escape.
TEST_P(EmulationPrevention, EscapesAndUnescapesExactly) {
  const EscapeCase& c = GetParam();
  Bytes escaped;
  appendEscaped(c.rbsp, escaped);
  EXPECT_EQ(escaped, c.payload);
  EXPECT_EQ(unescape(c.payload), c.rbsp);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, EmulationPrevention,
    ::testing::Values(EscapeCase{"none", {0x12, 0x00, 0x04, 0x00, 0x00, 0x04}, {0x12, 0x00, 0x04, 0x00, 0x00, 0x04}},
                      EscapeCase{"inTheMiddle", {0x11, 0x00, 0x00, 0x01, 0x22}, {0x11, 0x00, 0x00, 0x03, 0x01, 0x22}},
                      EscapeCase{"beforeEachOfZeroToThree",
                                 {0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x03},
                                 {0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x02, 0x00, 0x00, 0x03, 0x03}},
                      EscapeCase{"dataThreeAfterAnEscape",
                                 {0x00, 0x00, 0x03, 0x00, 0x00, 0x03},
                                 {0x00, 0x00, 0x03, 0x03, 0x00, 0x00, 0x03, 0x03}},
                      EscapeCase{"zerosAtTheEnd", {0x80, 0x00, 0x00}, {0x80, 0x00, 0x00, 0x03}},
                      // cabac_zero_words end an RBSP in zeros (7.3.4).
                      EscapeCase{"cabacZeroWordsAtTheEnd",
                                 {0x80, 0x00, 0x00, 0x00, 0x00},
                                 {0x80, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03}},
                      EscapeCase{"escapeThenZerosAtTheEnd",
                                 {0x00, 0x00, 0x02, 0x00, 0x00},
                                 {0x00, 0x00, 0x03, 0x02, 0x00, 0x00, 0x03}}),
    CaseName{});

// Catches the byte after an escape counted as a zero of the run before:
// 00 00 03 00 00 03 is two escapes, not one.
TEST(EmulationPrevention, RunsRestartAfterAnEscape) {
  EXPECT_EQ(unescape(Bytes{0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x01}), (Bytes{0x00, 0x00, 0x00, 0x00, 0x01}));
}

struct SplitCase {
  const char* name;
  Bytes stream;
  std::vector<Bytes> units;
};

class AnnexB : public ::testing::TestWithParam<SplitCase> {};

// B.2: catches a three-byte start code missed, the zero_byte of a four-byte
// one or trailing_zero_8bits kept in the unit before, and empty units given out.
TEST_P(AnnexB, SplitsIntoUnitsWithoutStartCodes) {
  const SplitCase& c = GetParam();
  std::vector<Bytes> units;
  for (const auto nal : splitNalUnits(c.stream)) units.emplace_back(nal.begin(), nal.end());
  EXPECT_EQ(units, c.units);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, AnnexB,
    ::testing::Values(SplitCase{"threeAndFourByteStartCodes",
                                {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88},
                                {{0x67, 0x42}, {0x68, 0xCE}, {0x65, 0x88}}},
                      SplitCase{"trailingZeros", {0, 0, 1, 0x41, 0x9A, 0, 0, 0, 0}, {{0x41, 0x9A}}},
                      SplitCase{"leadingGarbageAndEmptyUnit", {0x55, 0, 0, 1, 0, 0, 1, 0x09, 0xF0}, {{0x09, 0xF0}}},
                      SplitCase{"noStartCode", {0x41, 0x9A, 0x00, 0x01}, {}}),
    CaseName{});

}  // namespace
}  // namespace dovrin::writer::h264
