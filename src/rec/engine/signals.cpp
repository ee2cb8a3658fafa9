// SPDX-License-Identifier: GPL-2.0-or-later
#include "rec/engine/signals.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

#include "platform/io.h"
#include "rec/engine/recorder.h"

namespace dovrin::rec {
namespace {

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The host's terminal or session going away: the same request to stop.
  sigaddset(&set, SIGHUP);
  return set;
}

std::string nameOf(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signal);
  }
}

// What a signal acts on.
struct Watch {
  platform::Mutex lock;  // held by the front end while it makes the recording
  std::shared_ptr<Recorder> rec DOVRIN_GUARDED_BY(lock);
  Json answer DOVRIN_GUARDED_BY(lock);  // the line a signal ends a query with; null while there is none
};

std::shared_ptr<Watch> watch() {
  static const auto instance = std::make_shared<Watch>();
  return instance;
}

void receiveSignals(const std::shared_ptr<Watch>& w) {
  const sigset_t set = terminationSignals();
  int received = 0;
  if (sigwait(&set, &received) != 0) return;
  std::shared_ptr<Recorder> rec;
  {
    platform::MutexLocker guard(w->lock);
    // Ending under the lock: no recording can be made meanwhile.
    if (!w->rec && !w->answer.is_null()) {
      platform::writeAll(STDERR_FILENO, "stopped by " + nameOf(received) + "\n");
      endProcess(0, w->answer);
    }
    if (!w->rec) fail("failed", "stopped by " + nameOf(received) + " before the recording began");
    rec = w->rec;
  }
  rec->stop();
  if (sigwait(&set, &received) != 0) return;
  // The second one: let it end the process as it would have without us.
  signal(received, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(received);
}

pthread_t receiverThread;

void passToReceiver(int signal) {
  pthread_kill(receiverThread, signal);  // async-signal-safe; it has the signal blocked, so sigwait takes it
}

}  // namespace

void ignoreBrokenPipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

void watchTerminationSignals() {
  const sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts, so every thread inherits it
  std::thread receiver(receiveSignals, watch());
  receiverThread = receiver.native_handle();
  receiver.detach();
  // A thread that a runtime started before main (a sanitizer's) has the
  // signals unblocked, and the kernel may pick it: pass the signal on instead
  // of letting the default action end the process.
  struct sigaction action {};
  action.sa_handler = passToReceiver;
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

void answerTerminationSignalsWith(Json answer) {
  const auto w = watch();
  platform::MutexLocker guard(w->lock);
  w->answer = std::move(answer);
}

platform::MutexHold deferTerminationSignals() {
  return platform::MutexHold(watch()->lock);
}

void stopOnTerminationSignals(std::shared_ptr<Recorder> rec, platform::MutexHold hold) {
  if (!hold.holds()) hold = deferTerminationSignals();
  const auto w = watch();
  w->lock.assertHeld();  // by `hold`
  w->rec = std::move(rec);
}

}  // namespace dovrin::rec
