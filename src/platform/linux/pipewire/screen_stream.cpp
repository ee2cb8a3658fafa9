// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/pipewire/screen_stream.h"

#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace dovrin::platform::pipewire {

// The C callbacks, forwarded to the capture.
struct ScreenStreamEvents {
  static void stateChanged(void* self, pw_stream_state, pw_stream_state state, const char* error) {
    static_cast<ScreenStream*>(self)->stateChanged(state, error);
  }
  static void paramChanged(void* self, std::uint32_t id, const spa_pod* param) {
    if (id == SPA_PARAM_Format) static_cast<ScreenStream*>(self)->formatChanged(param);
  }
  static void process(void* self) { static_cast<ScreenStream*>(self)->process(); }
  static void coreError(void* self, std::uint32_t id, int, int res, const char* message) {
    static_cast<ScreenStream*>(self)->coreError(id, res, message);
  }
  static void watched(void* self, int, std::uint32_t mask) { static_cast<ScreenStream*>(self)->watchedInput(mask); }

  static pw_stream_events stream() {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = stateChanged;
    e.param_changed = paramChanged;
    e.process = process;
    return e;
  }
  static pw_core_events core() {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = coreError;
    return e;
  }
};

namespace {

// PipeWire keeps a pointer to these tables, not a copy, so they have static storage and outlive
// the hooks.
const pw_stream_events kStreamEvents = ScreenStreamEvents::stream();
const pw_core_events kCoreEvents = ScreenStreamEvents::core();
constexpr int kLargestSide = 16384;
constexpr int kDamageAreas = 16;

// Adds what changed in `buf`, by its damage metadata, to `damage`; without
// that metadata anything may have changed.
void addDamage(const spa_buffer* buf, std::optional<std::vector<PixelRect>>& damage) {
  // Once unknown, the damage stays unknown until process() passes a picture on and starts a new
  // list.
  if (!damage) return;
  spa_meta* meta = spa_buffer_find_meta(buf, SPA_META_VideoDamage);
  // A block too small for one region says nothing about the change, so the result becomes unknown.
  // An empty list would mean that nothing changed.
  if (!meta || meta->size < sizeof(spa_meta_region)) {
    damage.reset();
    return;
  }
  spa_meta_region* r;
  spa_meta_for_each(r, meta) {
    if (!spa_meta_region_is_valid(r)) break;  // the areas end at the first empty one
    damage->push_back({r->region.position.x, r->region.position.y, r->region.size.width, r->region.size.height});
  }
}

// Video in shared memory: the picture formats that need no conversion, any
// size. With `maxRate`, the compositor is asked to send no more pictures a
// second than the recording takes (it would copy 60 otherwise); the cap is
// the top of the range, since a default alone loses to the compositor's own.
const spa_pod* formatOffer(spa_pod_builder& b, std::optional<spa_fraction> maxRate) {
  const spa_rectangle defaultSize{1920, 1080}, smallest{1, 1}, largest{kLargestSide, kLargestSide};
  const spa_fraction defaultRate{60, 1}, slowest{0, 1}, fastest{1000, 1};
  spa_pod_frame frame;
  spa_pod_builder_push_object(&b, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  // An enum choice starts with its default, so BGRx stands twice: once as the preferred value and
  // once as an alternative beside BGRA.
  spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                      SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
                      SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
                      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &smallest, &largest), 0);
  // A framerate of 0/1 stands for a variable rate, which leaves the limit to maxFramerate. With a
  // maxRate of 30/1 that range is 0/1 to 30/1, preferring 30/1; without a cap the framerate itself
  // may be 0/1 to 1000/1, preferring 60/1.
  if (maxRate)
    spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&slowest), SPA_FORMAT_VIDEO_maxFramerate,
                        SPA_POD_CHOICE_RANGE_Fraction(&*maxRate, &slowest, &*maxRate), 0);
  else
    spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&defaultRate, &slowest, &fastest),
                        0);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &frame));
}

}  // namespace

// Builds loop, context, core and stream in that order, each from the one before. On a failure the
// early return destroys `c`, whose destructor takes down as much as was made.
Result<std::unique_ptr<ScreenStream>> ScreenStream::open(UniqueFd remote, std::uint32_t node, Callbacks callbacks,
                                                         int watchFd, std::optional<spa_fraction> maxRate) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
  // On the heap before any listener is added: the callbacks get c.get(), which stays the same when
  // the unique_ptr moves to the caller.
  auto c = std::make_unique<ScreenStream>(Key{}, std::move(callbacks));
  c->loop_.reset(pw_thread_loop_new("dovrin-screen", nullptr));
  if (!c->loop_) return Error{"cannot make a PipeWire loop"};
  c->context_.reset(pw_context_new(pw_thread_loop_get_loop(c->loop_.get()), nullptr, 0));
  if (!c->context_) return Error{"cannot make a PipeWire context"};
  if (pw_thread_loop_start(c->loop_.get()) < 0) return Error{"cannot start the PipeWire thread"};

  // The thread already runs, so the rest is done under its lock and no callback sees a half-built
  // object. Declared after `c`, the lock is released first on an early return; the destructor
  // stops the loop, which must not happen with the lock held.
  LoopLock lock(c->loop_.get());
  // The core takes the descriptor, also when it fails.
  c->core_.reset(pw_context_connect_fd(c->context_.get(), remote.release(), nullptr, 0));
  if (!c->core_) return Error{std::string("cannot connect to the portal's PipeWire remote: ") + std::strerror(errno)};
  pw_core_add_listener(c->core_.get(), c->coreListener_.get(), &kCoreEvents, c.get());
  c->stream_.reset(pw_stream_new(c->core_.get(), "dovrin-rec screen",
                                 pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                   PW_KEY_MEDIA_ROLE, "Screen", nullptr)));
  if (!c->stream_) return Error{"cannot make a PipeWire stream"};
  pw_stream_add_listener(c->stream_.get(), c->streamListener_.get(), &kStreamEvents, c.get());
  // The offers are built into this buffer and params points into it, so it has to live until
  // pw_stream_connect() returns.
  std::uint8_t buffer[2048];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  // The offer without a rate cap comes second, for a compositor whose rates the cap leaves out.
  std::vector<const spa_pod*> params;
  if (maxRate) params.push_back(formatOffer(b, maxRate));
  params.push_back(formatOffer(b, std::nullopt));
  // MAP_BUFFERS makes PipeWire map the shared memory, which gives sourceImage() its data pointer.
  // DONT_RECONNECT keeps the stream from moving to another node when this one goes. Without
  // RT_PROCESS, process() runs on the loop thread like the other callbacks.
  const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                  PW_STREAM_FLAG_DONT_RECONNECT);
  if (const int r = pw_stream_connect(c->stream_.get(), PW_DIRECTION_INPUT, node, flags, params.data(),
                                      static_cast<std::uint32_t>(params.size()));
      r < 0)
    return Error{"cannot connect to PipeWire node " + std::to_string(node) + ": " + std::strerror(-r)};
  if (watchFd >= 0) {
    // The `false` leaves the descriptor with the caller: destroying the source does not close it.
    // The first watched() call, just below, is made on the thread that called open(), with the
    // lock held.
    c->watch_ = pw_loop_add_io(pw_thread_loop_get_loop(c->loop_.get()), watchFd, SPA_IO_IN | SPA_IO_ERR | SPA_IO_HUP,
                               false, ScreenStreamEvents::watched, c.get());
    // What came before the watch began is handled at once.
    if (c->callbacks_.watched) c->callbacks_.watched();
  }
  return c;
}

ScreenStream::~ScreenStream() {
  if (!loop_) return;
  {
    // The stream leaves while its loop still runs: disconnecting waits for
    // PipeWire's data thread to let go of the node, and that thread crashed
    // when the loop had already stopped under it. No callback runs from here on.
    LoopLock lock(loop_.get());
    if (watch_) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_.get()), watch_);
    watch_ = nullptr;
    // Removed before the disconnect, whose change to UNCONNECTED would otherwise reach
    // stateChanged() and report an end that the owner asked for.
    streamListener_.remove();
    if (stream_) pw_stream_disconnect(stream_.get());
    stream_.reset();
    coreListener_.remove();
    core_.reset();
  }
  // Outside the lock: stopping waits for the loop thread to end, and that thread needs the lock to
  // get there.
  pw_thread_loop_stop(loop_.get());
  context_.reset();
}

void ScreenStream::formatChanged(const spa_pod* param) {
  if (!param) return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  width_ = info.size.width;
  height_ = info.size.height;
  alphaUndefined_ = info.format != SPA_VIDEO_FORMAT_BGRA;
  std::uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  // dataType is a bit mask of memory kinds. Only MemFd and MemPtr are listed, as sourceImage()
  // reads the pixels through a pointer.
  const spa_pod* params[] = {
      static_cast<const spa_pod*>(
          spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
                                     SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr)))),
      static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
          SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region)))),
      // Room for a few damaged areas; a compositor with more sends their bounding box or none.
      static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
          SPA_PARAM_META_size,
          SPA_POD_CHOICE_RANGE_Int(sizeof(spa_meta_region) * kDamageAreas, sizeof(spa_meta_region),
                                   sizeof(spa_meta_region) * kDamageAreas))),
  };
  pw_stream_update_params(stream_.get(), params, 3);
}

std::optional<SourceImage> ScreenStream::sourceImage(const spa_buffer* buf) const {
  const spa_data& d = buf->datas[0];
  const spa_chunk* chunk = d.chunk;
  // A chunk of size 0 carries no pixels, as when only the cursor moved. Width and height are 0
  // until formatChanged() has read a format.
  if (!d.data || !chunk || chunk->size == 0 || (chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) || width_ <= 0 || height_ <= 0)
    return std::nullopt;
  SourceImage image;
  image.width = width_;
  image.height = height_;
  // Without a stride the rows are taken as packed: 1920 pixels make 7680 bytes.
  image.stride = chunk->stride > 0 ? chunk->stride : width_ * 4;
  image.alphaUndefined = alphaUndefined_;
  image.crop = {0, 0, width_, height_};
  // The max() avoids a division by zero when maxsize is 0; the size check below then refuses the
  // buffer.
  const std::uint64_t offset = chunk->offset % std::max<std::uint32_t>(d.maxsize, 1);
  // The last row counts only its pixels, not the padding after them: at 1920x1080 with a stride of
  // 8192 and offset 0, 8192 * 1079 + 7680 = 8846848 bytes are enough, not 8192 * 1080 = 8847360.
  const std::uint64_t needed =
      offset + std::uint64_t(image.stride) * std::uint64_t(height_ - 1) + std::uint64_t(width_) * 4;
  if (image.stride < width_ * 4 || needed > d.maxsize) return std::nullopt;
  image.data = static_cast<const std::uint8_t*>(d.data) + offset;
  if (auto* region = static_cast<const spa_meta_region*>(
          spa_buffer_find_meta_data(buf, SPA_META_VideoCrop, sizeof(spa_meta_region)));
      region && spa_meta_region_is_valid(region)) {
    const PixelRect crop{region->region.position.x, region->region.position.y, region->region.size.width,
                         region->region.size.height};
    // A crop outside the picture is ignored rather than trusted.
    if (crop.x >= 0 && crop.y >= 0 && crop.x + crop.width <= width_ && crop.y + crop.height <= height_)
      image.crop = crop;
  }
  return image;
}

void ScreenStream::process() {
  // Every picture goes on, oldest first: two that came close together are
  // both pictures the recording wants.
  while (pw_buffer* b = pw_stream_dequeue_buffer(stream_.get())) {
    // Damage is added before the picture is judged, so a skipped picture's damage carries over: if
    // one with area A is skipped and the next has area B, the next goes out with both.
    addDamage(b->buffer, damage_);
    if (auto image = sourceImage(b->buffer)) {
      image->damage = std::exchange(damage_, std::vector<PixelRect>{});
      if (callbacks_.frame) callbacks_.frame(*image);
    }
    // Given back only after the callback, because image->data points into this buffer; the
    // callback must copy what it wants to keep.
    pw_stream_queue_buffer(stream_.get(), b);
  }
}

void ScreenStream::stateChanged(pw_stream_state state, const char* error) {
  // A stream is also unconnected before it first runs, so UNCONNECTED counts as an end only after
  // it has been streaming.
  if (state == PW_STREAM_STATE_STREAMING) streaming_ = true;
  if (state == PW_STREAM_STATE_ERROR) {
    if (callbacks_.ended)
      callbacks_.ended(std::string("the screen stream failed: ") + (error ? error : "unknown error"));
  } else if (state == PW_STREAM_STATE_UNCONNECTED && streaming_) {
    if (callbacks_.ended) callbacks_.ended("the screen stream was disconnected");
  }
}

void ScreenStream::coreError(std::uint32_t id, int res, const char* message) {
  if (id != PW_ID_CORE) return;
  // res is a negative errno value, hence the sign change for strerror(). `ended` can be called
  // more than once, since stateChanged() and watchedInput() report on their own.
  if (callbacks_.ended)
    callbacks_.ended(std::string("lost the PipeWire daemon: ") + (message ? message : std::strerror(-res)));
}

void ScreenStream::watchedInput(std::uint32_t mask) {
  if (mask & (SPA_IO_ERR | SPA_IO_HUP)) {
    // A descriptor that has hung up stays ready, so the loop would call back without pause if the
    // source remained. Clearing watch_ keeps the destructor from destroying it again.
    if (watch_) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_.get()), watch_);
    watch_ = nullptr;
    if (callbacks_.ended) callbacks_.ended("lost the session bus");
    return;
  }
  if (callbacks_.watched) callbacks_.watched();
}

}  // namespace dovrin::platform::pipewire
