// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/v4l2/session.h"

#include <linux/videodev2.h>
#include <poll.h>

#include <array>
#include <cerrno>
#include <optional>
#include <thread>
#include <vector>

#include "platform/linux/camera_frames/formats.h"
#include "platform/linux/camera_frames/session_base.h"
#include "platform/linux/v4l2/discovery.h"

namespace dovrin::platform::v4l2 {
namespace {

using camera_frames::choosePreset;
using camera_frames::FormatOption;
using camera_frames::FrameConverter;
using camera_frames::kLargestSide;
using camera_frames::PixelLayout;
using camera_frames::pixelLayout;
using camera_frames::rangeSizes;
using camera_frames::SizeRange;

// A request only: the driver may grant another number, and mapBuffers goes by its answer.
constexpr std::uint32_t kBufferCount = 4;

// Streams from one camera through buffers shared with the kernel. The steps build on each other:
// makeDeviceInput opens the node, canAddInput sets the format, canAddOutput maps the buffers and
// startRunning queues them and starts the thread. From then on the thread reads the format, layout
// and mappings without a lock, so they must not change until it is joined. Device calls return a
// negative errno on failure.
class V4L2Session final : public camera_frames::SessionBase {
 public:
  explicit V4L2Session(std::shared_ptr<const Syscalls> sys) : sys_(std::move(sys)) {}

  ~V4L2Session() override {
    // Wakes the capture thread, and a frame handler that waits on its output.
    if (wake_.valid()) sys_->signal(wake_.get());
    // Joined before anything is torn down, because the thread may be reading a mapped buffer or
    // using the descriptor.
    if (thread_.joinable()) thread_.join();
    if (streaming_) {
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      sys_->ioctl(fd_.get(), VIDIOC_STREAMOFF, &type);
    }
    maps_.clear();  // before the descriptor closes
  }

  std::optional<Error> makeDeviceInput(const CaptureDeviceRef& device) override {
    // A null device fails the cast as well and gets the same error.
    const auto* node = dynamic_cast<const V4L2Device*>(device.get());
    if (!node) return Error{"not a V4L2 camera"};
    path_ = node->path();
    // The flags include O_NONBLOCK, which takeFrames needs: its loop ends when the device answers
    // -EAGAIN instead of waiting.
    const int fd = sys_->open(path_, kOpenFlags);
    if (fd < 0) return systemError(-fd, "cannot open " + path_);
    fd_ = ownFd(sys_, fd);
    v4l2_capability cap{};
    if (const int r = sys_->ioctl(fd, VIDIOC_QUERYCAP, &cap); r < 0) return failed(r, "VIDIOC_QUERYCAP");
    return std::nullopt;
  }

  // More than a question: on success the device has been switched to the chosen format.
  std::optional<Error> canAddInput() override {
    if (!fd_.valid()) return Error{"no camera is open"};
    return applyPreset();
  }

  Dimensions activeFormatDimensions() override {
    // The size the camera delivers, which may differ from the output size. Both sides are 0 until
    // applyPreset has succeeded.
    return {static_cast<std::int32_t>(format_.fmt.pix.width), static_cast<std::int32_t>(format_.fmt.pix.height)};
  }

  std::optional<Error> canAddOutput() override {
    // The layout is set by applyPreset, so this catches a call made before canAddInput.
    if (!layout_) return Error{"no format has been chosen on " + path_};
    if (auto err = settleOutput(format_.fmt.pix.width, format_.fmt.pix.height)) return err;
    return mapBuffers();
  }

  void startRunning() override {
    // Made before the thread starts, since capture() polls it, and kept so that the destructor can
    // signal it.
    const int wake = sys_->eventfd();
    if (wake < 0) return report(wake, "eventfd");
    wake_ = ownFd(sys_, wake);
    // The buffers are handed over before streaming starts, so that the device has somewhere to put
    // its first frames.
    for (std::uint32_t i = 0; i < maps_.size(); ++i) {
      if (const int r = queueBuffer(i); r < 0) return report(r, "VIDIOC_QBUF");
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (const int r = sys_->ioctl(fd_.get(), VIDIOC_STREAMON, &type); r < 0) return report(r, "VIDIOC_STREAMON");
    // Set as soon as the stream is on, so that the destructor turns it off again. The capture
    // thread does not touch it.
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
      // The driver ends the list by refusing the first index past it; other errors end it the same
      // way, keeping what was found.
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
      // Discrete sizes come one per index, so the loop goes on. A range is a single entry that
      // covers everything, hence the break below.
      if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        sizes.push_back({fourcc, size.discrete.width, size.discrete.height});
        continue;
      }
      // A range names no default; its rates decide among the sizes worth
      // asking for.
      for (const auto s : rangeSizes(sizeRange(size))) sizes.push_back({fourcc, s.width, s.height});
      break;
    }
    if (sizes.empty()) {
      // A driver that lists no sizes: ask for the largest size we would take
      // from a range, and take its answer.
      v4l2_format f{};
      f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      f.fmt.pix.pixelformat = fourcc;
      f.fmt.pix.width = camera_frames::kRangeBound.width;
      f.fmt.pix.height = camera_frames::kRangeBound.height;
      // TRY_FMT adjusts the request as S_FMT would but leaves the device's state alone. An answer
      // in another pixel format says nothing about this one and is dropped.
      if (sys_->ioctl(fd_.get(), VIDIOC_TRY_FMT, &f) == 0 && f.fmt.pix.pixelformat == fourcc)
        sizes.push_back({fourcc, f.fmt.pix.width, f.fmt.pix.height});
    }
    return sizes;
  }

  static SizeRange sizeRange(const v4l2_frmsizeenum& size) {
    const auto& s = size.stepwise;
    SizeRange range{{s.min_width, s.min_height}, {s.max_width, s.max_height}};
    // Only a stepwise range carries a step of its own; a continuous one keeps the default of
    // SizeRange.
    if (size.type == V4L2_FRMSIZE_TYPE_STEPWISE) range.step = {s.step_width, s.step_height};
    return range;
  }

  // Intervals are seconds per frame, so the shortest is the fastest: 1/30 is 30 frames per second.
  // If the driver lists none, the option stays as it came.
  void fastestInterval(FormatOption& o) {
    for (std::uint32_t i = 0;; ++i) {
      v4l2_frmivalenum ival{};
      ival.index = i;
      ival.pixel_format = o.fourcc;
      ival.width = o.width;
      ival.height = o.height;
      if (sys_->ioctl(fd_.get(), VIDIOC_ENUM_FRAMEINTERVALS, &ival) < 0) return;
      // For a range, the minimum interval is its highest rate.
      const v4l2_fract f = ival.type == V4L2_FRMIVAL_TYPE_DISCRETE ? ival.discrete : ival.stepwise.min;
      // A zero in either part gives no meaningful rate, so the entry is passed over.
      if (f.numerator == 0 || f.denominator == 0) continue;
      const FormatOption candidate{o.fourcc, o.width, o.height, f.numerator, f.denominator};
      if (o.fps() == 0.0 || candidate.fps() > o.fps()) {
        o.intervalNumerator = f.numerator;
        o.intervalDenominator = f.denominator;
      }
      // A range is reported as one entry, so there is no next index to ask for.
      if (ival.type != V4L2_FRMIVAL_TYPE_DISCRETE) return;
    }
  }

  std::optional<Error> applyPreset() {
    const auto chosen = choosePreset(formatOptions());
    if (!chosen) return Error{path_ + " offers no format that can be converted"};
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.pixelformat = chosen->fourcc;
    f.fmt.pix.width = chosen->width;
    f.fmt.pix.height = chosen->height;
    f.fmt.pix.field = V4L2_FIELD_NONE;
    // The driver may change the request to what it can do and writes that into `f`. From here on
    // `f` counts, not `chosen`.
    if (const int r = sys_->ioctl(fd_.get(), VIDIOC_S_FMT, &f); r < 0) return failed(r, "VIDIOC_S_FMT");
    layout_ = pixelLayout(f.fmt.pix.pixelformat);
    if (!layout_ || f.fmt.pix.width == 0 || f.fmt.pix.height == 0 || f.fmt.pix.width > kLargestSide ||
        f.fmt.pix.height > kLargestSide)
      return Error{path_ + " answered the format request with one that cannot be converted"};
    format_ = f;
    // Without a known interval the driver keeps its own rate. This comes after S_FMT because
    // setting a format may change the frame interval.
    if (chosen->intervalNumerator) {
      // Best effort: a driver that keeps its own rate still streams.
      v4l2_streamparm parm{};
      parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      parm.parm.capture.timeperframe = {chosen->intervalNumerator, chosen->intervalDenominator};
      sys_->ioctl(fd_.get(), VIDIOC_S_PARM, &parm);
    }
    return std::nullopt;
  }

  std::optional<Error> mapBuffers() {
    v4l2_requestbuffers req{};
    req.count = kBufferCount;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (const int r = sys_->ioctl(fd_.get(), VIDIOC_REQBUFS, &req); r < 0) return failed(r, "VIDIOC_REQBUFS");
    // The driver writes the number it granted into req.count, and that may be more or fewer than
    // asked.
    if (req.count == 0) return Error{path_ + " gave no buffers"};
    for (std::uint32_t i = 0; i < req.count; ++i) {
      v4l2_buffer b{};
      b.index = i;
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      if (const int r = sys_->ioctl(fd_.get(), VIDIOC_QUERYBUF, &b); r < 0) return failed(r, "VIDIOC_QUERYBUF");
      void* p = sys_->mmap(b.length, fd_.get(), b.m.offset);
      if (!p) return Error{"cannot map buffer " + std::to_string(i) + " of " + path_};
      // Added in index order, so that maps_[i] is the device's buffer i; takeFrames and deliver
      // rely on this. Mappings made before a failure stay here until the session is destroyed.
      maps_.emplace_back(sys_, p, b.length);
    }
    return std::nullopt;
  }

  int queueBuffer(std::uint32_t index) {
    v4l2_buffer b{};
    b.index = index;
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    return sys_->ioctl(fd_.get(), VIDIOC_QBUF, &b);
  }

  // A failed request on the device, named with the device.
  Error failed(int error, const std::string& request) const { return systemError(-error, request + " on " + path_); }

  // Reports a failure as the event it is: a vanished device, or an error.
  void report(int error, const std::string& request) {
    // An unplugged camera is an expected event, so it is told apart from an error.
    if (error == -ENODEV)
      disconnect();
    else
      failure(failed(error, request));
  }

  // Sleeps until the device has a frame or the session goes away.
  void capture() {
    nameThread();
    for (;;) {
      // Waits without a time limit; the second descriptor is what lets the destructor end the
      // wait.
      std::array<pollfd, 2> fds{{{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}}};
      const int r = sys_->poll(fds, -1);
      if (r == -EINTR) continue;
      if (r < 0) return report(r, "poll");
      // Looked at before the device, so that ending the session wins over frames still waiting.
      if (fds[1].revents) return;
      // These flags carry no errno; each is reported as a vanished device.
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return report(-ENODEV, "poll");
      if (!(fds[0].revents & POLLIN)) continue;
      // Any failure ends the thread. The stream itself stays on until the destructor stops it.
      if (const auto [e, request] = takeFrames(); e < 0) return report(e, request);
    }
  }

  // Dequeues what the device has filled. Unless every frame is wanted, only
  // the newest goes on; older ones go straight back, so a slow reader lowers
  // the rate instead of building a backlog.
  // The negative errno of the request that failed, or 0.
  struct Outcome {
    int error = 0;
    const char* request = "";
  };
  Outcome takeFrames() {
    std::optional<v4l2_buffer> newest;
    for (;;) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      const int r = sys_->ioctl(fd_.get(), VIDIOC_DQBUF, &b);
      // The queue is empty: the normal way out of the loop.
      if (r == -EAGAIN) break;
      if (r < 0) return {r, "VIDIOC_DQBUF"};
      // The index comes from the driver and is used on maps_ later, so it is checked first.
      if (b.index >= maps_.size()) return {-EINVAL, "VIDIOC_DQBUF"};
      // Each frame is held until the next dequeue shows whether it is the newest. With frames 1, 2
      // and 3 waiting, discarding requeues 1 and 2 and delivers 3; otherwise all three are
      // delivered in order.
      if (newest) {
        if (const int e = discardLate() ? queueBuffer(newest->index) : deliver(*newest); e < 0)
          return {e, "VIDIOC_QBUF"};
      }
      newest = b;
    }
    if (newest)
      if (const int e = deliver(*newest); e < 0) return {e, "VIDIOC_QBUF"};
    return {};
  }

  // Converts the buffer into a fresh image, gives the buffer back to the
  // device, then hands the image on.
  int deliver(const v4l2_buffer& b) {
    PixelBufferRef image;
    // A frame the driver marked as damaged is not converted. The image then stays null, as it does
    // when the conversion fails, and hand() is still called.
    if (!(b.flags & V4L2_BUF_FLAG_ERROR)) image = convert(maps_[b.index], b.bytesused);
    // Requeued before hand(), which may wait on a slow handler, so that the device is not short of
    // buffers meanwhile. The image has its own memory; the mapping must not be read after this.
    if (const int e = queueBuffer(b.index); e < 0) return e;
    hand(std::move(image), wake_.get());
    return 0;
  }

  PixelBufferRef convert(const Mapping& map, std::uint32_t bytesUsed) {
    // Made at the first frame and kept, as format and output size are settled by then.
    if (!converter_) {
      const int w = static_cast<int>(format_.fmt.pix.width);
      const int h = static_cast<int>(format_.fmt.pix.height);
      // A driver may leave bytesperline at 0, and rows are then taken as tightly packed: 640
      // pixels of 2 bytes give 1280.
      const std::int64_t stride =
          format_.fmt.pix.bytesperline ? format_.fmt.pix.bytesperline : std::int64_t(w) * layout_->bytesPerPixel;
      converter_.emplace(*layout_, w, h, stride, static_cast<int>(outWidth()), static_cast<int>(outHeight()));
    }
    // A count of 0 is taken as the whole buffer, and a larger count is cut to the mapping's size
    // so that no read goes past its end.
    const std::size_t bytes = std::min<std::size_t>(bytesUsed ? bytesUsed : map.size(), map.size());
    auto image = outputImage();
    if (!converter_->convert(map.data(), bytes, image->baseAddress(), image->bytesPerRow())) return nullptr;
    return image;
  }

  std::shared_ptr<const Syscalls> sys_;
  std::string path_;
  UniqueFd fd_;
  UniqueFd wake_;  // an eventfd, signalled when the session goes away
  v4l2_format format_{};
  std::optional<PixelLayout> layout_;
  std::vector<Mapping> maps_;
  bool streaming_ = false;
  // Touched only by the capture thread once it runs.
  std::optional<FrameConverter> converter_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<CaptureSession> makeSession(std::shared_ptr<const Syscalls> sys) {
  return std::make_unique<V4L2Session>(std::move(sys));
}

}  // namespace dovrin::platform::v4l2
