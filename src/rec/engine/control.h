// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <memory>

#include "rec/engine/recorder.h"

namespace dovrin::rec {

// The body of the control thread: reads lines from fd until "stop" or the end
// of input, turning "pause" and "resume" into the pause accounting, then calls
// stop() once. Lines end at LF (a CR before it goes too); tab and Unicode
// space separators around a word are ignored; anything else, including a line
// that is not UTF-8, is ignored. The fd stays open and belongs to the caller.
void controlLoop(const std::shared_ptr<Recorder>& rec, int fd);

}  // namespace dovrin::rec
