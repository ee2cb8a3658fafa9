// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/pipewire/session.h"

#include <linux/videodev2.h>
#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/linux/camera_frames/session_base.h"
#include "platform/linux/pipewire/device.h"
#include "platform/linux/pipewire/frame_handoff.h"
#include "platform/linux/pipewire/spa_formats.h"
#include "platform/unique_fd.h"

namespace dovrin::platform::pipewire {
namespace {

using camera_frames::FormatOption;
using camera_frames::FrameConverter;
using camera_frames::kLargestSide;
using camera_frames::Layout;
using camera_frames::PixelLayout;

// The stream and its listener, dropped together with the loop locked.
struct StreamOwner {
  // Members are destroyed in reverse, so the hook comes off first and destroying the stream calls
  // nothing back into the session.
  Stream stream;
  Hook hook;
};

// Records one camera node. The set-up calls build on one another: makeDeviceInput() fixes the
// node, canAddInput() its format, canAddOutput() the output for that format, and startRunning()
// connects the stream. From then on process() runs on the loop thread and passes buffers through
// deliver() and convert() to the handoff, whose own thread hands the images to the reader.
class PipeWireSession final : public camera_frames::SessionBase {
 public:
  explicit PipeWireSession(std::shared_ptr<Connection> connection)
      : connection_(std::move(connection)), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  ~PipeWireSession() override {
    if (!connection_) return;
    // A frame handler that waits on its output gives up.
    if (stop_.valid()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto n = ::write(stop_.get(), &one, sizeof one);
    }
    {
      const LoopLock lock(connection_->loop());
      // The handlers capture `this`, so they are cleared before the session goes.
      connection_->onNodeRemoved(nullptr);
      connection_->onDaemonLost(nullptr);
      owner_.reset();
    }
    // After the stream, whose process() posts to it, and without the lock: this joins the delivery
    // thread, and the loop can keep running meanwhile.
    handoff_.reset();
  }

  std::optional<Error> makeDeviceInput(const CaptureDeviceRef& device) override {
    const auto* camera = dynamic_cast<const PipeWireDevice*>(device.get());
    if (!camera) return Error{"not a PipeWire camera"};
    if (!connection_) return Error{"no connection to the PipeWire daemon"};
    node_ = camera->node();
    const LoopLock lock(connection_->loop());
    // The device may have been listed some time ago, so the node is looked up again.
    if (!connection_->present(node_.id)) return Error{"camera node " + nodeName() + " has gone"};
    return std::nullopt;
  }

  std::optional<Error> canAddInput() override {
    // formatsOf() takes the loop lock itself, so none is taken here.
    const auto chosen = camera_frames::choosePreset(connection_->formatsOf(node_.id));
    if (!chosen) return Error{"camera node " + nodeName() + " offers no format that can be converted"};
    chosen_ = *chosen;
    return std::nullopt;
  }

  Dimensions activeFormatDimensions() override {
    return {static_cast<std::int32_t>(chosen_.width), static_cast<std::int32_t>(chosen_.height)};
  }

  std::optional<Error> canAddOutput() override {
    if (!camera_frames::pixelLayout(chosen_.fourcc))
      return Error{"no format has been chosen on camera node " + nodeName()};
    return settleOutput(chosen_.width, chosen_.height);
  }

  void startRunning() override {
    const LoopLock lock(connection_->loop());
    connection_->onNodeRemoved([this](std::uint32_t id) {
      if (id == node_.id) disconnect();
    });
    connection_->onDaemonLost([this] { disconnect(); });
    // A node that left before the handlers were set will not be reported to them, so its absence
    // is checked here, under the same lock.
    if (!connection_->present(node_.id)) return disconnect();
    // Made before the stream connects, because deliver() uses handoff_ without a check.
    handoff_ = std::make_unique<FrameHandoff>([this] { nameThread(); },
                                              [this](PixelBufferRef image) { hand(std::move(image), stop_.get()); });
    if (const int r = connectStream(); r < 0)
      return failure(systemError(-r, "cannot connect a stream to camera node " + nodeName()));
  }

 private:
  int connectStream() {
    // The target is named by its serial, since the daemon can reuse an id for another node.
    // DONT_RECONNECT keeps the stream from being moved to another camera when this one goes.
    pw_properties* props =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera",
                          PW_KEY_TARGET_OBJECT, node_.serial.c_str(), PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
    owner_ = std::make_unique<StreamOwner>();
    owner_->stream.reset(pw_stream_new(connection_->core(), "dovrin-cam", props));
    if (!owner_->stream) return -ENOMEM;
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = [](void* self, pw_stream_state, pw_stream_state state, const char* error) {
        static_cast<PipeWireSession*>(self)->stateChanged(state, error);
      };
      e.param_changed = [](void* self, std::uint32_t id, const spa_pod* param) {
        static_cast<PipeWireSession*>(self)->paramChanged(id, param);
      };
      e.process = [](void* self) { static_cast<PipeWireSession*>(self)->process(); };
      return e;
    }();
    pw_stream_add_listener(owner_->stream.get(), owner_->hook.get(), &events, this);

    std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_pod* params[] = {requestedFormat(builder, chosen_)};
    if (!params[0]) return -EINVAL;
    // PW_ID_ANY leaves the choice of node to the target property above. Without RT_PROCESS,
    // process() runs on the loop thread like the other callbacks, so the members they share need
    // no lock of their own.
    return pw_stream_connect(owner_->stream.get(), PW_DIRECTION_INPUT, PW_ID_ANY,
                             static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                             params, 1);
  }

  // A stream that stops while its node is still there failed; one whose
  // node has gone lost its camera.
  void stateChanged(pw_stream_state state, const char* error) {
    // From here on UNCONNECTED means a stop, no longer the state before the start.
    if (state == PW_STREAM_STATE_STREAMING) started_ = true;
    if (state == PW_STREAM_STATE_ERROR || (state == PW_STREAM_STATE_UNCONNECTED && started_)) {
      if (connection_->present(node_.id))
        failure(Error{"the stream of camera node " + nodeName() + " stopped: " + (error ? error : "no reason given")});
      else
        disconnect();
    }
  }

  std::string nodeName() const { return node_.name.empty() ? std::to_string(node_.id) : node_.name; }

  void paramChanged(std::uint32_t id, const spa_pod* param) {
    if (id != SPA_PARAM_Format || !param) return;
    std::uint32_t mediaType = 0;
    std::uint32_t subtype = 0;
    if (spa_format_parse(param, &mediaType, &subtype) < 0) return;
    spa_video_info info{};
    std::uint32_t fourcc = 0;
    spa_rectangle size{};
    // A format of neither kind leaves the size at 0x0, which the check below refuses.
    if (subtype == SPA_MEDIA_SUBTYPE_raw && spa_format_video_raw_parse(param, &info.info.raw) >= 0) {
      fourcc = fourccOf(info.info.raw.format);
      size = info.info.raw.size;
    } else if (subtype == SPA_MEDIA_SUBTYPE_mjpg && spa_format_video_mjpg_parse(param, &info.info.mjpg) >= 0) {
      fourcc = V4L2_PIX_FMT_MJPEG;
      size = info.info.mjpg.size;
    }
    layout_ = camera_frames::pixelLayout(fourcc);
    if (!layout_ || size.width == 0 || size.height == 0 || size.width > kLargestSide || size.height > kLargestSide) {
      // This puts the stream in its error state, so stateChanged() reports the failure.
      pw_stream_set_error(owner_->stream.get(), -EINVAL, "unusable format");
      return;
    }
    width_ = static_cast<int>(size.width);
    height_ = static_cast<int>(size.height);
    // convert() compares only the stride, so a new size with the same stride would go unnoticed:
    // 640x480 and 640x360 at 2 bytes a pixel both have 1280.
    converter_.reset();

    std::uint8_t storage[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    // Few buffers: a frame waits at most one turn before it is dropped.
    const spa_pod* params[] = {static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
                                   SPA_POD_CHOICE_RANGE_Int(3, 2, 8), SPA_PARAM_BUFFERS_dataType,
                                   SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))))};
    pw_stream_update_params(owner_->stream.get(), params, 1);
  }

  // Takes what the camera has delivered. Unless every frame is wanted, only
  // the newest goes on, and only when the reader has taken the one before;
  // the others go straight back unconverted, so a slow reader lowers the rate
  // instead of building a backlog.
  void process() {
    pw_stream* s = owner_->stream.get();
    pw_buffer* newest = nullptr;
    while (pw_buffer* b = pw_stream_dequeue_buffer(s)) {
      // With three buffers ready, 1 and 2 go straight back and 3 is delivered when late frames are
      // discarded; otherwise all three are delivered in order.
      if (newest) {
        if (discardLate())
          pw_stream_queue_buffer(s, newest);
        else
          deliver(newest);
      }
      newest = b;
    }
    if (newest) deliver(newest);
  }

  // Converts the buffer into a fresh image, gives the buffer back, then
  // hands the image on.
  void deliver(pw_buffer* b) {
    // Checked before the conversion, so a frame that would be dropped costs none. waiting() stays
    // true while the reader is still busy with an image.
    if (discardLate() && handoff_->waiting()) {
      pw_stream_queue_buffer(owner_->stream.get(), b);
      return;
    }
    PixelBufferRef image = convert(*b->buffer);
    // convert() reads the mapped buffer, so it goes back only after that, also when no image came
    // out.
    pw_stream_queue_buffer(owner_->stream.get(), b);
    if (image) handoff_->post(std::move(image));
  }

  PixelBufferRef convert(const spa_buffer& buffer) {
    if (!layout_ || buffer.n_datas == 0) return nullptr;
    const spa_data& d = buffer.datas[0];
    if (!d.data || !d.chunk || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) return nullptr;
    // Both values are cut to the block. An offset of 5000 in a block of 4096 becomes 4096, which
    // leaves size 0 and no image; without the cut, maxsize - offset would wrap around.
    const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
    const std::size_t size = std::min(d.chunk->size, d.maxsize - offset);
    if (size == 0) return nullptr;
    const auto* bytes = static_cast<const std::uint8_t*>(d.data) + offset;
    // With no stride given the rows are taken as packed: 640 pixels at 2 bytes make 1280. A
    // bytesPerPixel of 0 counts as 1.
    const std::int64_t stride =
        d.chunk->stride > 0 ? d.chunk->stride : std::int64_t(width_) * std::max(layout_->bytesPerPixel, 1);
    std::size_t frameBytes = size;
    if (buffer.n_datas > 1 && isPlanar()) {
      bytes = gatherPlanes(buffer, stride);
      if (!bytes) return nullptr;
      frameBytes = planes_.size();
    }
    // Kept from frame to frame; made anew for the first frame, after a format change and when the
    // stride changes.
    if (!converter_ || stride != converterStride_) {
      converter_.emplace(*layout_, width_, height_, stride, static_cast<int>(outWidth()),
                         static_cast<int>(outHeight()));
      converterStride_ = stride;
    }
    auto image = outputImage();
    if (!converter_->convert(bytes, frameBytes, image->baseAddress(), image->bytesPerRow())) return nullptr;
    return image;
  }

  bool isPlanar() const { return layout_->layout == Layout::i420 || layout_->layout == Layout::nv12; }

  // Planes in separate blocks, copied one after another at the strides the
  // converter expects; null when a block is short.
  const std::uint8_t* gatherPlanes(const spa_buffer& buffer, std::int64_t lumaStride) {
    const bool nv12 = layout_->layout == Layout::nv12;
    const std::uint32_t planes = nv12 ? 2 : 3;
    if (buffer.n_datas < planes) return nullptr;
    // NV12 has one chroma plane with U and V interleaved, as wide in bytes as luma; I420 has two
    // of half the width, rounded up. At a stride of 640 and 480 rows both come to 460800 bytes:
    // 307200 of luma and 153600 of chroma.
    const std::int64_t chromaStride = nv12 ? lumaStride : (lumaStride + 1) / 2;
    const int chromaRows = (height_ + 1) / 2;
    planes_.clear();
    for (std::uint32_t p = 0; p < planes; ++p) {
      const spa_data& d = buffer.datas[p];
      const int rows = p == 0 ? height_ : chromaRows;
      const std::int64_t to = p == 0 ? lumaStride : chromaStride;
      const std::int64_t from = d.chunk && d.chunk->stride > 0 ? d.chunk->stride : to;
      if (!d.data || !d.chunk || from < to) return nullptr;
      const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
      // The last row needs only its `to` bytes, not its padding: with from 704, to 640 and 480
      // rows, 704 * 479 + 640 = 337856 bytes are enough.
      if (std::size_t(d.maxsize - offset) < std::size_t(from) * (rows - 1) + std::size_t(to)) return nullptr;
      const auto* src = static_cast<const std::uint8_t*>(d.data) + offset;
      for (int y = 0; y < rows; ++y) planes_.insert(planes_.end(), src + y * from, src + y * from + to);
    }
    // Valid until the next call, which refills planes_.
    return planes_.data();
  }

  std::shared_ptr<Connection> connection_;
  UniqueFd stop_;  // an eventfd, signalled when the session goes away
  CameraNode node_;
  FormatOption chosen_;
  // Touched on the loop thread once the stream runs.
  std::optional<PixelLayout> layout_;
  int width_ = 0;
  int height_ = 0;
  std::optional<FrameConverter> converter_;
  std::int64_t converterStride_ = 0;
  std::vector<std::uint8_t> planes_;
  bool started_ = false;
  std::unique_ptr<StreamOwner> owner_;
  std::unique_ptr<FrameHandoff> handoff_;
};

}  // namespace

// A null connection is accepted here; makeDeviceInput() then returns the error.
std::unique_ptr<CaptureSession> makeSession(std::shared_ptr<Connection> connection) {
  return std::make_unique<PipeWireSession>(std::move(connection));
}

}  // namespace dovrin::platform::pipewire
