// SPDX-License-Identifier: GPL-2.0-or-later
// A full-screen Wayland client that draws a known picture for the capture
// tests: colour quadrants, a band whose cells spell the milliseconds since it
// started in binary, and a square that moves. Over its surface the pointer is
// a magenta square. It prints READY once its first picture is shown and runs
// until it is signalled.
//
// With `--numbered RATE` the band holds a picture number instead, a new one
// RATE times a second at the client's own pace, and for each one the client
// prints "SHOWN n SECONDS" once the compositor has put it on screen (with the
// compositor's time of it), or "DISCARDED n" when it never did (a newer one
// replaced it first).
//
// Layout (surface pixels, H = height): rows [0, 80) the time code, cell i
// (64 px wide) white when bit 19-i of the milliseconds is set; rows [80, 360)
// red left of the middle, green right; rows [360, H-80) blue left, white
// right; rows [H-80, H) grey with a yellow 80 px square moving right.
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

// The generated request wp_presentation_feedback() has the name of the type it makes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#include "presentation-time-client-protocol.h"
#pragma GCC diagnostic pop
#include "xdg-shell-client-protocol.h"

namespace {

constexpr int kBand = 80;
constexpr int kBits = 20;
constexpr int kBuffers = 3;
constexpr std::uint32_t kCursorColour = 0xFFFF00FF;

template <class T, void (*Destroy)(T*)>
struct Deleter {
  void operator()(T* p) const { Destroy(p); }
};
template <class T, void (*Destroy)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Destroy>>;

volatile std::sig_atomic_t stopping = 0;

struct Buffer {
  Owned<wl_buffer, wl_buffer_destroy> buffer;
  std::uint32_t* pixels = nullptr;
  bool busy = false;
};

struct Client {
  Owned<wl_display, wl_display_disconnect> display;
  Owned<wl_registry, wl_registry_destroy> registry;
  Owned<wl_compositor, wl_compositor_destroy> compositor;
  Owned<wl_shm, wl_shm_destroy> shm;
  Owned<xdg_wm_base, xdg_wm_base_destroy> wmBase;
  Owned<wl_seat, wl_seat_destroy> seat;
  Owned<wp_presentation, wp_presentation_destroy> presentation;
  Owned<wl_pointer, wl_pointer_destroy> pointer;
  Owned<wl_surface, wl_surface_destroy> surface, cursorSurface;
  Owned<xdg_surface, xdg_surface_destroy> xdgSurface;
  Owned<xdg_toplevel, xdg_toplevel_destroy> toplevel;
  Owned<wl_buffer, wl_buffer_destroy> cursorBuffer;
  std::vector<Buffer> buffers;
  void* memory = MAP_FAILED;
  std::size_t memorySize = 0;
  int width = 0, height = 0;
  bool configured = false;
  bool frameDue = true;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  ~Client() {
    buffers.clear();
    if (memory != MAP_FAILED) munmap(memory, memorySize);
  }
};

void fill(std::uint32_t* px, int stride, int x0, int y0, int x1, int y1, std::uint32_t colour) {
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) px[y * stride + x] = colour;
}

// Draws the picture with `code` in the band, or the milliseconds since the start without one.
void draw(Client& c, std::uint32_t* px, std::optional<std::int64_t> code) {
  const int w = c.width, h = c.height;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - c.start).count();
  const std::int64_t shown = code.value_or(ms);
  const int cell = w / kBits;
  fill(px, w, 0, 0, w, kBand, 0xFF000000);
  for (int i = 0; i < kBits; ++i)
    if ((shown >> (kBits - 1 - i)) & 1) fill(px, w, i * cell, 0, (i + 1) * cell, kBand, 0xFFFFFFFF);
  fill(px, w, 0, kBand, w / 2, 360, 0xFFFF0000);
  fill(px, w, w / 2, kBand, w, 360, 0xFF00FF00);
  fill(px, w, 0, 360, w / 2, h - kBand, 0xFF0000FF);
  fill(px, w, w / 2, 360, w, h - kBand, 0xFFFFFFFF);
  fill(px, w, 0, h - kBand, w, h, 0xFF808080);
  const int x = static_cast<int>((ms / 4) % (w - kBand));
  fill(px, w, x, h - kBand, x + kBand, h, 0xFFFFFF00);
}

void onRelease(void* data, wl_buffer*) {
  static_cast<Buffer*>(data)->busy = false;
}
const wl_buffer_listener kBufferListener{onRelease};

void onFrameDone(void* data, wl_callback* cb, std::uint32_t) {
  wl_callback_destroy(cb);
  static_cast<Client*>(data)->frameDue = true;
}
const wl_callback_listener kFrameListener{onFrameDone};

bool makeBuffers(Client& c) {
  const std::size_t one = std::size_t(c.width) * c.height * 4;
  c.memorySize = one * kBuffers + 24 * 24 * 4;
  const int fd = memfd_create("dovrin-pattern", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(c.memorySize)) != 0) return false;
  c.memory = mmap(nullptr, c.memorySize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  Owned<wl_shm_pool, wl_shm_pool_destroy> pool(
      wl_shm_create_pool(c.shm.get(), fd, static_cast<std::int32_t>(c.memorySize)));
  close(fd);
  if (c.memory == MAP_FAILED) return false;
  c.buffers.resize(kBuffers);
  for (int i = 0; i < kBuffers; ++i) {
    auto& b = c.buffers[i];
    b.buffer.reset(wl_shm_pool_create_buffer(pool.get(), static_cast<std::int32_t>(one * i), c.width, c.height,
                                             c.width * 4, WL_SHM_FORMAT_XRGB8888));
    b.pixels = reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(c.memory) + one * i);
    wl_buffer_add_listener(b.buffer.get(), &kBufferListener, &b);
  }
  auto* cursor = reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(c.memory) + one * kBuffers);
  for (int i = 0; i < 24 * 24; ++i) cursor[i] = kCursorColour;
  c.cursorBuffer.reset(wl_shm_pool_create_buffer(pool.get(), static_cast<std::int32_t>(one * kBuffers), 24, 24, 96,
                                                 WL_SHM_FORMAT_ARGB8888));
  return true;
}

// The feedback's user data is the picture number itself.
void onSyncOutput(void*, struct wp_presentation_feedback*, wl_output*) {}
void onPresented(void* data, struct wp_presentation_feedback* f, std::uint32_t secondsHigh, std::uint32_t secondsLow,
                 std::uint32_t nanoseconds, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
  const double seconds = double((std::uint64_t(secondsHigh) << 32) | secondsLow) + nanoseconds / 1e9;
  std::printf("SHOWN %ju %.6f\n", static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(data)), seconds);
  std::fflush(stdout);
  wp_presentation_feedback_destroy(f);
}
void onDiscarded(void* data, struct wp_presentation_feedback* f) {
  std::printf("DISCARDED %ju\n", static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(data)));
  std::fflush(stdout);
  wp_presentation_feedback_destroy(f);
}
const wp_presentation_feedback_listener kFeedbackListener{onSyncOutput, onPresented, onDiscarded};

// Shows the next picture, numbered `number` when given, else paced by frame callbacks.
bool present(Client& c, std::optional<std::int64_t> number = std::nullopt) {
  Buffer* free = nullptr;
  for (auto& b : c.buffers)
    if (!b.busy) free = &b;
  if (!free) return false;
  draw(c, free->pixels, number);
  free->busy = true;
  if (number && c.presentation) {
    auto* feedback = wp_presentation_feedback(c.presentation.get(), c.surface.get());
    wp_presentation_feedback_add_listener(feedback, &kFeedbackListener,
                                          reinterpret_cast<void*>(static_cast<std::uintptr_t>(*number)));
  } else if (!number) {
    c.frameDue = false;
    wl_callback_add_listener(wl_surface_frame(c.surface.get()), &kFrameListener, &c);
  }
  wl_surface_attach(c.surface.get(), free->buffer.get(), 0, 0);
  wl_surface_damage_buffer(c.surface.get(), 0, 0, c.width, c.height);
  wl_surface_commit(c.surface.get());
  return true;
}

void onPing(void*, xdg_wm_base* base, std::uint32_t serial) {
  xdg_wm_base_pong(base, serial);
}
const xdg_wm_base_listener kWmBaseListener{onPing};

void onSurfaceConfigure(void* data, xdg_surface* s, std::uint32_t serial) {
  xdg_surface_ack_configure(s, serial);
  static_cast<Client*>(data)->configured = true;
}
const xdg_surface_listener kSurfaceListener{onSurfaceConfigure};

void onToplevelConfigure(void* data, xdg_toplevel*, std::int32_t w, std::int32_t h, wl_array*) {
  auto* c = static_cast<Client*>(data);
  if (w > 0 && h > 0 && c->width == 0) {
    c->width = w;
    c->height = h;
  }
}
void onClose(void*, xdg_toplevel*) {
  stopping = 1;
}
void onBounds(void*, xdg_toplevel*, std::int32_t, std::int32_t) {}
void onCapabilities(void*, xdg_toplevel*, wl_array*) {}
const xdg_toplevel_listener kToplevelListener{onToplevelConfigure, onClose, onBounds, onCapabilities};

void onEnter(void* data, wl_pointer* p, std::uint32_t serial, wl_surface*, wl_fixed_t, wl_fixed_t) {
  auto* c = static_cast<Client*>(data);
  wl_pointer_set_cursor(p, serial, c->cursorSurface.get(), 0, 0);
}
void onLeave(void*, wl_pointer*, std::uint32_t, wl_surface*) {}
void onMotion(void*, wl_pointer*, std::uint32_t, wl_fixed_t, wl_fixed_t) {}
void onButton(void*, wl_pointer*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void onAxis(void*, wl_pointer*, std::uint32_t, std::uint32_t, wl_fixed_t) {}
void onPointerFrame(void*, wl_pointer*) {}
void onAxisSource(void*, wl_pointer*, std::uint32_t) {}
void onAxisStop(void*, wl_pointer*, std::uint32_t, std::uint32_t) {}
void onAxisDiscrete(void*, wl_pointer*, std::uint32_t, std::int32_t) {}
void onAxisValue120(void*, wl_pointer*, std::uint32_t, std::int32_t) {}
const wl_pointer_listener kPointerListener{onEnter,        onLeave,      onMotion,   onButton,       onAxis,
                                           onPointerFrame, onAxisSource, onAxisStop, onAxisDiscrete, onAxisValue120};

void onSeatCapabilities(void* data, wl_seat* seat, std::uint32_t caps) {
  auto* c = static_cast<Client*>(data);
  if ((caps & WL_SEAT_CAPABILITY_POINTER) && !c->pointer) {
    c->pointer.reset(wl_seat_get_pointer(seat));
    wl_pointer_add_listener(c->pointer.get(), &kPointerListener, c);
  }
}
void onSeatName(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener{onSeatCapabilities, onSeatName};

void onGlobal(void* data, wl_registry* r, std::uint32_t name, const char* iface, std::uint32_t) {
  auto* c = static_cast<Client*>(data);
  if (std::strcmp(iface, wl_compositor_interface.name) == 0)
    c->compositor.reset(static_cast<wl_compositor*>(wl_registry_bind(r, name, &wl_compositor_interface, 4)));
  else if (std::strcmp(iface, wl_shm_interface.name) == 0)
    c->shm.reset(static_cast<wl_shm*>(wl_registry_bind(r, name, &wl_shm_interface, 1)));
  else if (std::strcmp(iface, xdg_wm_base_interface.name) == 0)
    c->wmBase.reset(static_cast<xdg_wm_base*>(wl_registry_bind(r, name, &xdg_wm_base_interface, 1)));
  else if (std::strcmp(iface, wp_presentation_interface.name) == 0)
    c->presentation.reset(static_cast<wp_presentation*>(wl_registry_bind(r, name, &wp_presentation_interface, 1)));
  else if (std::strcmp(iface, wl_seat_interface.name) == 0 && !c->seat)
    c->seat.reset(static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, 1)));
}
void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener{onGlobal, onGlobalRemove};

int fail(const char* why) {
  std::fprintf(stderr, "pattern client: %s\n", why);
  return 1;
}

// Handles the compositor's events until `until`; false when it went away.
bool dispatchUntil(Client& c, std::chrono::steady_clock::time_point until) {
  wl_display* d = c.display.get();
  while (wl_display_prepare_read(d) != 0)
    if (wl_display_dispatch_pending(d) < 0) return false;
  wl_display_flush(d);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  pollfd p{wl_display_get_fd(d), POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) > 0) {
    if (wl_display_read_events(d) < 0) return false;
  } else {
    wl_display_cancel_read(d);
  }
  return wl_display_dispatch_pending(d) >= 0;
}

// A new numbered picture every `period`, at the client's own pace: a late
// picture does not make the next one come sooner.
int runNumbered(Client& c, std::chrono::microseconds period) {
  std::int64_t number = 1;
  auto due = std::chrono::steady_clock::now() + period;
  while (!stopping) {
    if (!dispatchUntil(c, due)) return fail("the compositor went away");
    const auto now = std::chrono::steady_clock::now();
    if (now < due) continue;
    if (present(c, number)) ++number;
    due = std::max(due + period, now + period / 2);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<int> rate;
  if (argc == 3 && std::strcmp(argv[1], "--numbered") == 0) rate = std::atoi(argv[2]);
  if (rate && (*rate < 1 || *rate > 1000)) return fail("--numbered takes a rate of 1 to 1000 pictures a second");
  std::signal(SIGTERM, [](int) { stopping = 1; });
  std::signal(SIGINT, [](int) { stopping = 1; });
  Client c;
  c.display.reset(wl_display_connect(nullptr));
  if (!c.display) return fail("cannot connect to the compositor");
  c.registry.reset(wl_display_get_registry(c.display.get()));
  wl_registry_add_listener(c.registry.get(), &kRegistryListener, &c);
  wl_display_roundtrip(c.display.get());
  if (!c.compositor || !c.shm || !c.wmBase) return fail("the compositor lacks wl_compositor, wl_shm or xdg_wm_base");
  xdg_wm_base_add_listener(c.wmBase.get(), &kWmBaseListener, &c);
  if (c.seat) wl_seat_add_listener(c.seat.get(), &kSeatListener, &c);
  c.surface.reset(wl_compositor_create_surface(c.compositor.get()));
  c.cursorSurface.reset(wl_compositor_create_surface(c.compositor.get()));
  c.xdgSurface.reset(xdg_wm_base_get_xdg_surface(c.wmBase.get(), c.surface.get()));
  xdg_surface_add_listener(c.xdgSurface.get(), &kSurfaceListener, &c);
  c.toplevel.reset(xdg_surface_get_toplevel(c.xdgSurface.get()));
  xdg_toplevel_add_listener(c.toplevel.get(), &kToplevelListener, &c);
  xdg_toplevel_set_title(c.toplevel.get(), "dovrin pattern");
  xdg_toplevel_set_fullscreen(c.toplevel.get(), nullptr);
  wl_surface_commit(c.surface.get());
  while (!c.configured || c.width == 0)
    if (wl_display_dispatch(c.display.get()) < 0) return fail("the compositor went away before showing the window");
  if (!makeBuffers(c)) return fail("cannot make shared-memory buffers");
  wl_surface_attach(c.cursorSurface.get(), c.cursorBuffer.get(), 0, 0);
  wl_surface_damage_buffer(c.cursorSurface.get(), 0, 0, 24, 24);
  wl_surface_commit(c.cursorSurface.get());
  present(c, rate ? std::optional<std::int64_t>(0) : std::nullopt);
  wl_display_roundtrip(c.display.get());
  std::printf("READY %dx%d\n", c.width, c.height);
  std::fflush(stdout);
  if (rate) return runNumbered(c, std::chrono::microseconds(1'000'000 / *rate));
  // A frame callback may already have come during the round trip: draw
  // before blocking, or a compositor with nothing else to say (KWin) leaves
  // the client waiting for ever.
  while (!stopping) {
    if (c.frameDue) present(c);
    if (wl_display_dispatch(c.display.get()) < 0) return fail("the compositor went away");
  }
  return 0;
}
