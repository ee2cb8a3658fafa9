// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <memory>

#include "platform/mutex.h"
#include "rec/events.h"

namespace dovrin::rec {

class Recorder;

// Makes writes to a vanished host fail quietly instead of killing the
// process: when the host dies, the end of standard input stops the recording,
// and the file must still be finished although the next event line has no
// reader. Called by the front end at start-up, before any thread starts.
void ignoreBrokenPipe();

// The first thing the program does: holds SIGINT, SIGTERM and SIGHUP back
// from every thread and starts the one thread that receives them. Until a
// recording is handed over below, a signal ends the process with an "error"
// line and status 2.
void watchTerminationSignals();

// Until a recording is handed over, a signal ends the process with status 0
// and `answer` as its one line instead: an interrupted query (access,
// request) answers as a refused one does.
void answerTerminationSignalsWith(Json answer);

// While the returned hold lives, a signal waits for it: the recording being
// made is either handed over or the process ends without it, never with a
// half-made output.
[[nodiscard]] platform::MutexHold deferTerminationSignals();

// From now on the first signal stops `rec`, so an interrupted recording still
// leaves a finished file; a second one ends the process at once, for a finish
// that does not come. Takes over the hold of deferTerminationSignals().
void stopOnTerminationSignals(std::shared_ptr<Recorder> rec, platform::MutexHold hold);

}  // namespace dovrin::rec
