#pragma once

#include <sys/types.h>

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

}  // namespace dovrin::test
