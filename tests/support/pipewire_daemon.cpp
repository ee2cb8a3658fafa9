// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/pipewire_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace dovrin::test {
namespace {

// Bounds how long a starting component is waited for; start-up takes well
// under a second here.
constexpr auto kStartDeadline = std::chrono::seconds(10);

// True once a socket exists at the path; no connection is tried. Watching the owner as well lets a
// process that dies at once fail the start without the full wait, and exited() reaps it on the
// way.
bool waitForSocket(const std::string& path, ChildProcess& owner) {
  const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
    if (owner.exited()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling a file's appearance, bounded
  }
  return false;
}

}  // namespace

// For a dir of /tmp/x the runtime directory is /tmp/x/run and the bus address
// unix:path=/tmp/x/bus. Both read dir_, so it must stay declared ahead of them: members are
// initialised in that order.
PipeWireDaemon::PipeWireDaemon(std::string dir)
    : dir_(std::move(dir)), runtimeDir_(dir_ + "/run"), busAddress_("unix:path=" + dir_ + "/bus") {}

std::unique_ptr<PipeWireDaemon> PipeWireDaemon::start(std::string* why) {
  for (const char* program : {"pipewire", "wireplumber", "dbus-daemon"})
    if (!onPath(program)) {
      *why = std::string(program) + " is not installed (scripts/test installs it)";
      return nullptr;
    }
  // A writable array, as mkdtemp puts the chosen name in place of the X's.
  char pattern[] = "/tmp/dovrin-pw.XXXXXX";
  if (!::mkdtemp(pattern)) {
    *why = "cannot make a runtime directory";
    return nullptr;
  }
  // From here the object owns the directory, so a failed launch below also stops what did start
  // and removes the files.
  auto daemon = std::make_unique<PipeWireDaemon>(pattern);
  ::mkdir(daemon->runtimeDir_.c_str(), 0700);
  if (!daemon->launch(why)) return nullptr;
  return daemon;
}

// The processes stop first, so that none of them writes into the directory while it is removed.
// The error_code overload keeps a failed removal from throwing out of the destructor.
PipeWireDaemon::~PipeWireDaemon() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::vector<std::string> PipeWireDaemon::clientEnv() const {
  return {"XDG_RUNTIME_DIR=" + runtimeDir_, "PIPEWIRE_REMOTE=pipewire-0", "DBUS_SESSION_BUS_ADDRESS=" + busAddress_};
}

// On failure the processes already started stay in their members until stop() runs, through the
// destructor or the next restart().
bool PipeWireDaemon::launch(std::string* why) {
  const auto env = clientEnv();
  pipewire_ = ChildProcess::spawn({"pipewire"}, env);
  if (!pipewire_ || !waitForSocket(runtimeDir_ + "/pipewire-0", pipewire_)) {
    *why = "pipewire did not start";
    return false;
  }
  // With --nofork the bus stays the process that was spawned, so that stop() reaches it.
  bus_ = ChildProcess::spawn({"dbus-daemon", "--session", "--nofork", "--address=" + busAddress_}, env);
  if (!bus_ || !waitForSocket(dir_ + "/bus", bus_)) {
    *why = "the session bus did not start";
    return false;
  }
  // The session manager links streams to cameras; it needs the daemon's
  // socket to exist when it starts.
  sessionManager_ = ChildProcess::spawn({"wireplumber"}, env);
  if (!sessionManager_) {
    *why = "wireplumber did not start";
    return false;
  }
  return true;
}

// Reverse order of the start, so the session manager goes before the bus and daemon it uses.
void PipeWireDaemon::stop() {
  sessionManager_.stop();
  bus_.stop();
  pipewire_.stop();
}

// The paths do not change, so an environment taken from clientEnv() earlier still fits.
bool PipeWireDaemon::restart(std::string* why) {
  stop();
  return launch(why);
}

ChildProcess startVirtualCamera(const PipeWireDaemon& daemon, const std::vector<std::string>& args, std::string* why) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    *why = "no pipe";
    return {};
  }
  std::vector<std::string> argv{VIRTUAL_CAMERA_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  // The camera gets the pipe's write end as descriptor 3. This process must close its own copy
  // afterwards, or the camera's death would not show as end of file.
  ChildProcess camera = ChildProcess::spawn(argv, daemon.clientEnv(), ready[1]);
  ::close(ready[1]);
  // It writes a line once its node is registered, or closes the pipe by dying.
  pollfd p{ready[0], POLLIN, 0};
  char line[8] = {};
  // A closed pipe wakes poll as well; only a read of at least one byte tells a camera that is up
  // from one that died.
  const bool up = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kStartDeadline).count())) == 1 &&
                  ::read(ready[0], line, sizeof line) > 0;
  ::close(ready[0]);
  if (!up) {
    *why = "the virtual camera did not come up";
    return {};
  }
  return camera;
}

}  // namespace dovrin::test
