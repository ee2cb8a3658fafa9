#pragma once

#include <memory>

namespace dovrin::rec {

class Recorder;

// Makes writes to a vanished host fail quietly instead of killing the
// process: when the host dies, the end of standard input stops the recording,
// and the file must still be finished although the next event line has no
// reader. Called by the front end at start-up, before any thread starts.
void ignoreBrokenPipe();

// Holds SIGINT and SIGTERM back from every thread created afterwards, so that
// only the watcher below receives them. Called before the recording set-up
// starts any thread.
void holdTerminationSignals();

// A thread that turns the first SIGINT or SIGTERM into a stop, so an
// interrupted recording still leaves a finished file; a second one ends the
// process at once, for a finish that does not come.
void stopOnTerminationSignals(const std::shared_ptr<Recorder>& rec);

}  // namespace dovrin::rec
