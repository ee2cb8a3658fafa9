#pragma once

namespace dovrin::rec {

// Makes writes to a vanished host fail quietly instead of killing the
// process: when the host dies, the end of standard input stops the recording,
// and the file must still be finished although the next event line has no
// reader. Called by the front end at start-up, before any thread starts.
void ignoreBrokenPipe();

}  // namespace dovrin::rec
