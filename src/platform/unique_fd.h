// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <functional>
#include <utility>

namespace dovrin::platform {

// A file descriptor with one owner, closed when dropped. A backend that
// reaches the kernel through a table of calls passes its own close, so a
// fake kernel in tests sees every close.
class UniqueFd {
 public:
  // Closes `fd`; 0, or a negative errno.
  using CloseFn = std::function<int(int fd)>;

  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(int fd, CloseFn close) : fd_(fd), close_(std::move(close)) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)), close_(std::move(o.close_)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
      close_ = std::move(o.close_);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up to a caller that closes it another way.
  int release() { return std::exchange(fd_, -1); }
  void reset() { close(); }
  // Closes now and says whether the kernel reported an error doing so (0 or an errno).
  int close();

 private:
  int fd_ = -1;
  CloseFn close_;  // empty: the kernel's close
};

}  // namespace dovrin::platform
