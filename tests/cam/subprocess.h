/*
 * Forks a child, drains both its output pipes in one poll loop until each is finished or the
 * deadline passes, then reaps it and fills a ProcessResult. Reading the two together keeps a child
 * that fills one pipe from blocking while the parent waits on the other. A child that overruns is
 * killed first, and what it wrote until then is kept.
 */
#pragma once

// Runs a program with its standard streams on pipes and collects what it
// writes, within a deadline.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace dovrin::test {

struct ProcessResult {
  std::vector<std::uint8_t> out;
  std::string err;
  int status = -1;  // exit status, or -1 when killed
  bool timedOut = false;
  double seconds = 0;  // from start to exit
};

// No input is ever written: heldOpen keeps the write end until the child is reaped, atEnd closes
// it right after the fork.
enum class Stdin { heldOpen, atEnd };

inline ProcessResult runProcess(const std::vector<std::string>& argv, Stdin input, double deadlineSeconds = 10) {
  int in[2], out[2], err[2];
  // Close-on-exec drops these descriptors in the new program while the dup2 copies stay; an
  // inherited in[1] would keep its input from ever ending.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return {};
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (input == Stdin::atEnd) ::close(in[1]);

  ProcessResult r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  const auto deadline = start + std::chrono::duration<double>(deadlineSeconds);
  char buf[65536];
  while (open > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // A timeout and an interrupting signal both lead back to the deadline check.
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (auto& f : fds) {
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(f.fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(f.fd);
        // poll skips negative descriptors, and the cleanup below closes only what is still open.
        f.fd = -1;
        --open;
      } else if (f.fd == out[0]) {
        r.out.insert(r.out.end(), buf, buf + n);
      } else {
        r.err.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  if (input == Stdin::heldOpen) ::close(in[1]);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace dovrin::test
