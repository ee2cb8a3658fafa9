// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace dovrin::platform::v4l2 {

// Every way the camera layer reaches the kernel, one call deep each. Failures
// come back as a negative errno (null for mmap); ioctl retries EINTR itself.
// Tests substitute a table that speaks to a fake device.
struct Syscalls {
  std::function<int(const std::string& path, int flags)> open;
  std::function<int(int fd)> close;
  std::function<int(int fd, unsigned long request, void* arg)> ioctl;
  std::function<void*(std::size_t length, int fd, std::int64_t offset)> mmap;
  std::function<int(void* address, std::size_t length)> munmap;
  // Waits until one of the descriptors is ready (no time limit when
  // `timeoutMs` is negative); the count of ready descriptors.
  std::function<int(std::span<pollfd> fds, int timeoutMs)> poll;
  // A new eventfd with a count of 0, non-blocking and closed on exec.
  std::function<int()> eventfd;
  // Adds one to an eventfd's count, which wakes whoever polls it.
  std::function<int(int fd)> signal;
  // Entry names of a directory, without "." and ".."; empty when unreadable.
  std::function<std::vector<std::string>(const std::string& dir)> listDir;
  // The path with every symbolic link resolved; empty when it cannot be.
  std::function<std::string(const std::string& path)> realPath;
};

// The table of the running kernel.
std::shared_ptr<const Syscalls> kernelSyscalls();

// A file descriptor that is closed through the table when dropped.
inline UniqueFd ownFd(std::shared_ptr<const Syscalls> sys, int fd) {
  return UniqueFd(fd, [sys = std::move(sys)](int f) { return sys->close(f); });
}

// A memory mapping that is unmapped through its table when dropped.
class Mapping {
 public:
  Mapping(std::shared_ptr<const Syscalls> sys, void* address, std::size_t length)
      : sys_(std::move(sys)), address_(address), length_(length) {}
  Mapping(Mapping&& o) noexcept
      : sys_(std::move(o.sys_)), address_(std::exchange(o.address_, nullptr)), length_(o.length_) {}
  Mapping& operator=(Mapping&&) = delete;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (address_) sys_->munmap(address_, length_);
  }

  const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(address_); }
  std::size_t size() const { return length_; }

 private:
  std::shared_ptr<const Syscalls> sys_;
  void* address_;
  std::size_t length_;
};

}  // namespace dovrin::platform::v4l2
