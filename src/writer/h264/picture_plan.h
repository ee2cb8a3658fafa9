// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <optional>

#include "writer/h264/band_coder.h"

namespace dovrin::writer {

// Which kind of picture the track writes for a frame, decided from plain
// facts: what changed, what the coders hold, what is due. Nothing here codes
// or writes; the track's executors carry a plan out.

// What a frame is to the picture before it.
enum class Repeat {
  no,      // a new picture
  same,    // the picture before it again: the screen has not changed
  behind,  // the picture before it stands in for a new one the encoder had no time for
};

enum class PictureKind {
  x264,     // coded by the stream's x264
  repeat,   // every macroblock skipped: the picture before
  patched,  // the picture before with the changed macroblocks as raw samples
  rowKey,   // a key picture of per-row slices (KeyRows)
  band,     // the band coder's slices, the rest skipped
};

// What x264 is told of the macroblocks of its picture.
enum class X264Hints {
  none,        // any may have changed
  changed,     // those the picture's map sets changed
  refinement,  // the picture again, to refine the last one's changes and their neighbours
  unchanged,   // none changed: a repeat
};

// Whether the raw-sample budget takes a picture's changed macroblocks.
enum class RawVerdict {
  fits,
  tooLarge,  // more than one picture may take
  dry,       // it ran dry and is filling again
  short_,    // fewer bytes left than these take: it runs dry
};

// The macroblocks x264's last pictures changed, and how many pictures in a row kept to them.
struct BandWatch {
  MacroblockArea area;
  std::int64_t pictures = 0;
  bool operator==(const BandWatch&) const = default;
};

// What stays the same for the whole track.
struct StreamTraits {
  bool ownPictures = false;  // repeats, raw macroblocks and bands can be written without x264
  bool rowKeys = false;      // key pictures of rows can be made
  std::int64_t keyInterval = 1;
  std::int64_t fps = 1;
  int columns = 0, rows = 0;  // of the picture, in macroblocks
  std::optional<std::uint32_t> maxSlices;
};

// What the planner remembers from one picture to the next. Changed by the
// plans it makes, and by the events below that only the coders see.
struct CoderState {
  bool x264Stale = false;  // the file shows pictures x264 has not coded: its next must be a key picture
  bool refinable = false;  // x264 coded a new picture last, coarsely
  std::int64_t lastKeyIndex = 0;
  std::int64_t picturesSinceX264 = 0;  // since x264 was last given a picture
  bool keyQpKnown = false;             // x264 has coded a key picture, whose quantiser rows take
  BandWatch watch;
  bool bandUnavailable = false;  // a band coder would not open another time either
  bool operator==(const CoderState&) const = default;

  // x264 wrote picture `index`: a key picture when `key` (one it was asked
  // for, or of its own choosing); `quantiserKnown`: an IDR picture whose
  // quantiser is kept for rows of key pictures.
  void x264Wrote(std::int64_t index, bool key, bool quantiserKnown);
  // The band was closed (a picture's changes left it, or it refused one): x264 has not seen its pictures.
  void bandClosed();
  // The band planned for a picture did not open (`unavailable`: nor will one
  // later), or refused its first picture; x264 was closed for it.
  void bandOpeningFailed(bool unavailable);
};

// What the coders hold as the picture comes.
struct Coders {
  bool x264Open = false;
  bool x264Holding = false;  // x264 holds pictures back that ours wait behind
  bool bandOpen = false;
};

// One frame as the planner sees it.
struct PictureChange {
  std::int64_t index = 0;  // counted from the first picture
  Repeat repeat = Repeat::no;
  bool hasMap = false;                    // which macroblocks changed is known
  bool anyChanged = false;                // with a map: it sets any
  MacroblockArea area;                    // with a map: the rectangle of those set
  RawVerdict raw = RawVerdict::tooLarge;  // with a map: whether raw samples of them fit the budget
  bool bandHolds = false;                 // the open band holds every changed macroblock
  bool bandOpeningRefused = false;        // a band opened for this picture refused it: x264 codes it

  bool changes() const { return repeat == Repeat::no && (!hasMap || anyChanged); }
};

struct PicturePlan {
  PictureKind kind = PictureKind::x264;
  bool closeBand = false;    // first: the open band cannot take this picture
  bool closeX264 = false;    // after an own picture is queued: x264 was left alone for half a second
  bool refreshBand = false;  // a row key: the band's next picture is intra
  bool rawRunsDry = false;   // the raw budget was short for this picture
  // A band to open for this picture (x264 closed first): where its changes lie, and its area.
  std::optional<MacroblockArea> bandChanges, bandArea;
  bool key = false;  // an x264 picture: a key picture
  X264Hints hints = X264Hints::none;
  CoderState next;  // once the picture is written as planned
};

PicturePlan planPicture(const StreamTraits& stream, const CoderState& state, const Coders& coders,
                        const PictureChange& picture);

// The rectangle of macroblocks that `map` sets; empty when none is.
MacroblockArea changedArea(const MacroblockMap& map);

}  // namespace dovrin::writer
