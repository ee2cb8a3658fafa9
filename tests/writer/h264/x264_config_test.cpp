// SPDX-License-Identifier: GPL-2.0-or-later
// The one x264 configuration, and the check that slices of one coder can go into another's stream.
#include "writer/h264/x264_config.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/case_name.h"

namespace dovrin::writer {
namespace {

using test::CaseName;
using test::PrintTo;

platform::VideoSettings settings() {
  platform::VideoSettings s;
  s.width = 320;
  s.height = 192;
  s.averageBitRate = 1'500'000;
  s.expectedSourceFrameRate = 30;
  s.maxKeyFrameInterval = 60;
  return s;
}

// The parameter sets of the stream's own x264.
SkipLayout streamLayout() {
  x264_param_t p;
  EXPECT_FALSE(configureEncoder(p, settings(), {}));
  X264Ptr encoder(x264_encoder_open(&p));
  EXPECT_TRUE(encoder);
  const auto headers = streamHeaders(*encoder);
  EXPECT_TRUE(headers);
  const auto layout = readSkipLayout(headers->parameterSets);
  EXPECT_TRUE(layout);
  return layout.value_or(SkipLayout{});
}

struct MismatchCase {
  const char* name;
  std::function<void(SkipLayout&)> change;
  const char* field;  // named in the reason
};

class RestatingMismatch : public ::testing::TestWithParam<MismatchCase> {};

// Catches slices moved into a stream whose parameter sets read their data
// otherwise (a decoder then reads garbage or predicts wrongly), for each
// field the moved slices depend on and the rewriting does not restate.
TEST_P(RestatingMismatch, NamesTheFieldThatDiffers) {
  const SkipLayout stream = streamLayout();
  EXPECT_EQ(restatingMismatch(stream, stream), std::nullopt);
  SkipLayout other = stream;
  GetParam().change(other);
  const auto why = restatingMismatch(other, stream);
  ASSERT_TRUE(why);
  EXPECT_NE(why->find(GetParam().field), std::string::npos) << *why;
}

INSTANTIATE_TEST_SUITE_P(
    Fields, RestatingMismatch,
    ::testing::Values(
        MismatchCase{"PocType", [](SkipLayout& l) { l.picOrderCntType = 0; }, "pic_order_cnt_type"},
        MismatchCase{"Fields", [](SkipLayout& l) { l.frameMbsOnly = false; }, "frame_mbs_only_flag"},
        MismatchCase{"Cabac", [](SkipLayout& l) { l.cabac = true; }, "entropy_coding_mode_flag"},
        MismatchCase{"References", [](SkipLayout& l) { l.defaultActiveReferences = 2; },
                     "num_ref_idx_l0_default_active_minus1"},
        MismatchCase{"WeightedPrediction", [](SkipLayout& l) { l.weightedPrediction = true; }, "weighted_pred_flag"},
        MismatchCase{"WeightedBipred", [](SkipLayout& l) { l.weightedBipredIdc = 1; }, "weighted_bipred_idc"},
        MismatchCase{"InitQs", [](SkipLayout& l) { l.picInitQs = 30; }, "pic_init_qs_minus26"},
        MismatchCase{"ChromaQpOffset", [](SkipLayout& l) { l.chromaQpOffset = -2; }, "chroma_qp_index_offset"},
        MismatchCase{"DeblockingControl", [](SkipLayout& l) { l.deblockingControl = !l.deblockingControl; },
                     "deblocking_filter_control_present_flag"},
        MismatchCase{"ConstrainedIntra", [](SkipLayout& l) { l.constrainedIntra = true; },
                     "constrained_intra_pred_flag"},
        MismatchCase{"RedundantPictures", [](SkipLayout& l) { l.redundantPicCount = true; },
                     "redundant_pic_cnt_present_flag"},
        MismatchCase{"Transform8x8", [](SkipLayout& l) { l.transform8x8 = true; }, "transform_8x8_mode_flag"},
        MismatchCase{"SecondChromaQpOffset", [](SkipLayout& l) { l.secondChromaQpOffset = 3; },
                     "second_chroma_qp_index_offset"}),
    CaseName{});

// Catches a coder configured apart from the stream: the band's and the rows'
// settings derive from the stream's, so their slices fit it as they are.
TEST(X264Configuration, BandAndRowCodersFitTheStream) {
  const SkipLayout stream = streamLayout();
  x264_param_t band, rows;
  ASSERT_FALSE(configureBandEncoder(band, settings(), {}, 128, 96, 32, 8));
  ASSERT_FALSE(configureRowEncoder(rows, settings(), {}, 2));
  auto bandCoder = openRestatingEncoder(band, stream, "a band's x264");
  EXPECT_TRUE(bandCoder) << bandCoder.error().description;
  auto rowCoder = openRestatingEncoder(rows, stream, "rows' x264");
  EXPECT_TRUE(rowCoder) << rowCoder.error().description;
}

// Catches a coder whose settings drift from the stream's being opened
// anyway: it is refused, and the error says which field differs.
TEST(X264Configuration, MismatchedCoderIsRefusedSayingWhy) {
  const SkipLayout stream = streamLayout();
  x264_param_t band;
  ASSERT_FALSE(configureBandEncoder(band, settings(), {}, 128, 96, 32, 8));
  band.b_constrained_intra = 1;
  auto opened = openRestatingEncoder(band, stream, "a band's x264");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().description,
            "the slices of a band's x264 cannot go into the stream: constrained_intra_pred_flag is 1 where the "
            "stream has 0");
}

}  // namespace
}  // namespace dovrin::writer
