// SPDX-License-Identifier: GPL-2.0-or-later
// frame_num, idr_pic_id and picture order, as ITU-T H.264 7.4.3 and 8.2.1.3 have them.
#include "writer/h264/numbering.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/case_name.h"

namespace dovrin::writer {
namespace {

using test::CaseName;
using test::PrintTo;
using Role = PictureNumbering::Role;
using Numbers = PictureNumbering::Numbers;

// Feeds a sequence of pictures through one PictureNumbering and checks the numbers each picture
// gets against a table. A case is a list of steps with the numbers expected of them, paired by
// position. The numbering carries state from one call of next to the next, so the order of the
// steps matters: the same step can yield different numbers depending on what came before it.
struct Step {
  Role role;
  // The idr_pic_id an IDR picture asks for. It is passed to next for other roles too, where the
  // tables expect no id.
  std::uint32_t codedIdrPicId = 0;
};

struct NumberingCase {
  const char* name;
  // Sets where frame_num wraps: 4 gives a MaxFrameNum of 16, so 15 is followed by 0.
  int log2MaxFrameNum;
  std::vector<Step> steps;
  // One entry for each step: frame_num, idr_pic_id ({} unless the picture is an IDR picture), then
  // picture order.
  std::vector<Numbers> expected;
};

class Numbering : public ::testing::TestWithParam<NumberingCase> {};

// Catches a frame_num that does not count reference pictures from each IDR
// picture or does not wrap at MaxFrameNum, a picture none refers to moving
// it on, two IDR pictures next to each other with one idr_pic_id (a decoder
// then takes them for one picture), and a picture order that falls back at a
// wrap of frame_num.
TEST_P(Numbering, FollowsTheStandardsRules) {
  const NumberingCase& c = GetParam();
  // One object lives through the whole case, as the counts and the last IDR picture's id must
  // carry over between steps.
  PictureNumbering numbering(c.log2MaxFrameNum);
  // Stops the test on a length mismatch, since the loop indexes expected by the position in steps.
  ASSERT_EQ(c.steps.size(), c.expected.size());
  for (std::size_t i = 0; i < c.steps.size(); ++i)
    EXPECT_EQ(numbering.next(c.steps[i].role, c.steps[i].codedIdrPicId), c.expected[i]) << "picture " << i;
}

constexpr Step kIdr{Role::idr}, kRef{Role::reference}, kNonRef{Role::nonReference};
// Asks for the id kept for row keys, which the tables expect to come out as 2.
constexpr Step kRowKey{Role::idr, PictureNumbering::kRowKeyIdrPicId};
Step idrCodedAs(std::uint32_t id) {
  return {Role::idr, id};
}

// Order is twice the count of reference pictures since the IDR picture, and one less for a lone
// non-reference picture: after the IDR picture, a non-reference picture gets frame_num 1 and order
// 1, and the reference picture after it frame_num 1 and order 2. The count behind the order does
// not wrap: the seventeenth picture of the long case has frame_num 0 but order 32. An id changes
// only when the IDR picture directly before has the same one: 0, 0 becomes 0, 1 and two row keys
// become 2, 3, while a reference picture between two IDR pictures lets both keep 0.
INSTANTIATE_TEST_SUITE_P(Cases, Numbering,
                         ::testing::Values(NumberingCase{"CountsReferencePicturesFromEachIdr",
                                                         4,
                                                         {kIdr, kRef, kRef, idrCodedAs(1), kRef},
                                                         {{0, 0, 0}, {1, {}, 2}, {2, {}, 4}, {0, 1, 0}, {1, {}, 2}}},
                                           NumberingCase{"WrapsAtMaxFrameNumWithRisingOrder",
                                                         4,
                                                         {kIdr, kRef, kRef, kRef, kRef, kRef, kRef, kRef, kRef, kRef,
                                                          kRef, kRef, kRef, kRef, kRef, kRef, kRef, kRef},
                                                         {{0, 0, 0},
                                                          {1, {}, 2},
                                                          {2, {}, 4},
                                                          {3, {}, 6},
                                                          {4, {}, 8},
                                                          {5, {}, 10},
                                                          {6, {}, 12},
                                                          {7, {}, 14},
                                                          {8, {}, 16},
                                                          {9, {}, 18},
                                                          {10, {}, 20},
                                                          {11, {}, 22},
                                                          {12, {}, 24},
                                                          {13, {}, 26},
                                                          {14, {}, 28},
                                                          {15, {}, 30},
                                                          {0, {}, 32},
                                                          {1, {}, 34}}},
                                           NumberingCase{"NonReferenceSharesTheNextOnesFrameNum",
                                                         4,
                                                         {kIdr, kNonRef, kRef, kNonRef, kRef},
                                                         {{0, 0, 0}, {1, {}, 1}, {1, {}, 2}, {2, {}, 3}, {2, {}, 4}}},
                                           NumberingCase{"RowKeyAfterX264sKeyKeepsItsId",
                                                         4,
                                                         {idrCodedAs(0), kRowKey, idrCodedAs(0)},
                                                         {{0, 0, 0}, {0, 2, 0}, {0, 0, 0}}},
                                           NumberingCase{"NeighbouringIdrsWithOneIdAreToldApart",
                                                         4,
                                                         {idrCodedAs(0), idrCodedAs(0), kRowKey, kRowKey},
                                                         {{0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {0, 3, 0}}},
                                           NumberingCase{"IdrsApartKeepTheirIds",
                                                         4,
                                                         {idrCodedAs(0), kRef, idrCodedAs(0)},
                                                         {{0, 0, 0}, {1, {}, 2}, {0, 0, 0}}}),
                         CaseName{});

}  // namespace
}  // namespace dovrin::writer
