#include "platform/linux/v4l2/session.h"

#include <linux/videodev2.h>
#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <thread>
#include <vector>

#include "platform/linux/v4l2/discovery.h"
#include "platform/linux/camera_frames/formats.h"

namespace dovrin::platform::v4l2 {
namespace {

using camera_frames::choosePreset;
using camera_frames::FormatOption;
using camera_frames::FrameConverter;
using camera_frames::PixelLayout;
using camera_frames::pixelLayout;

constexpr std::uint32_t kBufferCount = 4;
constexpr std::int64_t kLargestSide = 16384;
// How often the capture thread looks up from an idle device to see whether
// the session is going away.
constexpr int kPollMs = 250;

class V4L2Session final : public CaptureSession {
 public:
  explicit V4L2Session(std::shared_ptr<const Syscalls> sys) : sys_(std::move(sys)) {}

  ~V4L2Session() override {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (streaming_) {
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      sys_->ioctl(fd_.get(), VIDIOC_STREAMOFF, &type);
    }
    maps_.clear();  // before the descriptor closes
  }

  void beginConfiguration() override {}
  void setSessionPreset(SessionPreset) override {}  // "high" is the only preset

  bool makeDeviceInput(const CaptureDeviceRef& device) override {
    const auto* node = dynamic_cast<const V4L2Device*>(device.get());
    if (!node) return false;
    const int fd = sys_->open(node->path(), kOpenFlags);
    if (fd < 0) return false;
    fd_ = ownFd(sys_, fd);
    v4l2_capability cap{};
    return sys_->ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
  }

  bool canAddInput() override { return fd_.valid() && applyPreset(); }
  void addInput() override {}

  Dimensions activeFormatDimensions() override {
    return {static_cast<std::int32_t>(format_.fmt.pix.width), static_cast<std::int32_t>(format_.fmt.pix.height)};
  }

  void setAlwaysDiscardsLateVideoFrames(bool discard) override { discardLate_ = discard; }

  void setVideoSettings(std::uint32_t pixelFormat, std::int64_t width, std::int64_t height) override {
    pixelFormat_ = pixelFormat;
    outWidth_ = width;
    outHeight_ = height;
  }

  void setSampleBufferDelegate(std::shared_ptr<SampleBufferDelegate> delegate, const std::string& queueLabel) override {
    delegate_ = std::move(delegate);
    label_ = queueLabel;
  }

  bool canAddOutput() override {
    if (pixelFormat_ != kPixelFormatBGRA || !layout_) return false;
    // A size that cannot be a frame gets the camera's own.
    if (outWidth_ < 1 || outHeight_ < 1 || outWidth_ > kLargestSide || outHeight_ > kLargestSide) {
      outWidth_ = format_.fmt.pix.width;
      outHeight_ = format_.fmt.pix.height;
    }
    return mapBuffers();
  }
  void addOutput() override {}
  void commitConfiguration() override {}

  void onDeviceDisconnected(std::function<void()> handler) override { disconnected_ = std::move(handler); }
  void onRuntimeError(std::function<void()> handler) override { runtimeError_ = std::move(handler); }

  void startRunning() override {
    for (std::uint32_t i = 0; i < maps_.size(); ++i) {
      if (const int r = queueBuffer(i); r < 0) return report(r);
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (const int r = sys_->ioctl(fd_.get(), VIDIOC_STREAMON, &type); r < 0) return report(r);
    streaming_ = true;
    thread_ = std::thread([this] { capture(); });
  }

 private:
  // Every size of every format we convert, with its fastest rate.
  std::vector<FormatOption> formatOptions() {
    std::vector<FormatOption> options;
    for (std::uint32_t i = 0;; ++i) {
      v4l2_fmtdesc desc{};
      desc.index = i;
      desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      if (sys_->ioctl(fd_.get(), VIDIOC_ENUM_FMT, &desc) < 0) break;
      if (!pixelLayout(desc.pixelformat)) continue;
      for (auto& o : frameSizes(desc.pixelformat)) {
        fastestInterval(o);
        options.push_back(o);
      }
    }
    return options;
  }

  std::vector<FormatOption> frameSizes(std::uint32_t fourcc) {
    std::vector<FormatOption> sizes;
    for (std::uint32_t i = 0;; ++i) {
      v4l2_frmsizeenum size{};
      size.index = i;
      size.pixel_format = fourcc;
      if (sys_->ioctl(fd_.get(), VIDIOC_ENUM_FRAMESIZES, &size) < 0) break;
      if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        sizes.push_back({fourcc, size.discrete.width, size.discrete.height});
      } else {
        sizes.push_back({fourcc, size.stepwise.max_width, size.stepwise.max_height});
        break;
      }
    }
    if (sizes.empty()) {
      // A driver that lists no sizes: ask for a large one and take its answer.
      v4l2_format f{};
      f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      f.fmt.pix.pixelformat = fourcc;
      f.fmt.pix.width = f.fmt.pix.height = kLargestSide;
      if (sys_->ioctl(fd_.get(), VIDIOC_TRY_FMT, &f) == 0 && f.fmt.pix.pixelformat == fourcc)
        sizes.push_back({fourcc, f.fmt.pix.width, f.fmt.pix.height});
    }
    return sizes;
  }

  void fastestInterval(FormatOption& o) {
    for (std::uint32_t i = 0;; ++i) {
      v4l2_frmivalenum ival{};
      ival.index = i;
      ival.pixel_format = o.fourcc;
      ival.width = o.width;
      ival.height = o.height;
      if (sys_->ioctl(fd_.get(), VIDIOC_ENUM_FRAMEINTERVALS, &ival) < 0) return;
      const v4l2_fract f = ival.type == V4L2_FRMIVAL_TYPE_DISCRETE ? ival.discrete : ival.stepwise.min;
      if (f.numerator == 0 || f.denominator == 0) continue;
      const FormatOption candidate{o.fourcc, o.width, o.height, f.numerator, f.denominator};
      if (o.fps() == 0.0 || candidate.fps() > o.fps()) {
        o.intervalNumerator = f.numerator;
        o.intervalDenominator = f.denominator;
      }
      if (ival.type != V4L2_FRMIVAL_TYPE_DISCRETE) return;
    }
  }

  bool applyPreset() {
    const auto chosen = choosePreset(formatOptions());
    if (!chosen) return false;
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.pixelformat = chosen->fourcc;
    f.fmt.pix.width = chosen->width;
    f.fmt.pix.height = chosen->height;
    f.fmt.pix.field = V4L2_FIELD_NONE;
    if (sys_->ioctl(fd_.get(), VIDIOC_S_FMT, &f) < 0) return false;
    layout_ = pixelLayout(f.fmt.pix.pixelformat);
    if (!layout_ || f.fmt.pix.width == 0 || f.fmt.pix.height == 0 || f.fmt.pix.width > kLargestSide ||
        f.fmt.pix.height > kLargestSide)
      return false;
    format_ = f;
    if (chosen->intervalNumerator) {
      // Best effort: a driver that keeps its own rate still streams.
      v4l2_streamparm parm{};
      parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      parm.parm.capture.timeperframe = {chosen->intervalNumerator, chosen->intervalDenominator};
      sys_->ioctl(fd_.get(), VIDIOC_S_PARM, &parm);
    }
    return true;
  }

  bool mapBuffers() {
    v4l2_requestbuffers req{};
    req.count = kBufferCount;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (sys_->ioctl(fd_.get(), VIDIOC_REQBUFS, &req) < 0 || req.count == 0) return false;
    for (std::uint32_t i = 0; i < req.count; ++i) {
      v4l2_buffer b{};
      b.index = i;
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      if (sys_->ioctl(fd_.get(), VIDIOC_QUERYBUF, &b) < 0) return false;
      void* p = sys_->mmap(b.length, fd_.get(), b.m.offset);
      if (!p) return false;
      maps_.emplace_back(sys_, p, b.length);
    }
    return true;
  }

  int queueBuffer(std::uint32_t index) {
    v4l2_buffer b{};
    b.index = index;
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    return sys_->ioctl(fd_.get(), VIDIOC_QBUF, &b);
  }

  // Reports a failure as the event it is: a vanished device, or an error.
  void report(int error) {
    if (error == -ENODEV) {
      if (disconnected_) disconnected_();
    } else if (runtimeError_) {
      runtimeError_();
    }
  }

  void capture() {
    pthread_setname_np(pthread_self(), label_.substr(0, 15).c_str());
    while (!stopping_) {
      short revents = 0;
      const int r = sys_->poll(fd_.get(), POLLIN, kPollMs, revents);
      if (r == -EINTR || r == 0) continue;
      if (r < 0) return report(r);
      if (revents & (POLLERR | POLLHUP | POLLNVAL)) return report(-ENODEV);
      if (!(revents & POLLIN)) continue;
      if (const int e = takeFrames(); e < 0) return report(e);
    }
  }

  // Dequeues what the device has filled. Unless every frame is wanted, only
  // the newest goes on; older ones go straight back, so a slow reader lowers
  // the rate instead of building a backlog.
  int takeFrames() {
    std::optional<v4l2_buffer> newest;
    for (;;) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      const int r = sys_->ioctl(fd_.get(), VIDIOC_DQBUF, &b);
      if (r == -EAGAIN) break;
      if (r < 0) return r;
      if (b.index >= maps_.size()) return -EINVAL;
      if (newest) {
        if (const int e = discardLate_ ? queueBuffer(newest->index) : deliver(*newest); e < 0) return e;
      }
      newest = b;
    }
    return newest ? deliver(*newest) : 0;
  }

  // Converts the buffer into a fresh image, gives the buffer back to the
  // device, then hands the image on.
  int deliver(const v4l2_buffer& b) {
    PixelBufferRef image;
    if (!(b.flags & V4L2_BUF_FLAG_ERROR)) image = convert(maps_[b.index], b.bytesused);
    if (const int e = queueBuffer(b.index); e < 0) return e;
    if (image && delegate_) delegate_->captureOutputDidOutputSample(CameraSample{image});
    return 0;
  }

  PixelBufferRef outputImage() {
    // The previous image is reused once the reader has let go of it.
    if (!spare_ || spare_.use_count() > 1) spare_ = PixelBuffer::allocate(outWidth_, outHeight_);
    return spare_;
  }

  PixelBufferRef convert(const Mapping& map, std::uint32_t bytesUsed) {
    if (!converter_) {
      const int w = static_cast<int>(format_.fmt.pix.width);
      const int h = static_cast<int>(format_.fmt.pix.height);
      const std::int64_t stride =
          format_.fmt.pix.bytesperline ? format_.fmt.pix.bytesperline : std::int64_t(w) * layout_->bytesPerPixel;
      converter_.emplace(*layout_, w, h, stride, static_cast<int>(outWidth_), static_cast<int>(outHeight_));
    }
    const std::size_t bytes = std::min<std::size_t>(bytesUsed ? bytesUsed : map.size(), map.size());
    auto image = outputImage();
    if (!converter_->convert(map.data(), bytes, image->baseAddress(), image->bytesPerRow())) return nullptr;
    return image;
  }

  std::shared_ptr<const Syscalls> sys_;
  UniqueFd fd_;
  v4l2_format format_{};
  std::optional<PixelLayout> layout_;
  bool discardLate_ = true;
  std::uint32_t pixelFormat_ = 0;
  std::int64_t outWidth_ = 0;
  std::int64_t outHeight_ = 0;
  std::shared_ptr<SampleBufferDelegate> delegate_;
  std::string label_;
  std::function<void()> disconnected_;
  std::function<void()> runtimeError_;
  std::vector<Mapping> maps_;
  bool streaming_ = false;
  // Touched only by the capture thread once it runs.
  std::optional<FrameConverter> converter_;
  PixelBufferRef spare_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<CaptureSession> makeSession(std::shared_ptr<const Syscalls> sys) {
  return std::make_unique<V4L2Session>(std::move(sys));
}

}  // namespace dovrin::platform::v4l2
