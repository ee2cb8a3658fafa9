// SPDX-License-Identifier: GPL-2.0-or-later
#include "writer/h264/picture_plan.h"

#include <algorithm>

namespace dovrin::writer {
namespace {

// Half a second of pictures, at least one.
std::int64_t halfSecond(const StreamTraits& stream) {
  return std::max<std::int64_t>(stream.fps / 2, 1);
}

bool keyDue(const StreamTraits& stream, const CoderState& state, const PictureChange& picture) {
  return picture.index == 0 || picture.index - state.lastKeyIndex >= stream.keyInterval;
}

// A band pays while it is a small part of the picture (with its margins, at most half).
bool worthABand(const StreamTraits& stream, const MacroblockArea& a) {
  const auto extent = [](int first, int end, int whole) {
    return std::min(end + BandCoder::kMargin, whole) - std::max(first - BandCoder::kMargin, 0);
  };
  return a.firstRow < a.endRow && a.firstColumn < a.endColumn &&
         extent(a.firstRow, a.endRow, stream.rows) * extent(a.firstColumn, a.endColumn, stream.columns) * 2 <=
             stream.rows * stream.columns;
}

// Watches the changes of a picture bound for x264. Once they have stayed in
// a small rectangle for half a second (what a video in a window does, and
// typing does not), the plan opens a band for them and the picture goes to it.
void watchForBand(const StreamTraits& stream, const PictureChange& picture, PicturePlan& plan) {
  BandWatch& watch = plan.next.watch;
  const MacroblockArea area = picture.hasMap ? picture.area : MacroblockArea{};
  if (!worthABand(stream, area)) {
    watch = {};
    return;
  }
  const MacroblockArea grown{std::min(watch.area.firstRow, area.firstRow), std::max(watch.area.endRow, area.endRow),
                             std::min(watch.area.firstColumn, area.firstColumn),
                             std::max(watch.area.endColumn, area.endColumn)};
  if (watch.pictures > 0 && worthABand(stream, grown))
    watch = {grown, watch.pictures + 1};
  else
    watch = {area, 1};
  if (watch.pictures < halfSecond(stream) || !stream.ownPictures || !stream.rowKeys || !plan.next.keyQpKnown ||
      plan.next.bandUnavailable)
    return;
  // A band of whole rows where the level allows too few slices for one of
  // its width; none where that would not pay either.
  const auto band = BandCoder::areaFor(watch.area, stream.columns, stream.rows, stream.maxSlices);
  if (!band ||
      (band->endRow - band->firstRow) * (band->endColumn - band->firstColumn) * 2 > stream.rows * stream.columns) {
    watch = {};
    return;
  }
  plan.kind = PictureKind::band;
  plan.bandChanges = watch.area;
  plan.bandArea = band;
  watch = {};
}

// x264 is closed: its next picture, after it opens again, is a key picture.
void x264Closed(CoderState& state) {
  state.x264Stale = true;
  state.refinable = false;
}

// A picture of ours is queued. x264 holds back its last pictures until it is
// given another, and ours wait behind them: left alone for half a second, it
// gives them up and is closed.
void ownPictureQueued(const StreamTraits& stream, const Coders& coders, PicturePlan& plan) {
  ++plan.next.picturesSinceX264;
  const bool x264Open = coders.x264Open && !plan.bandArea;  // a band's opening closes x264
  if (x264Open && coders.x264Holding && plan.next.picturesSinceX264 >= halfSecond(stream)) {
    plan.closeX264 = true;
    x264Closed(plan.next);
  }
}

PicturePlan own(PicturePlan plan, PictureKind kind, const StreamTraits& stream, const Coders& coders) {
  plan.kind = kind;
  ownPictureQueued(stream, coders, plan);
  return plan;
}

PicturePlan rowKey(PicturePlan plan, const PictureChange& picture, const StreamTraits& stream, const Coders& coders) {
  plan.next.lastKeyIndex = picture.index;
  plan.next.x264Stale = true;
  return own(std::move(plan), PictureKind::rowKey, stream, coders);
}

// While a band is open, every picture whose changes it holds is the band's.
PicturePlan inBand(PicturePlan plan, const StreamTraits& stream, const Coders& coders, const PictureChange& picture,
                   bool keyDue) {
  plan.next.refinable = false;
  if (keyDue) {  // of rows: the band's x264 starts again after it
    plan.refreshBand = true;
    return rowKey(std::move(plan), picture, stream, coders);
  }
  return own(std::move(plan), picture.changes() ? PictureKind::band : PictureKind::repeat, stream, coders);
}

}  // namespace

void CoderState::x264Wrote(std::int64_t index, bool key, bool quantiserKnown) {
  if (key) lastKeyIndex = std::max(lastKeyIndex, index);
  keyQpKnown = keyQpKnown || quantiserKnown;
}

void CoderState::bandClosed() {
  watch = {};
  x264Stale = true;
}

void CoderState::bandOpeningFailed(bool unavailable) {
  bandClosed();
  x264Closed(*this);
  bandUnavailable = bandUnavailable || unavailable;
}

PicturePlan planPicture(const StreamTraits& stream, const CoderState& state, const Coders& coders,
                        const PictureChange& picture) {
  PicturePlan plan;
  plan.next = state;
  CoderState& next = plan.next;
  const bool due = keyDue(stream, state, picture);
  const bool changes = picture.changes();
  if (coders.bandOpen) {
    if (!changes || picture.bandHolds) return inBand(std::move(plan), stream, coders, picture, due);
    plan.closeBand = true;
    next.bandClosed();
  }
  // The first repeat of a still screen goes to x264 as a new picture: the first
  // coding of a picture that has just stopped changing is coarse, and x264
  // refines it once. A stand-in for a picture the encoder had no time for is
  // never refined: that would spend the time it lacks.
  const bool refine = picture.repeat == Repeat::same && next.refinable && !next.x264Stale;
  if (picture.repeat != Repeat::behind) next.refinable = false;
  // While x264 is not coding the pictures anyway, key pictures are made of rows
  // at the quantiser x264 chose for its last, so that they cost it as many bits.
  if (due && stream.rowKeys && next.keyQpKnown && (next.x264Stale || next.picturesSinceX264 >= stream.fps))
    return rowKey(std::move(plan), picture, stream, coders);
  if (stream.ownPictures && !due) {
    if (!changes && !refine) return own(std::move(plan), PictureKind::repeat, stream, coders);
    if (changes && picture.hasMap) {
      if (picture.raw == RawVerdict::fits) {
        next.x264Stale = true;
        return own(std::move(plan), PictureKind::patched, stream, coders);
      }
      plan.rawRunsDry = picture.raw == RawVerdict::short_;
    }
  }
  if (changes && !due && !picture.bandOpeningRefused) {
    watchForBand(stream, picture, plan);
    if (plan.bandArea) {
      x264Closed(next);  // x264 goes first: the two at once would hold both their memories
      return own(std::move(plan), PictureKind::band, stream, coders);
    }
  }
  plan.kind = PictureKind::x264;
  next.picturesSinceX264 = 0;
  plan.key = due || next.x264Stale;
  if (plan.key) {
    next.lastKeyIndex = picture.index;
    next.x264Stale = false;
  }
  // A key picture is coded finely enough: refining it would cost another pass over the whole picture.
  if (picture.repeat == Repeat::no && !plan.key) next.refinable = true;
  if (picture.repeat != Repeat::no && !refine)
    plan.hints = X264Hints::unchanged;
  else if (refine)
    plan.hints = X264Hints::refinement;
  else
    plan.hints = picture.hasMap ? X264Hints::changed : X264Hints::none;
  return plan;
}

MacroblockArea changedArea(const MacroblockMap& map) {
  MacroblockArea area{map.rows(), 0, map.columns(), 0};
  for (int row = 0; row < map.rows(); ++row) {
    const auto span = map.span(row);
    if (span.first == span.end) continue;
    area = {std::min(area.firstRow, row), row + 1, std::min(area.firstColumn, span.first),
            std::max(area.endColumn, span.end)};
  }
  return area;
}

}  // namespace dovrin::writer
