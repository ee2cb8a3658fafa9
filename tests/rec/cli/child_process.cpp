/*
 * Starts a program with pipes on its standard streams and gathers its output under deadlines. The
 * constructor prepares everything that allocates, forks, and keeps only the parent's pipe ends.
 * Both readLine and wait go through pump, which appends whatever is ready to the output buffers
 * and closes a pipe once it ends. A stored status means the child has been reaped, after which its
 * process id is no longer signalled or waited for.
 */
#include "rec/cli/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace dovrin::test {
namespace {

using Clock = std::chrono::steady_clock;

std::pair<OwnedFd, OwnedFd> makePipe() {
  int fds[2];
  // Close-on-exec keeps the child's program from inheriting stray pipe ends, such as the write end
  // of its own input, which would hide the end of that input. The copies dup2 makes lack the flag
  // and survive.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  return {OwnedFd(fds[0]), OwnedFd(fds[1])};
}

// Inherited entries named in the changes are dropped first, so an override appears once and a name
// without a value disappears.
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

// The pointers lead into the given strings, which must stay alive and unmodified until execve. The
// null ends the list as execve requires.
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
    // An empty entry means the current directory: "/a::/b" yields "/a", "." and "/b".
    const std::string dir = dirs.substr(start, colon == std::string::npos ? colon : colon - start);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) return name;
    start = colon + 1;
  }
}

// Exit code 3 gives 3; death by SIGKILL gives -9.
int decodeStatus(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw); }

}  // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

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
  auto [errRead, errWrite] = makePipe();
  // These are built before the fork because allocating memory in the child is not
  // async-signal-safe.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = childEnvironment(options.env);
  std::string file = programFile(args.at(0));
  auto argp = pointers(args);
  auto envp = pointers(env);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on.
    ::dup2(inRead.get(), STDIN_FILENO);
    ::dup2(outWrite.get(), STDOUT_FILENO);
    ::dup2(errWrite.get(), STDERR_FILENO);
    if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) ::_exit(126);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(file.c_str(), argp.data(), envp.data());
    ::_exit(127);
  }
  // The child's ends stay in the locals and close when the constructor returns. If the parent kept
  // a write end, its reads would never see the output end.
  in_ = std::move(inWrite);
  outPipe_ = std::move(outRead);
  errPipe_ = std::move(errRead);
  ::fcntl(outPipe_.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(errPipe_.get(), F_SETFL, O_NONBLOCK);
  if (options.closeStdin) in_.reset();
}

HostedProcess::~HostedProcess() {
  // Waiting after the kill leaves no zombie behind.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
  }
}

// Repeats after partial writes and interruptions; on any other failure the rest of the text is
// dropped without a report.
void HostedProcess::write(const std::string& text) {
  std::size_t done = 0;
  while (in_ && done < text.size()) {
    const ssize_t n = ::write(in_.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void HostedProcess::closeStdin() { in_.reset(); }

void HostedProcess::closeOutputs() {
  outPipe_.reset();
  errPipe_.reset();
}

// Only open pipes take a slot, so with standard output closed, standard error sits at index 0; the
// parallel arrays map a slot back to its buffer and owner.
bool HostedProcess::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2];
  std::string* sinks[2];
  OwnedFd* owners[2];
  nfds_t n = 0;
  for (auto [fd, sink] : {std::pair{&outPipe_, &out_}, std::pair{&errPipe_, &err_}})
    if (*fd) {
      fds[n] = {fd->get(), POLLIN, 0};
      sinks[n] = sink;
      owners[n++] = fd;
    }
  if (n == 0 || ::poll(fds, n, static_cast<int>(timeout.count())) <= 0) return false;
  bool progress = false;
  for (nfds_t i = 0; i < n; ++i) {
    // A hang-up counts too, since the read then returns the remaining data or zero for the end.
    if (!fds[i].revents) continue;
    char buffer[65536];
    const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
    if (got > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(got));
      progress = true;
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
      owners[i]->reset();
      progress = true;
    }
  }
  return progress;
}

// Consumed lines stay in the buffer and only the start index moves: with "a\nb\n" it goes 0, 2, 4.
// Lines already buffered are returned even after the pipe ended, but a last piece without a line
// feed is not.
std::optional<std::string> HostedProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto end = out_.find('\n', lineStart_);
    if (end != std::string::npos) {
      std::string line = out_.substr(lineStart_, end - lineStart_);
      lineStart_ = end + 1;
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !outPipe_) return std::nullopt;
    pump(left);
  }
}

std::optional<int> HostedProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!status_) {
    int raw = 0;
    // Checked before the deadline, so a zero timeout still notices a child that has already ended.
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      status_ = decodeStatus(raw);
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Reading keeps the child from blocking on a full pipe while it ends.
    const auto step = std::min(left, std::chrono::milliseconds(20));
    if (outputsOpen())
      pump(step);
    else
      ::poll(nullptr, 0, static_cast<int>(step.count()));
  }
  // Output can remain in the pipes after the exit. The zero timeout ends this once nothing is
  // ready, even if a descendant still holds a pipe open.
  while (outputsOpen() && pump(std::chrono::milliseconds(0))) {
  }
  return status_;
}

void HostedProcess::kill(int signal) {
  // A reaped child's id may belong to another process.
  if (!status_) ::kill(pid_, signal);
}

Finished runToEnd(const std::vector<std::string>& argv, const HostedProcess::Options& options,
                  std::chrono::milliseconds timeout) {
  HostedProcess::Options o = options;
  o.closeStdin = true;
  HostedProcess child(argv, o);
  Finished f;
  // At the deadline the status stays empty, the output so far is copied, and the destructor kills
  // the child.
  f.status = child.wait(timeout);
  f.out = child.out();
  f.err = child.err();
  return f;
}

}  // namespace dovrin::test
