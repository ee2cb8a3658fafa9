// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <xcb/shm.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "platform/linux/x11/connection.h"
#include "platform/unique_fd.h"

namespace dovrin::platform::x11 {

// An anonymous shared mapping (memfd) that the X server can be given.
// Unmapped and closed when the last owner lets go.
class SharedMemory {
 public:
  // Null when the memory cannot be had.
  static std::shared_ptr<SharedMemory> create(std::size_t bytes);
  ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

  // Hands the memory to the server as segment `seg`; false when it refuses
  // (a remote server cannot share memory). The server forgets the segment
  // when the connection closes.
  bool attach(const Connection& c, xcb_shm_seg_t seg) const;

 private:
  // Only create() can name it, so every instance owns a live mapping.
  struct Made {};

 public:
  SharedMemory(Made, UniqueFd fd, std::uint8_t* data, std::size_t size)
      : fd_(std::move(fd)), data_(data), size_(size) {}

 private:
  UniqueFd fd_;
  std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace dovrin::platform::x11
