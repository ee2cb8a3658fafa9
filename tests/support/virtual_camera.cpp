// SPDX-License-Identifier: GPL-2.0-or-later
// A camera for the tests: a PipeWire video source with the camera role that
// offers the formats and sizes it is given and draws the test pattern with a
// frame counter. Writes "ready" to descriptor 3, when open, once the node is
// registered; SIGTERM removes it.
//
// Usage: virtual-camera --name NAME [--desc TEXT] [--fps N] --offer FORMAT:SIZES[@FPS]...
//   FORMAT: BGRx BGRA RGBx YUY2 I420 NV12 MJPG
//   SIZES:  WxH                 one size
//           WxH,WxH...          a list, the first its default
//           WxH-WxH             a range, its smallest size as default, as
//                               PipeWire's V4L2 source writes a continuous one
//           WxH-WxH=WxH         a range with a default of its own
//           WxH-WxH/WxH         a range on steps, the smallest size as default,
//                               as PipeWire's libcamera source writes it

#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

#include "support/camera_pattern.h"

namespace {

// Serves generated video frames from a single PipeWire main loop. main() parses each --offer into
// an Offer, offerPod() turns it into a format pod, and the stream publishes them together. When a
// consumer settles on a format, onParamChanged() stores it in the Camera and proposes matching
// buffers; onStateChanged() runs the timer only while streaming, and each onTimer() has fill()
// draw and convert a picture into a dequeued buffer. The callbacks share the one Camera without a
// lock because they run on that loop. frameBytes() ties the proposed buffers to what fill()
// writes, so a new format must be added to both.
struct Offer {
  std::string format;
  spa_choice_type choice = SPA_CHOICE_None;
  std::vector<spa_rectangle> sizes;  // in a choice's order: the default first
  std::uint32_t fps = 0;
};

// Links the name used on the command line to PipeWire's format. MJPEG has no raw format, so
// ENCODED marks it, and offerPod(), frameBytes() and fill() branch on that.
struct Format {
  const char* name;
  spa_video_format spa;  // ENCODED for MJPEG
};
constexpr Format kFormats[] = {{"BGRx", SPA_VIDEO_FORMAT_BGRx},   {"BGRA", SPA_VIDEO_FORMAT_BGRA},
                               {"RGBx", SPA_VIDEO_FORMAT_RGBx},   {"YUY2", SPA_VIDEO_FORMAT_YUY2},
                               {"I420", SPA_VIDEO_FORMAT_I420},   {"NV12", SPA_VIDEO_FORMAT_NV12},
                               {"MJPG", SPA_VIDEO_FORMAT_ENCODED}};

// Matches the whole name, case included. The result points into the static table, or is null for
// an unknown name.
const Format* formatNamed(const std::string& name) {
  for (const auto& f : kFormats)
    if (name == f.name) return &f;
  return nullptr;
}

// The state handed to every callback as its `data` pointer. It lives in main() and must outlast
// the stream and the loop.
struct Camera {
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  spa_source* timer = nullptr;
  int fps = 30;
  // Set by onParamChanged() when a format is agreed, before frames are drawn.
  spa_video_format format = SPA_VIDEO_FORMAT_UNKNOWN;
  int width = 0, height = 0;
  // Drawn into the picture and advanced once per queued buffer, so ticks that find no free buffer
  // leave no gap in the numbers.
  std::uint32_t counter = 0;
  int readyFd = -1;  // descriptor 3 when the caller passed one
  bool announced = false;
  // The picture before conversion: four bytes per pixel, rows packed without padding. Kept between
  // frames to reuse its memory.
  std::vector<std::uint8_t> bgra;
};

void draw(Camera& c) {
  using namespace dovrin::test::pattern;
  const int w = c.width, h = c.height;
  c.bgra.resize(std::size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = &c.bgra[std::size_t(y) * w * 4];
    // Rows within one band are alike.
    if (y > 0 && inBars(y, h) == inBars(y - 1, h)) {
      // Copies the finished row above instead of computing each pixel again; row 0 is excluded
      // because it has none.
      std::memcpy(row, row - std::size_t(w) * 4, std::size_t(w) * 4);
      continue;
    }
    for (int x = 0; x < w; ++x) {
      const Rgb p = colourAt(x, y, w, h, c.counter);
      row[x * 4] = p.b, row[x * 4 + 1] = p.g, row[x * 4 + 2] = p.r, row[x * 4 + 3] = 255;
    }
  }
}

// Compresses the BGRA picture into `dst` and returns the length, or 0 when it does not fit in
// `room`. onTimer() then queues an empty frame rather than a truncated one.
std::size_t jpeg(const Camera& c, std::uint8_t* dst, std::size_t room) {
  jpeg_compress_struct j{};
  jpeg_error_mgr err{};
  j.err = jpeg_std_error(&err);
  jpeg_create_compress(&j);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With a null buffer the library allocates one and enlarges it as needed. `out` and `size` are
  // final only after jpeg_finish_compress, and freeing `out` is left to the caller.
  jpeg_mem_dest(&j, &out, &size);
  j.image_width = c.width;
  j.image_height = c.height;
  j.input_components = 4;
  // The fourth byte of each pixel is skipped, so the picture needs no conversion to RGB first.
  j.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&j);
  jpeg_set_quality(&j, 90, TRUE);
  jpeg_start_compress(&j, TRUE);
  while (j.next_scanline < j.image_height) {
    JSAMPROW row = const_cast<std::uint8_t*>(&c.bgra[std::size_t(j.next_scanline) * c.width * 4]);
    jpeg_write_scanlines(&j, &row, 1);
  }
  jpeg_finish_compress(&j);
  jpeg_destroy_compress(&j);
  const std::size_t n = size <= room ? size : 0;
  if (n) std::memcpy(dst, out, n);
  std::free(out);
  return n;
}

// Bytes and stride of one frame in the negotiated format.
std::size_t frameBytes(const Camera& c, int* stride) {
  const std::size_t pixels = std::size_t(c.width) * c.height;
  switch (c.format) {
    case SPA_VIDEO_FORMAT_YUY2:
      *stride = c.width * 2;
      return pixels * 2;
    case SPA_VIDEO_FORMAT_I420:
    case SPA_VIDEO_FORMAT_NV12:
      *stride = c.width;
      // Chroma is halved both ways and rounded up. For 640x480 this is 307200 + 2 * 320 * 240 =
      // 460800 bytes.
      return pixels + 2 * (std::size_t(c.width + 1) / 2) * ((c.height + 1) / 2);
    case SPA_VIDEO_FORMAT_ENCODED:
      *stride = 0;
      // The compressed length is not known in advance, so this is room to reserve, 921600 bytes
      // for 640x480; jpeg() reports the real length.
      return pixels * 3;
    default:
      *stride = c.width * 4;
      return pixels * 4;
  }
}

// Draws the next picture and writes it to `p` in the agreed format. Returns the bytes used, or 0
// when the buffer is too small or the format is not one of those offered.
std::size_t fill(Camera& c, std::uint8_t* p, std::size_t room) {
  draw(c);
  const int w = c.width, h = c.height;
  const std::uint8_t* src = c.bgra.data();
  int stride = 0;
  const std::size_t bytes = frameBytes(c, &stride);
  // The raw converters are given no limit, so the room is checked before they run. jpeg() does its
  // own check.
  if (c.format != SPA_VIDEO_FORMAT_ENCODED && room < bytes) return 0;
  const int cw = (w + 1) / 2;
  switch (c.format) {
    case SPA_VIDEO_FORMAT_BGRx:
    case SPA_VIDEO_FORMAT_BGRA:
      std::memcpy(p, src, bytes);
      return bytes;
    case SPA_VIDEO_FORMAT_RGBx:
      libyuv::ARGBToABGR(src, w * 4, p, w * 4, w, h);
      return bytes;
    case SPA_VIDEO_FORMAT_YUY2:
      libyuv::ARGBToYUY2(src, w * 4, p, w * 2, w, h);
      return bytes;
    case SPA_VIDEO_FORMAT_I420: {
      // The three planes share one block: at 640x480, U starts at byte 307200 and V at 384000.
      std::uint8_t* u = p + std::size_t(w) * h;
      std::uint8_t* v = u + std::size_t(cw) * ((h + 1) / 2);
      libyuv::ARGBToI420(src, w * 4, p, w, u, cw, v, cw, w, h);
      return bytes;
    }
    case SPA_VIDEO_FORMAT_NV12:
      libyuv::ARGBToNV12(src, w * 4, p, w, p + std::size_t(w) * h, w, w, h);
      return std::size_t(w) * h + std::size_t(w) * ((h + 1) / 2);
    case SPA_VIDEO_FORMAT_ENCODED:
      return jpeg(c, p, room);
    default:
      return 0;
  }
}

void onTimer(void* data, std::uint64_t) {
  auto& c = *static_cast<Camera*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(c.stream);
  // The consumer still holds every buffer; this tick is dropped and the counter stays.
  if (!b) return;
  spa_data& d = b->buffer->datas[0];
  int stride = 0;
  frameBytes(c, &stride);
  // A buffer without mapped memory is still queued, with size 0, because a dequeued buffer has to
  // go back to the stream.
  const std::size_t size = d.data ? fill(c, static_cast<std::uint8_t*>(d.data), d.maxsize) : 0;
  d.chunk->offset = 0;
  d.chunk->stride = stride;
  d.chunk->size = static_cast<std::uint32_t>(size);
  ++c.counter;
  pw_stream_queue_buffer(c.stream, b);
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
  auto& c = *static_cast<Camera*>(data);
  pw_loop* l = pw_main_loop_get_loop(c.loop);
  // The stream returns to PAUSED whenever a consumer stops, so the flag keeps the message to the
  // first time; the descriptor is closed after it.
  if (state == PW_STREAM_STATE_PAUSED && !c.announced) {
    c.announced = true;
    if (c.readyFd >= 0) {
      [[maybe_unused]] const auto n = ::write(c.readyFd, "ready\n", 6);
      ::close(c.readyFd);
    }
  }
  if (state == PW_STREAM_STATE_STREAMING) {
    // One nanosecond starts the first frame practically at once; zero would disarm the timer. At
    // 30 fps the interval is 33333333 ns.
    timespec first{0, 1};
    timespec every{0, 1000000000L / c.fps};
    pw_loop_update_timer(l, c.timer, &first, &every, false);
  } else {
    // In any other state the timer is stopped, so no frames are drawn without a consumer.
    pw_loop_update_timer(l, c.timer, nullptr, nullptr, false);
  }
  if (state == PW_STREAM_STATE_ERROR) pw_main_loop_quit(c.loop);
}

void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
  auto& c = *static_cast<Camera*>(data);
  // Other parameters arrive here too, and a null format means that it was cleared. The last size
  // and format are then kept.
  if (id != SPA_PARAM_Format || !param) return;
  spa_video_info info{};
  spa_format_parse(param, &info.media_type, &info.media_subtype);
  if (info.media_subtype == SPA_MEDIA_SUBTYPE_mjpg) {
    spa_format_video_mjpg_parse(param, &info.info.mjpg);
    c.format = SPA_VIDEO_FORMAT_ENCODED;
    c.width = info.info.mjpg.size.width;
    c.height = info.info.mjpg.size.height;
  } else {
    spa_format_video_raw_parse(param, &info.info.raw);
    c.format = info.info.raw.format;
    c.width = info.info.raw.size.width;
    c.height = info.info.raw.size.height;
  }
  std::fprintf(stderr, "virtual-camera: %dx%d format %d\n", c.width, c.height, c.format);
  int stride = 0;
  const std::size_t bytes = frameBytes(c, &stride);
  // Proposes 4 buffers, with 2 to 8 accepted. Each has a single block, so planar formats lie in
  // one piece and onTimer() needs only datas[0].
  std::uint8_t storage[512];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
      SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(static_cast<int>(bytes)),
      SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))))};
  pw_stream_update_params(c.stream, params, 1);
}

const spa_pod* offerPod(spa_pod_builder& b, const Offer& o) {
  // Not null: parseOffer() refuses unknown names, and the default offer in main() uses one from
  // the table.
  const Format* f = formatNamed(o.format);
  const bool jpeg = f->spa == SPA_VIDEO_FORMAT_ENCODED;
  spa_pod_frame object;
  spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                      SPA_POD_Id(jpeg ? SPA_MEDIA_SUBTYPE_mjpg : SPA_MEDIA_SUBTYPE_raw), 0);
  if (!jpeg) spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_format, SPA_POD_Id(f->spa), 0);
  // Writes only the key; the value has to be the next thing added, either one rectangle or a
  // choice.
  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_size, 0);
  if (o.choice == SPA_CHOICE_None) {
    spa_pod_builder_rectangle(&b, o.sizes[0].width, o.sizes[0].height);
  } else {
    spa_pod_frame choice;
    spa_pod_builder_push_choice(&b, &choice, o.choice, 0);
    // PipeWire tells the values of a choice apart by position: a range is default, minimum,
    // maximum, and a stepped range adds the step. parseSizes() has put them in that order.
    for (const auto& s : o.sizes) spa_pod_builder_rectangle(&b, s.width, s.height);
    spa_pod_builder_pop(&b, &choice);
  }
  spa_fraction rate{o.fps, 1};
  spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate), 0);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

// One "WxH" at `at`; the position after it, or npos.
std::size_t parseSize(const std::string& text, std::size_t at, spa_rectangle* size) {
  unsigned w = 0, h = 0;
  int used = 0;
  // sscanf does not count %n, so a full match returns 2. In "640x480-1920x1080" the first call
  // returns 7, the position of the dash.
  if (at >= text.size() || std::sscanf(text.c_str() + at, "%ux%u%n", &w, &h, &used) != 2 || w == 0 || h == 0)
    return std::string::npos;
  *size = {w, h};
  return at + used;
}

// The sizes of an offer, as its usage line describes them.
bool parseSizes(const std::string& text, Offer* o) {
  spa_rectangle first{};
  std::size_t at = parseSize(text, 0, &first);
  if (at == std::string::npos) return false;
  o->sizes = {first};
  if (at == text.size()) return true;
  if (text[at] == ',') {
    o->choice = SPA_CHOICE_Enum;
    while (at < text.size() && text[at] == ',') {
      spa_rectangle next{};
      if ((at = parseSize(text, at + 1, &next)) == std::string::npos) return false;
      o->sizes.push_back(next);
    }
    return at == text.size();
  }
  spa_rectangle last{};
  if (text[at] != '-' || (at = parseSize(text, at + 1, &last)) == std::string::npos) return false;
  o->choice = SPA_CHOICE_Range;
  // The smallest size stands twice, as default and as minimum.
  o->sizes = {first, first, last};
  if (at == text.size()) return true;
  spa_rectangle extra{};
  const char mark = text[at];
  // Comparing with the end of the text catches both a size that cannot be read and anything left
  // behind it.
  if ((mark != '=' && mark != '/') || parseSize(text, at + 1, &extra) != text.size()) return false;
  if (mark == '=') {
    // Only the default is replaced: "160x120-1920x1080=640x480" becomes 640x480, 160x120,
    // 1920x1080.
    o->sizes[0] = extra;
  } else {
    o->choice = SPA_CHOICE_Step;
    o->sizes.push_back(extra);
  }
  return true;
}

// Splits "NV12:640x480@15" into the format, the sizes "640x480" and a rate of 15. Without "@" the
// offer takes `fps`. On failure `*o` may be partly filled.
bool parseOffer(const std::string& text, int fps, Offer* o) {
  const auto colon = text.find(':');
  const auto atRate = text.find('@');
  if (colon == std::string::npos || !formatNamed(text.substr(0, colon))) return false;
  *o = {};
  o->format = text.substr(0, colon);
  o->fps = static_cast<std::uint32_t>(fps);
  if (atRate != std::string::npos) {
    const int rate = std::atoi(text.c_str() + atRate + 1);
    if (rate <= 0) return false;
    o->fps = static_cast<std::uint32_t>(rate);
  }
  return parseSizes(text.substr(colon + 1, atRate == std::string::npos ? std::string::npos : atRate - colon - 1), o);
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = "test-camera";
  std::string desc = "Test Camera";
  int fps = 30;
  std::vector<std::string> offerTexts;
  // Arguments are read in pairs. An unknown key is passed over with its value, and a last key
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--name")
      name = argv[i + 1];
    else if (key == "--desc")
      desc = argv[i + 1];
    else if (key == "--fps")
      fps = std::atoi(argv[i + 1]);
    else if (key == "--offer")
      offerTexts.push_back(argv[i + 1]);
  }
  std::vector<Offer> offers;
  // Parsed only after all arguments are read, so --fps applies to offers on either side of it.
  for (const auto& t : offerTexts) {
    Offer o;
    if (!parseOffer(t, fps, &o)) {
      std::fprintf(stderr, "virtual-camera: bad offer %s\n", t.c_str());
      return 64;
    }
    offers.push_back(o);
  }
  if (offers.empty()) offers.push_back({"BGRx", SPA_CHOICE_None, {{640, 480}}, static_cast<std::uint32_t>(fps)});

  Camera c;
  // Looked at before PipeWire opens descriptors of its own.
  if (::fcntl(3, F_GETFD) >= 0) c.readyFd = 3;
  pw_init(&argc, &argv);
  c.fps = fps > 0 ? fps : 30;
  c.loop = pw_main_loop_new(nullptr);
  pw_loop* l = pw_main_loop_get_loop(c.loop);
  // The loop calls this as an ordinary callback, not inside a signal handler, so it may use the
  // loop. main() then goes on to its cleanup.
  auto quit = [](void* data, int) { pw_main_loop_quit(static_cast<Camera*>(data)->loop); };
  pw_loop_add_signal(l, SIGINT, quit, &c);
  pw_loop_add_signal(l, SIGTERM, quit, &c);
  // Created unarmed, and before the stream, whose state callback sets it.
  c.timer = pw_loop_add_timer(l, onTimer, &c);
  // Static because the stream refers to the table for as long as it exists. Events not set here
  // stay null and are not delivered.
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = onStateChanged;
    e.param_changed = onParamChanged;
    return e;
  }();
  c.stream = pw_stream_new_simple(
      l, name.c_str(),
      pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_NODE_NAME, name.c_str(),
                        PW_KEY_NODE_DESCRIPTION, desc.c_str(), nullptr),
      &events, &c);
  // The pods lie one after another in this block and `params` points into it, so it must not be
  // resized before the connect call. All offers together have to fit in its 4096 bytes.
  std::vector<std::uint8_t> storage(4096);
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage.data(), static_cast<std::uint32_t>(storage.size()));
  std::vector<const spa_pod*> params;
  for (const auto& o : offers) params.push_back(offerPod(b, o));
  // As a driver the stream sets its own pace, which here is the timer. MAP_BUFFERS has PipeWire
  // map the memory, so that onTimer() finds a usable data pointer.
  pw_stream_connect(c.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                    static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params.data(),
                    static_cast<std::uint32_t>(params.size()));
  pw_main_loop_run(c.loop);
  // The stream works on the loop and its callbacks use it, so it must be destroyed first.
  pw_stream_destroy(c.stream);
  pw_main_loop_destroy(c.loop);
  return 0;
}
