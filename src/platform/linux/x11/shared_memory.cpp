// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/x11/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace dovrin::platform::x11 {

std::shared_ptr<SharedMemory> SharedMemory::create(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  UniqueFd fd(memfd_create("dovrin-frame", MFD_CLOEXEC));
  if (!fd.valid() || ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0) return nullptr;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) return nullptr;
  return std::make_shared<SharedMemory>(Made{}, std::move(fd), static_cast<std::uint8_t*>(p), bytes);
}

SharedMemory::~SharedMemory() {
  munmap(data_, size_);
}

bool SharedMemory::attach(const Connection& c, xcb_shm_seg_t seg) const {
  // xcb closes the descriptor it sends, so it gets a copy.
  const int copy = fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  return !checkRequest(c.get(), xcb_shm_attach_fd_checked(c.get(), seg, copy, 0));
}

}  // namespace dovrin::platform::x11
