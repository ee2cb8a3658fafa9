// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// A fake kernel for the camera layer: /dev with video nodes that answer the
// real videodev2.h requests, stream into mmap buffers and can be unplugged.

#include <linux/videodev2.h>
#include <poll.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/v4l2/syscalls.h"

namespace dovrin::test {

using Bytes = std::vector<std::uint8_t>;

struct FakeSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<v4l2_fract> intervals;  // frame intervals, discrete
};

// Frame intervals a driver gives at sizes of up to `pixels` pixels.
struct FakeRateTier {
  std::uint64_t pixels = 0;
  std::vector<v4l2_fract> intervals;  // discrete
};

// A driver that takes sizes it does not list: VIDIOC_ENUM_FRAMESIZES fails.
inline constexpr std::uint32_t kSizesNotListed = 0;

// Sizes a driver states as a range, as capture cards and board cameras do.
struct FakeSizeRange {
  std::uint32_t type = V4L2_FRMSIZE_TYPE_STEPWISE;  // or V4L2_FRMSIZE_TYPE_CONTINUOUS, kSizesNotListed
  v4l2_frmsize_stepwise bounds{};
  std::vector<FakeRateTier> tiers;  // smallest first; the first that holds a size gives its rates
};

struct FakeFormat {
  FakeFormat(std::uint32_t cc, std::vector<FakeSize> listed) : fourcc(cc), sizes(std::move(listed)) {}
  FakeFormat(std::uint32_t cc, FakeSizeRange ranged) : fourcc(cc), range(std::move(ranged)) {}
  std::uint32_t fourcc = 0;
  std::vector<FakeSize> sizes;
  std::optional<FakeSizeRange> range;  // instead of `sizes`
};

struct FakeNode {
  std::string name;  // "video0"
  std::uint32_t deviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  std::string card = "Fake Camera";
  std::string busInfo = "usb-0000:00:14.0-1";
  int openError = 0;  // errno that open gives, 0 to open
  std::vector<FakeFormat> formats;
  std::vector<Bytes> frames;       // filled into queued buffers in order once streaming
  bool unplugWhenDrained = false;  // after the last frame has been taken

  // State.
  v4l2_format format{};
  v4l2_fract timePerFrame{};
  struct Buffer {
    Bytes memory;
    bool queued = false;
    bool filled = false;
    std::uint32_t bytesUsed = 0;
    std::uint64_t order = 0;
  };
  std::vector<Buffer> buffers;
  bool streaming = false;
  bool unplugged = false;
  std::size_t nextFrame = 0;
  std::uint64_t filledCount = 0;
  int openCount = 0;
};

class FakeV4L2 : public std::enable_shared_from_this<FakeV4L2> {
 public:
  std::vector<FakeNode> nodes;
  std::map<std::string, std::string> byId;  // name under /dev/v4l/by-id → node path
  std::vector<std::string> otherDevEntries = {"null", "video", "videoX", "v4l"};

  std::shared_ptr<const platform::v4l2::Syscalls> syscalls();

  FakeNode& node(const std::string& name);
  // Device and eventfd descriptors that are open.
  int openDescriptors();
  int mappings();

 private:
  int open(const std::string& path);
  int close(int fd);
  int ioctl(int fd, unsigned long request, void* arg);
  void* mmap(std::size_t length, int fd, std::int64_t offset);
  int munmap(void* address);
  int poll(std::span<pollfd> fds, int timeoutMs);
  int makeEventFd();
  int signal(int fd);

  FakeNode* nodeOf(int fd);
  static void fillFrames(FakeNode& n);
  static int setFormat(FakeNode& n, v4l2_format& f, bool apply);

  std::mutex mutex_;  // guards everything
  std::condition_variable changed_;
  std::map<int, std::size_t> fds_;
  std::map<int, bool> eventFds_;  // eventfd (a real one) → signalled
  std::map<void*, std::size_t> maps_;
  int nextFd_ = 100;
};

}  // namespace dovrin::test
