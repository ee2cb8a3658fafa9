#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
  // Waits for `events` on one descriptor; the count of ready descriptors.
  std::function<int(int fd, short events, int timeoutMs, short& revents)> poll;
  // Entry names of a directory, without "." and ".."; empty when unreadable.
  std::function<std::vector<std::string>(const std::string& dir)> listDir;
  // The path with every symbolic link resolved; empty when it cannot be.
  std::function<std::string(const std::string& path)> realPath;
};

// The table of the running kernel.
std::shared_ptr<const Syscalls> kernelSyscalls();

// A file descriptor that is closed through its table when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  UniqueFd(std::shared_ptr<const Syscalls> sys, int fd) : sys_(std::move(sys)), fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : sys_(std::move(o.sys_)), fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      sys_ = std::move(o.sys_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) sys_->close(fd_);
    fd_ = -1;
  }

 private:
  std::shared_ptr<const Syscalls> sys_;
  int fd_ = -1;
};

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
