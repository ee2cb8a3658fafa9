// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace dovrin::platform {

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  // Linux releases the descriptor even when close fails, so never retry it.
  const int fd = std::exchange(fd_, -1);
  if (close_) return -close_(fd);
  return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace dovrin::platform
