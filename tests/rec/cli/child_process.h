#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dovrin::test {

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
    std::map<std::string, std::optional<std::string>> env;  // nullopt removes the variable
    bool closeStdin = false;  // the child starts with its input already at its end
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
  std::size_t lineStart_ = 0;
};

// Runs a program to its end with standard input at its end, as a one-shot
// command of the host.
struct Finished {
  std::optional<int> status;
  std::string out, err;
};
Finished runToEnd(const std::vector<std::string>& argv, const HostedProcess::Options& options = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace dovrin::test
