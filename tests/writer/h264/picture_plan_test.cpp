// SPDX-License-Identifier: GPL-2.0-or-later
// The planner's choice of picture for each frame, from plain facts.
#include "writer/h264/picture_plan.h"

#include <gtest/gtest.h>

#include "support/case_name.h"

namespace dovrin::writer {
namespace {

using test::CaseName;
using test::PrintTo;

// A 320 × 192 screen at 30 fps with a key picture every 60 pictures, where pictures can be written without x264.
StreamTraits own() {
  StreamTraits s;
  s.ownPictures = s.rowKeys = true;
  s.keyInterval = 60;
  s.fps = 30;
  s.columns = 20;
  s.rows = 12;
  return s;
}
// The plain mode: x264 codes every picture.
StreamTraits plain() {
  StreamTraits s = own();
  s.ownPictures = s.rowKeys = false;
  return s;
}

// x264 has coded the pictures so far, its last a key picture.
CoderState settled() {
  CoderState s;
  s.keyQpKnown = true;
  return s;
}
Coders x264Open(bool holding = false) {
  Coders c;
  c.x264Open = true;
  c.x264Holding = holding;
  return c;
}
Coders bandOpen() {
  Coders c;
  c.bandOpen = true;
  return c;
}

// Three macroblocks in a row: small enough for a band, and for raw samples.
constexpr MacroblockArea kSmall{4, 5, 6, 9};

PictureChange newPicture(std::int64_t index, RawVerdict raw = RawVerdict::fits) {
  PictureChange p;
  p.index = index;
  p.hasMap = p.anyChanged = true;
  p.area = kSmall;
  p.raw = raw;
  return p;
}
PictureChange repeated(std::int64_t index, Repeat repeat = Repeat::same) {
  PictureChange p;
  p.index = index;
  p.repeat = repeat;
  return p;
}
PictureChange unknownChanges(std::int64_t index) {
  PictureChange p;
  p.index = index;
  return p;
}

struct Expected {
  PictureKind kind = PictureKind::x264;
  bool key = false;
  X264Hints hints = X264Hints::none;
  bool closeBand = false, closeX264 = false, refreshBand = false, rawRunsDry = false, opensBand = false;
  bool staleAfter = false;  // x264's next picture must be a key picture

  Expected& stale() {
    staleAfter = true;
    return *this;
  }
};
Expected picture(PictureKind kind) {
  Expected e;
  e.kind = kind;
  return e;
}
Expected byX264(bool key, X264Hints hints) {
  Expected e;
  e.key = key;
  e.hints = hints;
  return e;
}
template <class Change>
Expected with(Expected e, Change change) {
  change(e);
  return e;
}

struct PlanCase {
  const char* name;
  StreamTraits stream;
  CoderState state;
  Coders coders;
  PictureChange picture;
  Expected expected;
};

class Planner : public ::testing::TestWithParam<PlanCase> {};

// Catches a frame written as the wrong kind of picture: a repeat or a small
// change sent to x264 (its cost), a picture of ours x264 then predicts
// from without a key picture (a corrupt file), a key picture missed or doubled,
// a band opened too early, kept past a change outside it, or opened again
// after it failed, the plain mode writing anything but x264's pictures, and
// x264 left holding our pictures back.
TEST_P(Planner, ChoosesThePictureForWhatChanged) {
  const PlanCase& c = GetParam();
  const PicturePlan plan = planPicture(c.stream, c.state, c.coders, c.picture);
  const Expected& e = c.expected;
  EXPECT_EQ(plan.kind, e.kind);
  if (e.kind == PictureKind::x264) {
    EXPECT_EQ(plan.key, e.key);
    EXPECT_EQ(plan.hints, e.hints);
  }
  EXPECT_EQ(plan.closeBand, e.closeBand);
  EXPECT_EQ(plan.closeX264, e.closeX264);
  EXPECT_EQ(plan.refreshBand, e.refreshBand);
  EXPECT_EQ(plan.rawRunsDry, e.rawRunsDry);
  EXPECT_EQ(plan.bandArea.has_value(), e.opensBand);
  EXPECT_EQ(plan.next.x264Stale, e.staleAfter);
}

CoderState staleX264() {
  CoderState s = settled();
  s.x264Stale = true;
  return s;
}
CoderState refinable() {
  CoderState s = settled();
  s.refinable = true;
  return s;
}
CoderState watching(std::int64_t pictures) {
  CoderState s = settled();
  s.watch = {kSmall, pictures};
  return s;
}
CoderState bandUnavailable() {
  CoderState s = watching(14);
  s.bandUnavailable = true;
  return s;
}
CoderState idle(std::int64_t pictures) {
  CoderState s = settled();
  s.picturesSinceX264 = pictures;
  return s;
}
PictureChange inBand(PictureChange p, bool holds) {
  p.bandHolds = holds;
  return p;
}
PictureChange refusedByNewBand(PictureChange p) {
  p.bandOpeningRefused = true;
  return p;
}
CoderState neverKeyed() {
  CoderState s;
  s.x264Stale = true;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Planner,
    ::testing::Values(
        PlanCase{"FirstPictureIsX264sKey", own(), CoderState{}, x264Open(), newPicture(0),
                 byX264(true, X264Hints::changed)},
        PlanCase{"StillScreenIsSkipped", own(), settled(), x264Open(), repeated(5), picture(PictureKind::repeat)},
        PlanCase{"FirstRepeatRefinesTheCoarsePicture", own(), refinable(), x264Open(), repeated(5),
                 byX264(false, X264Hints::refinement)},
        PlanCase{"StandInIsNeverRefined", own(), refinable(), x264Open(), repeated(5, Repeat::behind),
                 picture(PictureKind::repeat)},
        PlanCase{"SmallChangeIsRaw", own(), settled(), x264Open(), newPicture(5),
                 picture(PictureKind::patched).stale()},
        PlanCase{"ShortBudgetRunsDryAndGoesToX264", own(), settled(), x264Open(), newPicture(5, RawVerdict::short_),
                 with(byX264(false, X264Hints::changed), [](Expected& e) { e.rawRunsDry = true; })},
        PlanCase{"LargeChangeGoesToX264", own(), settled(), x264Open(), newPicture(5, RawVerdict::tooLarge),
                 byX264(false, X264Hints::changed)},
        PlanCase{"X264AfterOurPicturesStartsWithAKey", own(), staleX264(), x264Open(), newPicture(5, RawVerdict::dry),
                 byX264(true, X264Hints::changed)},
        PlanCase{"UnknownChangesGoToX264", own(), settled(), x264Open(), unknownChanges(5),
                 byX264(false, X264Hints::none)},
        PlanCase{"KeyDueAfterOurPicturesIsOfRows", own(), staleX264(), x264Open(), repeated(60),
                 picture(PictureKind::rowKey).stale()},
        PlanCase{"KeyDueAfterASecondWithoutX264IsOfRows", own(), idle(30), Coders{}, repeated(60),
                 picture(PictureKind::rowKey).stale()},
        PlanCase{"KeyDueWhileX264CodesIsX264s", own(), settled(), x264Open(), newPicture(60),
                 byX264(true, X264Hints::changed)},
        PlanCase{"NoRowKeyBeforeX264sFirstKeyQuantiser", own(), neverKeyed(), Coders{}, repeated(60),
                 byX264(true, X264Hints::unchanged)},
        PlanCase{"X264LeftAloneHalfASecondIsClosed", own(), idle(14), x264Open(true), repeated(20),
                 with(picture(PictureKind::repeat).stale(), [](Expected& e) { e.closeX264 = true; })},
        PlanCase{"X264HoldingNothingStaysOpen", own(), idle(14), x264Open(), repeated(20),
                 picture(PictureKind::repeat)},
        PlanCase{"ChangesKeptToARectangleOpenABand", own(), watching(14), x264Open(),
                 newPicture(20, RawVerdict::tooLarge),
                 with(picture(PictureKind::band).stale(), [](Expected& e) { e.opensBand = true; })},
        PlanCase{"TooSoonForABand", own(), watching(13), x264Open(), newPicture(20, RawVerdict::tooLarge),
                 byX264(false, X264Hints::changed)},
        PlanCase{"NoBandWhereNoneOpens", own(), bandUnavailable(), x264Open(), newPicture(20, RawVerdict::tooLarge),
                 byX264(false, X264Hints::changed)},
        PlanCase{"PictureANewBandRefusedGoesToX264", own(), staleX264(), Coders{},
                 refusedByNewBand(newPicture(20, RawVerdict::tooLarge)), byX264(true, X264Hints::changed)},
        PlanCase{"ChangeInTheBandIsTheBands", own(), staleX264(), bandOpen(), inBand(newPicture(20), true),
                 picture(PictureKind::band).stale()},
        PlanCase{"RepeatInTheBandIsSkipped", own(), staleX264(), bandOpen(), repeated(20),
                 picture(PictureKind::repeat).stale()},
        PlanCase{"ChangeOutsideTheBandClosesIt", own(), staleX264(), bandOpen(),
                 inBand(newPicture(20, RawVerdict::tooLarge), false),
                 with(byX264(true, X264Hints::changed), [](Expected& e) { e.closeBand = true; })},
        PlanCase{"KeyDueInTheBandIsOfRows", own(), staleX264(), bandOpen(), inBand(newPicture(60), true),
                 with(picture(PictureKind::rowKey).stale(), [](Expected& e) { e.refreshBand = true; })},
        PlanCase{"PlainRepeatIsX264sUnchanged", plain(), settled(), x264Open(), repeated(5),
                 byX264(false, X264Hints::unchanged)},
        PlanCase{"PlainSmallChangeIsX264s", plain(), settled(), x264Open(), newPicture(5),
                 byX264(false, X264Hints::changed)},
        PlanCase{"PlainKeyIsX264s", plain(), idle(30), x264Open(), repeated(60), byX264(true, X264Hints::unchanged)},
        PlanCase{"PlainNeverOpensABand", plain(), watching(14), x264Open(), newPicture(20),
                 byX264(false, X264Hints::changed)}),
    CaseName{});

// Catches the watch for a band counting pictures whose changes wander over
// the screen: only changes kept to a small rectangle count, grown to hold them all.
TEST(PlannerWatch, CountsOnlyChangesKeptToASmallRectangle) {
  CoderState state = watching(3);
  PictureChange near = newPicture(20, RawVerdict::tooLarge);
  near.area = {4, 6, 7, 10};
  auto plan = planPicture(own(), state, x264Open(), near);
  EXPECT_EQ(plan.next.watch, (BandWatch{{4, 6, 6, 10}, 4}));
  PictureChange everywhere = newPicture(21, RawVerdict::tooLarge);
  everywhere.area = {0, 12, 0, 20};
  plan = planPicture(own(), plan.next, x264Open(), everywhere);
  EXPECT_EQ(plan.next.watch, BandWatch{});
}

}  // namespace
}  // namespace dovrin::writer
