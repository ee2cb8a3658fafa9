// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/v4l2/syscalls.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace dovrin::platform::v4l2 {
namespace {

int errorOr(int r) {
  return r < 0 ? -errno : r;
}

std::vector<std::string> listDirectory(const std::string& dir) {
  std::vector<std::string> names;
  const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return names;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

std::string resolve(const std::string& path) {
  const std::unique_ptr<char, void (*)(void*)> r(::realpath(path.c_str(), nullptr), std::free);
  return r ? std::string(r.get()) : std::string();
}

}  // namespace

std::shared_ptr<const Syscalls> kernelSyscalls() {
  static const auto table = std::make_shared<const Syscalls>(Syscalls{
      .open = [](const std::string& path, int flags) { return errorOr(::open(path.c_str(), flags)); },
      .close = [](int fd) { return errorOr(::close(fd)); },
      .ioctl =
          [](int fd, unsigned long request, void* arg) {
            int r;
            do r = ::ioctl(fd, request, arg);
            while (r < 0 && errno == EINTR);
            return errorOr(r);
          },
      .mmap = [](std::size_t length, int fd, std::int64_t offset) -> void* {
        void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
        return p == MAP_FAILED ? nullptr : p;
      },
      .munmap = [](void* address, std::size_t length) { return errorOr(::munmap(address, length)); },
      .poll = [](std::span<pollfd> fds, int timeoutMs) { return errorOr(::poll(fds.data(), fds.size(), timeoutMs)); },
      .eventfd = [] { return errorOr(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); },
      .signal =
          [](int fd) {
            const std::uint64_t one = 1;
            return errorOr(static_cast<int>(::write(fd, &one, sizeof one)));
          },
      .listDir = listDirectory,
      .realPath = resolve,
  });
  return table;
}

}  // namespace dovrin::platform::v4l2
