// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/io.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace dovrin::platform {

namespace {

// Drops the first `n` bytes of the pieces.
void consume(iovec*& iov, int& count, std::size_t n) {
  // Uses >= so that pieces of zero length are dropped too, even when n is 0; otherwise the write
  // loop would never see the count reach 0. With pieces of 4 and 6 bytes and n = 7, the first is
  // skipped and the second keeps its last 3 bytes.
  while (count > 0 && n >= iov->iov_len) {
    n -= iov->iov_len;
    ++iov;
    --count;
  }
  if (count > 0) {
    iov->iov_base = static_cast<std::uint8_t*>(iov->iov_base) + n;
    iov->iov_len -= n;
  }
}

}  // namespace

int writeAll(int fd, std::span<iovec> pieces) {
  return writeAll(fd, pieces, -1);
}

int writeAll(int fd, std::span<iovec> pieces, int cancelFd) {
  iovec* iov = pieces.data();
  auto count = static_cast<int>(pieces.size());
  while (count > 0) {
    const ssize_t n = ::writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        std::array<pollfd, 2> p{{{fd, POLLOUT, 0}, {cancelFd, POLLIN, 0}}};  // a negative fd is not polled
        if (::poll(p.data(), p.size(), -1) < 0 && errno != EINTR) return errno;
        // Any event on cancelFd counts, a hang-up or error included. It is looked at only when fd
        // would block, so writes that keep succeeding are not cancelled.
        if (p[1].revents) return ECANCELED;
        continue;
      }
      return errno;
    }
    consume(iov, count, static_cast<std::size_t>(n));
  }
  return 0;
}

int writeAll(int fd, std::span<const std::uint8_t> bytes) {
  iovec piece{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  return writeAll(fd, std::span(&piece, 1));
}

int writeAll(int fd, std::string_view bytes) {
  return writeAll(fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void exitProcess(int status) {
  // _Exit does not flush stdio buffers, so buffered output would be lost without this.
  std::fflush(stdout);
  std::_Exit(status);
}

}  // namespace dovrin::platform
