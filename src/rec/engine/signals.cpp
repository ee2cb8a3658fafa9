#include "rec/engine/signals.h"

#include <pthread.h>

#include <csignal>
#include <thread>

#include "rec/engine/recorder.h"

namespace dovrin::rec {
namespace {

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void ignoreBrokenPipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

void holdTerminationSignals() {
  const sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void stopOnTerminationSignals(const std::shared_ptr<Recorder>& rec) {
  std::thread([rec] {
    const sigset_t set = terminationSignals();
    int received = 0;
    if (sigwait(&set, &received) != 0) return;
    rec->stop();
    if (sigwait(&set, &received) != 0) return;
    // The second one: let it end the process as it would have without us.
    signal(received, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(received);
  }).detach();
}

}  // namespace dovrin::rec
