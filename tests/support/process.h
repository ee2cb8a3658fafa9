// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The one way tests run other programs: a background server that lives as
// long as its owner (ChildProcess), and a program run as the host runs it,
// with pipes on its standard streams (HostedProcess, runToEnd, runShell).

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dovrin::test {

// A child process that is ended (SIGTERM, then SIGKILL) and reaped when the
// object goes away.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess() { stop(); }

  // Starts `argv` (searched on PATH) with its output discarded and with
  // `extraEnv` ("NAME=value") added to the environment. `keepFd`, when not
  // negative, is passed on as descriptor 3. Empty when it cannot start.
  static ChildProcess spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {},
                            int keepFd = -1);

  explicit operator bool() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // SIGTERM, a short grace period, then SIGKILL; reaps the child.
  void stop();
  // SIGKILL at once; reaps the child.
  void kill();
  // Whether the child has ended (it is then reaped).
  bool exited();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// Whether `program` is found on PATH.
bool onPath(const std::string& program);

// "NAME=value" entries as changes to a child's environment.
std::map<std::string, std::optional<std::string>> environmentChanges(const std::vector<std::string>& entries);

// A descriptor that closes itself; move-only.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.release()) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  int release();
  void reset();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A program run as the host runs it: arguments, environment changes, and
// pipes on its three standard streams. Every wait has a deadline.
class HostedProcess {
 public:
  struct Options {
    // See environmentChanges for "NAME=value" lists.
    std::map<std::string, std::optional<std::string>> env;  // nullopt removes the variable
    bool closeStdin = false;                                // the child starts with its input already at its end
    // Standard output is a pipe whose reader has already gone (as `| head`
    // leaves it); nothing is collected from it.
    bool stdoutReaderGone = false;
    std::string workingDirectory;
  };

  HostedProcess(const std::vector<std::string>& argv, const Options& options);
  ~HostedProcess();  // kills a child still running
  HostedProcess(const HostedProcess&) = delete;
  HostedProcess& operator=(const HostedProcess&) = delete;

  void write(const std::string& text);
  void closeStdin();
  // Closes both of the child's output pipes on our side, as a host that dies.
  void closeOutputs();

  // The next line of standard output without its line feed, or none when the
  // output ended or the deadline passed.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // The next `n` bytes of standard output, or none when the output ended or
  // the deadline passed first.
  std::optional<std::string> readBytes(std::size_t n, std::chrono::milliseconds timeout);
  // Standard output not yet returned by readLine or readBytes, up to its end
  // or the deadline.
  std::string readToEnd(std::chrono::milliseconds timeout);
  // Waits for the exit, collecting all output; the exit status, or -signal
  // when a signal ended it, or none at the deadline.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void kill(int signal);

  pid_t pid() const { return pid_; }
  // Everything read from each stream so far (standard output includes the
  // lines readLine already returned).
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Reads what is ready within `timeout`; true when something was read or a
  // pipe ended.
  bool pump(std::chrono::milliseconds timeout);
  bool outputsOpen() const { return outPipe_ || errPipe_; }

  pid_t pid_ = -1;
  std::optional<int> status_;
  OwnedFd in_, outPipe_, errPipe_;
  std::string out_, err_;
  std::size_t consumed_ = 0;  // of out_, by readLine and readBytes
};

// Runs a program to its end with standard input at its end, as a one-shot
// command of the host.
struct Finished {
  std::optional<int> status;
  std::string out, err;
};
Finished runToEnd(const std::vector<std::string>& argv, const HostedProcess::Options& options = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Runs a shell command line to its end; its standard error is in `out` too,
// after whatever redirections the line itself makes.
Finished runShell(const std::string& command, std::chrono::milliseconds timeout = std::chrono::minutes(5));

}  // namespace dovrin::test
