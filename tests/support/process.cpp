// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

// Starts programs for tests and either keeps them running or talks to them through pipes. Both
// kinds fill a Launch in the parent and pass it to launch(), which forks and executes. A
// ChildProcess is a background server that is stopped politely and dies with its parent. A
// HostedProcess has its three standard streams on pipes: pump() does the reading for the other
// methods and appends to out_ and err_, while consumed_ marks how much of out_ has been handed
// out. Once a child is reaped its pid may be used again, so both classes record that and signal it
// no more.
extern char** environ;

namespace dovrin::test {
namespace {

using Clock = std::chrono::steady_clock;

// Close-on-exec keeps the ends out of other children; a stray copy of a write end would keep the
// reader from seeing end of file.
std::pair<OwnedFd, OwnedFd> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  return {OwnedFd(fds[0]), OwnedFd(fds[1])};
}

// A changed name is first left out of the inherited entries and then added if it has a value. So a
// value replaces the old one without a duplicate, and an empty optional removes the variable.
std::vector<std::string> childEnvironment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (!changes.count(name)) env.push_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (value) env.push_back(name + "=" + *value);
  return env;
}

// The list ends in null, as execve requires. It points into the strings, so they must outlive it
// and stay unchanged.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// The program file for `name`: itself when it names a path, else the first
// executable of that name on PATH. Looked up here, as the child may only
// make async-signal-safe calls.
std::string programFile(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = dirs.find(':', start);
    // For a PATH of /a:/b the first round takes /a with the colon at 2, the second starts at 3 and
    // takes /b, the last.
    const std::string dir = dirs.substr(start, colon == std::string::npos ? colon : colon - start);
    // An empty entry in PATH means the current directory.
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // Not found: the bare name comes back. onPath() relies on this to tell a miss from a hit.
    if (colon == std::string::npos) return name;
    start = colon + 1;
  }
}

// One number for both endings: exit code 3 gives 3, death by SIGKILL gives -9.
int decodeStatus(int raw) {
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
}

// What a child starts with; everything is prepared before the fork, as the
// child may only make async-signal-safe calls.
struct Launch {
  std::string program;  // a path
  std::vector<std::string> argv, env;
  int stdio[3] = {-1, -1, -1};  // the child's standard streams; -1 is /dev/null
  int keepFd = -1;              // passed on as descriptor 3 when not negative
  bool dieWithParent = false;
  std::string workingDirectory;
};

// Forks and runs `l`; the child's pid, or -1.
pid_t launch(Launch l) {
  // The pointers refer to the strings of this function's own copy of the launch data, which lives
  // until the exec.
  auto argp = pointers(l.argv);
  auto envp = pointers(l.env);
  const char* directory = l.workingDirectory.empty() ? nullptr : l.workingDirectory.c_str();
  // Read before the fork, so the child can tell whether its parent is still the same.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  // The parent leaves here, with the pid or with -1 when the fork failed; the rest runs in the
  // child.
  if (pid != 0) return pid;
  if (l.dieWithParent) {
    // Dies with the test process, so that a crashed test leaves no server behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have ended before the prctl took effect, and then no signal would ever come;
    // a changed parent pid shows it.
    if (::getppid() != parent) ::_exit(127);
  }
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // dup2 leaves close-on-exec off on the copies, so the program keeps 0 to 2 while the originals
  // close at the exec.
  for (int i = 0; i < 3; ++i) ::dup2(l.stdio[i] >= 0 ? l.stdio[i] : devnull, i);
  // Copying descriptor 3 onto itself would do nothing and leave its close-on-exec flag set, so the
  // flag is cleared directly.
  if (l.keepFd == 3)
    ::fcntl(3, F_SETFD, 0);
  else if (l.keepFd >= 0)
    ::dup2(l.keepFd, 3);
  // Comes before the exec, so a relative program path is resolved from the new directory. Exit
  // code 126 sets this failure apart from the 127 of a failed exec.
  if (directory && ::chdir(directory) != 0) ::_exit(126);
  ::signal(SIGPIPE, SIG_DFL);
  ::execve(l.program.c_str(), argp.data(), envp.data());
  ::_exit(127);
}

}  // namespace

// The child held so far is stopped first, which can take the whole grace period of stop(). The
// source is emptied so that two objects never own one pid.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

ChildProcess ChildProcess::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                                 int keepFd) {
  Launch l;
  l.program = programFile(argv.at(0));
  l.argv = argv;
  l.env = childEnvironment(environmentChanges(extraEnv));
  l.keepFd = keepFd;
  // Linux ties this signal to the thread that forked, so a server started from a short-lived
  // thread ends with that thread.
  l.dieWithParent = true;
  const pid_t pid = launch(std::move(l));
  // Only a failed fork gives an empty object. A program that cannot be executed shows up as a
  // child that soon exits with 127.
  if (pid < 0) return {};
  return ChildProcess(pid);
}

// Also reaps the child and forgets its pid, so a later stop() or kill() does nothing. An empty
// object counts as exited.
bool ChildProcess::exited() {
  if (pid_ <= 0) return true;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return true;
  }
  return false;
}

// Asks with SIGTERM, waits up to 3 seconds and then falls back to kill(). Either way the child has
// been reaped on return.
void ChildProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!exited()) {
    if (std::chrono::steady_clock::now() > deadline) return kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling a child's end, bounded by the deadline
  }
}

void ChildProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // This wait has no time limit, since a process cannot catch or ignore SIGKILL.
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::map<std::string, std::optional<std::string>> environmentChanges(const std::vector<std::string>& entries) {
  std::map<std::string, std::optional<std::string>> changes;
  for (const auto& e : entries) {
    // Splits at the first equals sign, so A=b=c sets A to b=c. An entry without one sets an empty
    // value and does not unset the name; of two entries for a name the later wins.
    const auto eq = e.find('=');
    changes[e.substr(0, eq)] = eq == std::string::npos ? std::string() : e.substr(eq + 1);
  }
  return changes;
}

bool onPath(const std::string& program) {
  // A miss returns the name unchanged, while a hit has a directory in front. Names with a slash
  // are never looked up and give false.
  return program.find('/') == std::string::npos && programFile(program) != program;
}

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

// The caller now has to close the descriptor; the destructor will not.
int OwnedFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void OwnedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

HostedProcess::HostedProcess(const std::vector<std::string>& argv, const Options& options) {
  auto [inRead, inWrite] = makePipe();
  auto [outRead, outWrite] = makePipe();
  // Closed before the fork, so that the child's very first write to standard output already finds
  // no reader.
  if (options.stdoutReaderGone) outRead.reset();
  auto [errRead, errWrite] = makePipe();
  Launch l;
  l.program = programFile(argv.at(0));
  l.argv = argv;
  l.env = childEnvironment(options.env);
  l.stdio[0] = inRead.get();
  l.stdio[1] = outWrite.get();
  l.stdio[2] = errWrite.get();
  l.workingDirectory = options.workingDirectory;
  pid_ = launch(std::move(l));
  // The destructor does not run when a constructor throws, but the pipe ends are objects of their
  // own and still close.
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // Only this side's ends are kept. The child's ends close when the constructor returns, without
  // which the outputs would never reach end of file here.
  in_ = std::move(inWrite);
  outPipe_ = std::move(outRead);
  errPipe_ = std::move(errRead);
  // Lets pump() read without the risk of blocking. The flag is on the read ends alone, so the
  // child's writes still block as usual.
  if (outPipe_) ::fcntl(outPipe_.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(errPipe_.get(), F_SETFL, O_NONBLOCK);
  if (options.closeStdin) in_.reset();
}

HostedProcess::~HostedProcess() {
  // A child whose status is known has been reaped, and its pid must not be signalled.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
  }
}

void HostedProcess::write(const std::string& text) {
  // A process that has ended takes no more input: the write fails, and the
  // SIGPIPE it raises is held back from this thread and taken, not left to
  // end the test.
  sigset_t pipe, before;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, &before);
  // A pipe may take only part of the text, so the rest is sent in further rounds. After an error
  // what remains is dropped without notice to the caller.
  std::size_t done = 0;
  while (in_ && done < text.size()) {
    const ssize_t n = ::write(in_.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) {
      // The zero timeout takes the pending SIGPIPE at once; left pending, it would be delivered as
      // soon as the old mask returns.
      const timespec now{};
      ::sigtimedwait(&pipe, nullptr, &now);
    }
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void HostedProcess::closeStdin() {
  in_.reset();
}

void HostedProcess::closeOutputs() {
  outPipe_.reset();
  errPipe_.reset();
}

// One round of poll and read over both outputs. True when bytes came in or a stream ended; false
// on a timeout or when both are closed.
bool HostedProcess::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2];
  std::string* sinks[2];
  OwnedFd* owners[2];
  nfds_t n = 0;
  // Only open pipes enter the arrays, packed from the front, so sinks and owners map a slot back
  // to its stream.
  for (auto [fd, sink] : {std::pair{&outPipe_, &out_}, std::pair{&errPipe_, &err_}})
    if (*fd) {
      fds[n] = {fd->get(), POLLIN, 0};
      sinks[n] = sink;
      owners[n++] = fd;
    }
  if (n == 0 || ::poll(fds, n, static_cast<int>(timeout.count())) <= 0) return false;
  bool progress = false;
  for (nfds_t i = 0; i < n; ++i) {
    // A hang-up counts here too; the read then returns what is left, or 0 at the end.
    if (!fds[i].revents) continue;
    char buffer[65536];
    const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
    if (got > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(got));
      progress = true;
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
      // End of file or a real error closes this side, which is how the read loops learn that no
      // more will come.
      owners[i]->reset();
      progress = true;
    }
  }
  return progress;
}

// The buffer is searched before the clock, so even a zero timeout returns a line already read.
// From ab, newline, cd it returns ab and sets consumed_ to 3; cd stays until its newline comes or
// readToEnd() takes it.
std::optional<std::string> HostedProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto end = out_.find('\n', consumed_);
    if (end != std::string::npos) {
      std::string line = out_.substr(consumed_, end - consumed_);
      consumed_ = end + 1;
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !outPipe_) return std::nullopt;
    pump(left);
  }
}

// All n bytes or none: on a timeout those that did arrive stay in the buffer for the next read.
std::optional<std::string> HostedProcess::readBytes(std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (out_.size() - consumed_ < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !outPipe_) return std::nullopt;
    pump(left);
  }
  std::string bytes = out_.substr(consumed_, n);
  consumed_ += n;
  return bytes;
}

// Returns what has arrived even when the time runs out before end of file, so the result alone
// does not tell the two apart.
std::string HostedProcess::readToEnd(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !outPipe_) break;
    pump(left);
  }
  std::string rest = out_.substr(consumed_);
  consumed_ = out_.size();
  return rest;
}

// Can be called again after a timeout, and once the status is known it returns without waiting for
// the child.
std::optional<int> HostedProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!status_) {
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      status_ = decodeStatus(raw);
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The child's end does not wake poll by itself, so the status is looked at again at least
    // every 20 ms or so.
    if (left.count() <= 0) return std::nullopt;
    // Reading keeps the child from blocking on a full pipe while it ends.
    const auto step = std::min(left, std::chrono::milliseconds(20));
    if (outputsOpen())
      pump(step);
    else
      ::poll(nullptr, 0, static_cast<int>(step.count()));
  }
  // Takes what the ended child left in the pipes. It stops when nothing is waiting, so a
  // grandchild that still holds a pipe open but stays silent cannot hold up the call.
  while (outputsOpen() && pump(std::chrono::milliseconds(0))) {
  }
  return status_;
}

void HostedProcess::kill(int signal) {
  // The status is known only after wait() has seen the end; until then the pid is still the
  // child's, as it has not been reaped.
  if (!status_) ::kill(pid_, signal);
}

Finished runToEnd(const std::vector<std::string>& argv, const HostedProcess::Options& options,
                  std::chrono::milliseconds timeout) {
  HostedProcess::Options o = options;
  // Set whatever the caller chose, since nobody would write to the input and a program that reads
  // it would wait until the timeout.
  o.closeStdin = true;
  HostedProcess child(argv, o);
  Finished f;
  // On a timeout the status is empty and the output so far is kept; the child is killed when it
  // goes out of scope.
  f.status = child.wait(timeout);
  f.out = child.out();
  f.err = child.err();
  return f;
}

Finished runShell(const std::string& command, std::chrono::milliseconds timeout) {
  // For ls the shell runs ls 2>&1, so errors land in out among the normal output, in the order
  // written.
  return runToEnd({"/bin/sh", "-c", command + " 2>&1"}, {}, timeout);
}

}  // namespace dovrin::test
