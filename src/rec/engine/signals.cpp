#include "rec/engine/signals.h"

#include <csignal>

namespace dovrin::rec {

void ignoreBrokenPipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace dovrin::rec
