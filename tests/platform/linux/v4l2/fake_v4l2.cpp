// SPDX-License-Identifier: GPL-2.0-or-later
#include "fake_v4l2.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace dovrin::test {
namespace {

constexpr std::int64_t kOffsetStep = 1 << 24;

int bytesPerPixel(std::uint32_t fourcc) {
  switch (fourcc) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
      return 2;
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_BGR24:
      return 3;
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG:
    case V4L2_PIX_FMT_H264:
      return 0;
    default:
      return 4;
  }
}

bool onSteps(std::uint32_t v, std::uint32_t lo, std::uint32_t hi, std::uint32_t step) {
  return v >= lo && v <= hi && (v - lo) % std::max(step, 1u) == 0;
}

bool inRange(const FakeSizeRange& r, std::uint32_t w, std::uint32_t h) {
  const auto& b = r.bounds;
  return onSteps(w, b.min_width, b.max_width, b.step_width) && onSteps(h, b.min_height, b.max_height, b.step_height);
}

// What a driver does with a size off its range: clamps it and rounds it
// down onto the steps.
std::uint32_t fitSide(std::uint32_t v, std::uint32_t lo, std::uint32_t hi, std::uint32_t step) {
  v = std::clamp(v, lo, hi);
  return lo + (v - lo) / std::max(step, 1u) * std::max(step, 1u);
}

// The rates a ranged format gives at one of its sizes.
const std::vector<v4l2_fract>* intervalsIn(const FakeSizeRange& r, std::uint32_t w, std::uint32_t h) {
  if (!inRange(r, w, h)) return nullptr;
  for (const auto& t : r.tiers)
    if (std::uint64_t(w) * h <= t.pixels) return &t.intervals;
  return nullptr;
}

void copyText(std::uint8_t* to, std::size_t size, const std::string& text) {
  std::memset(to, 0, size);
  std::memcpy(to, text.data(), std::min(size, text.size()));
}

}  // namespace

std::shared_ptr<const platform::v4l2::Syscalls> FakeV4L2::syscalls() {
  auto self = shared_from_this();
  return std::make_shared<const platform::v4l2::Syscalls>(platform::v4l2::Syscalls{
      .open = [self](const std::string& path, int) { return self->open(path); },
      .close = [self](int fd) { return self->close(fd); },
      .ioctl = [self](int fd, unsigned long request, void* arg) { return self->ioctl(fd, request, arg); },
      .mmap = [self](std::size_t length, int fd, std::int64_t offset) { return self->mmap(length, fd, offset); },
      .munmap = [self](void* address, std::size_t) { return self->munmap(address); },
      .poll = [self](std::span<pollfd> fds, int timeoutMs) { return self->poll(fds, timeoutMs); },
      .eventfd = [self] { return self->makeEventFd(); },
      .signal = [self](int fd) { return self->signal(fd); },
      .listDir =
          [self](const std::string& dir) {
            std::lock_guard l(self->mutex_);
            std::vector<std::string> names;
            if (dir == "/dev") {
              for (const auto& n : self->nodes) names.push_back(n.name);
              names.insert(names.end(), self->otherDevEntries.begin(), self->otherDevEntries.end());
              std::reverse(names.begin(), names.end());  // directories come in no particular order
            } else if (dir == "/dev/v4l/by-id") {
              for (const auto& [name, target] : self->byId) names.push_back(name);
            }
            return names;
          },
      .realPath = [self](const std::string& path) -> std::string {
        std::lock_guard l(self->mutex_);
        const std::string prefix = "/dev/v4l/by-id/";
        if (path.rfind(prefix, 0) == 0) {
          const auto it = self->byId.find(path.substr(prefix.size()));
          return it == self->byId.end() ? "" : it->second;
        }
        for (const auto& n : self->nodes)
          if (path == "/dev/" + n.name) return path;
        return "";
      },
  });
}

FakeNode& FakeV4L2::node(const std::string& name) {
  for (auto& n : nodes)
    if (n.name == name) return n;
  throw std::out_of_range(name);
}

int FakeV4L2::openDescriptors() {
  std::lock_guard l(mutex_);
  return static_cast<int>(fds_.size() + eventFds_.size());
}

int FakeV4L2::mappings() {
  std::lock_guard l(mutex_);
  return static_cast<int>(maps_.size());
}

int FakeV4L2::open(const std::string& path) {
  std::lock_guard l(mutex_);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (path != "/dev/" + nodes[i].name) continue;
    if (nodes[i].openError) return -nodes[i].openError;
    if (nodes[i].unplugged) return -ENODEV;
    ++nodes[i].openCount;
    fds_[nextFd_] = i;
    return nextFd_++;
  }
  return -ENOENT;
}

int FakeV4L2::close(int fd) {
  std::lock_guard l(mutex_);
  if (eventFds_.erase(fd)) return ::close(fd) == 0 ? 0 : -errno;
  return fds_.erase(fd) ? 0 : -EBADF;
}

// A real eventfd, as the session hands it on to frame handlers that poll it;
// the fake keeps its own count of it and wakes its own poll.
int FakeV4L2::makeEventFd() {
  std::lock_guard l(mutex_);
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return -errno;
  eventFds_[fd] = false;
  return fd;
}

int FakeV4L2::signal(int fd) {
  {
    std::lock_guard l(mutex_);
    const auto it = eventFds_.find(fd);
    if (it == eventFds_.end()) return -EBADF;
    const std::uint64_t one = 1;
    if (::write(fd, &one, sizeof one) < 0) return -errno;
    it->second = true;
  }
  changed_.notify_all();
  return 0;
}

FakeNode* FakeV4L2::nodeOf(int fd) {
  const auto it = fds_.find(fd);
  return it == fds_.end() ? nullptr : &nodes[it->second];
}

int FakeV4L2::setFormat(FakeNode& n, v4l2_format& f, bool apply) {
  if (f.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || n.formats.empty()) return -EINVAL;
  const FakeFormat* format = &n.formats.front();
  for (const auto& candidate : n.formats)
    if (candidate.fourcc == f.fmt.pix.pixelformat) format = &candidate;
  auto& p = f.fmt.pix;
  if (format->range) {
    const auto& b = format->range->bounds;
    p.width = fitSide(p.width, b.min_width, b.max_width, b.step_width);
    p.height = fitSide(p.height, b.min_height, b.max_height, b.step_height);
  } else {
    const FakeSize* size = &format->sizes.front();
    for (const auto& candidate : format->sizes)
      if (candidate.width == p.width && candidate.height == p.height) size = &candidate;
    p.width = size->width;
    p.height = size->height;
  }
  p.pixelformat = format->fourcc;
  p.field = V4L2_FIELD_NONE;
  const int bpp = bytesPerPixel(format->fourcc);
  p.bytesperline = p.width * bpp;
  p.sizeimage = bpp ? p.bytesperline * p.height : p.width * p.height * 2;
  if (apply) {
    if (n.streaming || !n.buffers.empty()) return -EBUSY;
    n.format = f;
  }
  return 0;
}

void FakeV4L2::fillFrames(FakeNode& n) {
  if (!n.streaming) return;
  for (auto& b : n.buffers) {
    if (n.nextFrame >= n.frames.size()) return;
    if (!b.queued) continue;
    const Bytes& frame = n.frames[n.nextFrame++];
    std::fill(b.memory.begin(), b.memory.end(), 0);
    std::memcpy(b.memory.data(), frame.data(), std::min(frame.size(), b.memory.size()));
    b.bytesUsed = static_cast<std::uint32_t>(std::min(frame.size(), b.memory.size()));
    b.queued = false;
    b.filled = true;
    b.order = n.filledCount++;
  }
}

int FakeV4L2::ioctl(int fd, unsigned long request, void* arg) {
  std::lock_guard l(mutex_);
  FakeNode* np = nodeOf(fd);
  if (!np) return -EBADF;
  FakeNode& n = *np;
  if (n.unplugged) return -ENODEV;
  switch (request) {
    case VIDIOC_QUERYCAP: {
      auto& cap = *static_cast<v4l2_capability*>(arg);
      cap = {};
      copyText(cap.driver, sizeof cap.driver, "fake");
      copyText(cap.card, sizeof cap.card, n.card);
      copyText(cap.bus_info, sizeof cap.bus_info, n.busInfo);
      cap.device_caps = n.deviceCaps;
      cap.capabilities = n.deviceCaps | V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_DEVICE_CAPS;
      return 0;
    }
    case VIDIOC_ENUM_FMT: {
      auto& d = *static_cast<v4l2_fmtdesc*>(arg);
      if (d.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || !(n.deviceCaps & V4L2_CAP_VIDEO_CAPTURE) ||
          d.index >= n.formats.size())
        return -EINVAL;
      d.pixelformat = n.formats[d.index].fourcc;
      return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
      auto& s = *static_cast<v4l2_frmsizeenum*>(arg);
      for (const auto& f : n.formats) {
        if (f.fourcc != s.pixel_format) continue;
        if (f.range) {
          if (s.index > 0 || f.range->type == kSizesNotListed) return -EINVAL;
          s.type = f.range->type;
          s.stepwise = f.range->bounds;
          return 0;
        }
        if (s.index >= f.sizes.size()) continue;
        s.type = V4L2_FRMSIZE_TYPE_DISCRETE;
        s.discrete = {f.sizes[s.index].width, f.sizes[s.index].height};
        return 0;
      }
      return -EINVAL;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
      auto& iv = *static_cast<v4l2_frmivalenum*>(arg);
      for (const auto& f : n.formats) {
        if (f.fourcc != iv.pixel_format) continue;
        if (f.range) {
          // A driver answers only for sizes on its range.
          const auto* intervals = intervalsIn(*f.range, iv.width, iv.height);
          if (!intervals || iv.index >= intervals->size()) return -EINVAL;
          iv.type = V4L2_FRMIVAL_TYPE_DISCRETE;
          iv.discrete = (*intervals)[iv.index];
          return 0;
        }
        for (const auto& s : f.sizes) {
          if (s.width != iv.width || s.height != iv.height || iv.index >= s.intervals.size()) continue;
          iv.type = V4L2_FRMIVAL_TYPE_DISCRETE;
          iv.discrete = s.intervals[iv.index];
          return 0;
        }
      }
      return -EINVAL;
    }
    case VIDIOC_TRY_FMT:
      return setFormat(n, *static_cast<v4l2_format*>(arg), false);
    case VIDIOC_S_FMT:
      return setFormat(n, *static_cast<v4l2_format*>(arg), true);
    case VIDIOC_G_FMT:
      *static_cast<v4l2_format*>(arg) = n.format;
      return 0;
    case VIDIOC_S_PARM: {
      auto& p = *static_cast<v4l2_streamparm*>(arg);
      n.timePerFrame = p.parm.capture.timeperframe;
      return 0;
    }
    case VIDIOC_REQBUFS: {
      auto& r = *static_cast<v4l2_requestbuffers*>(arg);
      if (r.memory != V4L2_MEMORY_MMAP || n.format.fmt.pix.sizeimage == 0) return -EINVAL;
      r.count = std::min<std::uint32_t>(r.count, 6);
      n.buffers.assign(r.count, {});
      for (auto& b : n.buffers) b.memory.assign(n.format.fmt.pix.sizeimage, 0);
      return 0;
    }
    case VIDIOC_QUERYBUF: {
      auto& b = *static_cast<v4l2_buffer*>(arg);
      if (b.index >= n.buffers.size()) return -EINVAL;
      b.length = static_cast<std::uint32_t>(n.buffers[b.index].memory.size());
      b.m.offset = static_cast<std::uint32_t>(b.index * kOffsetStep);
      return 0;
    }
    case VIDIOC_QBUF: {
      auto& b = *static_cast<v4l2_buffer*>(arg);
      if (b.index >= n.buffers.size() || n.buffers[b.index].queued) return -EINVAL;
      n.buffers[b.index].queued = true;
      n.buffers[b.index].filled = false;
      return 0;
    }
    case VIDIOC_DQBUF: {
      auto& b = *static_cast<v4l2_buffer*>(arg);
      FakeNode::Buffer* oldest = nullptr;
      for (auto& candidate : n.buffers)
        if (candidate.filled && (!oldest || candidate.order < oldest->order)) oldest = &candidate;
      if (!oldest) return -EAGAIN;
      oldest->filled = false;
      b.index = static_cast<std::uint32_t>(oldest - n.buffers.data());
      b.bytesused = oldest->bytesUsed;
      b.flags = 0;
      return 0;
    }
    case VIDIOC_STREAMON:
      n.streaming = true;
      return 0;
    case VIDIOC_STREAMOFF:
      n.streaming = false;
      return 0;
    default:
      return -ENOTTY;
  }
}

void* FakeV4L2::mmap(std::size_t length, int fd, std::int64_t offset) {
  std::lock_guard l(mutex_);
  FakeNode* n = nodeOf(fd);
  if (!n || offset % kOffsetStep) return nullptr;
  const auto index = static_cast<std::size_t>(offset / kOffsetStep);
  if (index >= n->buffers.size() || length > n->buffers[index].memory.size()) return nullptr;
  void* p = n->buffers[index].memory.data();
  maps_[p] = index;
  return p;
}

int FakeV4L2::munmap(void* address) {
  std::lock_guard l(mutex_);
  return maps_.erase(address) ? 0 : -EINVAL;
}

int FakeV4L2::poll(std::span<pollfd> fds, int timeoutMs) {
  std::unique_lock l(mutex_);
  // The events of one descriptor as they stand now.
  const auto eventsOf = [&](const pollfd& p) -> short {
    if (const auto e = eventFds_.find(p.fd); e != eventFds_.end()) return e->second ? POLLIN : 0;
    FakeNode* n = nodeOf(p.fd);
    if (!n) return POLLNVAL;
    fillFrames(*n);
    const bool anyFilled = std::any_of(n->buffers.begin(), n->buffers.end(), [](auto& b) { return b.filled; });
    if (!anyFilled && n->unplugWhenDrained && n->nextFrame >= n->frames.size()) n->unplugged = true;
    if (n->unplugged) return POLLERR | POLLHUP;
    return anyFilled ? POLLIN : 0;
  };
  int ready = 0;
  const auto look = [&] {
    ready = 0;
    for (auto& p : fds) {
      p.revents = eventsOf(p);
      if (p.revents) ++ready;
    }
    return ready > 0;
  };
  if (timeoutMs < 0)
    changed_.wait(l, look);
  else
    changed_.wait_for(l, std::chrono::milliseconds(timeoutMs), look);
  return ready;
}

}  // namespace dovrin::test
