// SPDX-License-Identifier: GPL-2.0-or-later
// Shows raw BGRA frames read from standard input in a window, at a steady
// rate: natural moving content for benchmarks, from any FFmpeg source, e.g.
//   ffmpeg -f lavfi -i testsrc2=s=1920x1080:r=30 -f rawvideo -pix_fmt bgra - | frame-player 1920 1080
// Each frame gets its number drawn into its top left corner as `block`-sized
// squares, 24 bits most significant first, a white square for 1, the row below
// inverted (as clock-code draws its clock), so a recording can be read back
// for which frames it holds. Block 0 draws no number. With fps 0 the first
// frame stays up (a still wallpaper) and nothing more is read. With zoom n the
// input frames are WIDTH/n x HEIGHT/n, each pixel shown as n x n: a 4K screen
// fed without making 4K frames.
// Usage: frame-player WIDTH HEIGHT [X Y] [fps] [block] [zoom]   (runs until input ends or it is killed)
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int kBits = 24;

struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

// A System V shared memory segment the X server reads the frames from.
class SharedSegment {
 public:
  explicit SharedSegment(std::size_t bytes) : id_(shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600)) {
    if (id_ < 0) return;
    void* at = shmat(id_, nullptr, 0);
    // Marked for removal now: it goes away with the last process attached, even if this one is killed.
    shmctl(id_, IPC_RMID, nullptr);
    if (at != reinterpret_cast<void*>(-1)) data_ = static_cast<std::uint8_t*>(at);
  }
  ~SharedSegment() {
    if (data_) shmdt(data_);
  }
  SharedSegment(const SharedSegment&) = delete;
  SharedSegment& operator=(const SharedSegment&) = delete;

  int id() const { return id_; }
  std::uint8_t* data() const { return data_; }

 private:
  int id_;
  std::uint8_t* data_ = nullptr;
};

bool readFully(std::uint8_t* to, std::size_t bytes) {
  while (bytes > 0) {
    const ssize_t n = read(STDIN_FILENO, to, bytes);
    if (n <= 0) return false;
    to += n;
    bytes -= static_cast<std::size_t>(n);
  }
  return true;
}

// Each pixel of `from` (width/zoom wide) as zoom x zoom pixels of `to`.
void enlarge(const std::vector<std::uint8_t>& from, std::uint8_t* to, int width, int height, int zoom) {
  const int w = width / zoom;
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(from.data()) + static_cast<std::size_t>(y / zoom) * w;
    auto* out = reinterpret_cast<std::uint32_t*>(to) + static_cast<std::size_t>(y) * width;
    for (int x = 0; x < w * zoom; ++x) out[x] = row[x / zoom];
  }
}

void fill(std::uint8_t* frame, int width, int x0, int y0, int size, std::uint32_t bgra) {
  for (int y = y0; y < y0 + size; ++y)
    for (int x = x0; x < x0 + size; ++x) std::memcpy(frame + (static_cast<std::size_t>(y) * width + x) * 4, &bgra, 4);
}

void drawNumber(std::uint8_t* frame, int width, int height, int block, std::uint32_t number) {
  if (block <= 0 || kBits * block > width || 2 * block > height) return;
  for (int i = 0; i < kBits; ++i) {
    const bool one = (number >> (kBits - 1 - i)) & 1u;
    fill(frame, width, i * block, 0, block, one ? 0xffffffff : 0xff000000);
    fill(frame, width, i * block, block, block, one ? 0xff000000 : 0xffffffff);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc < 5) {
    std::fputs("usage: frame-player WIDTH HEIGHT [X Y] [fps] [block] [zoom]\n", stderr);
    return 64;
  }
  const int width = std::atoi(argv[1]), height = std::atoi(argv[2]);
  const int x = argc > 3 ? std::atoi(argv[3]) : 0, y = argc > 4 ? std::atoi(argv[4]) : 0;
  const int fps = argc > 5 ? std::atoi(argv[5]) : 30;
  const int block = argc > 6 ? std::atoi(argv[6]) : 16;
  const int zoom = argc > 7 ? std::atoi(argv[7]) : 1;
  if (width <= 0 || height <= 0 || width > 8192 || height > 8192 || fps < 0 || block < 0 || zoom <= 0 ||
      width % zoom != 0 || height % zoom != 0) {
    std::fputs("frame-player: bad size, rate, block or zoom\n", stderr);
    return 64;
  }
  std::unique_ptr<xcb_connection_t, Disconnect> c(xcb_connect(nullptr, nullptr));
  if (xcb_connection_has_error(c.get())) {
    std::fputs("frame-player: cannot open the X display\n", stderr);
    return 1;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data;
  const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  SharedSegment segment(bytes);
  if (!segment.data()) {
    std::fputs("frame-player: no shared memory\n", stderr);
    return 1;
  }
  const xcb_shm_seg_t seg = xcb_generate_id(c.get());
  xcb_shm_attach(c.get(), seg, static_cast<std::uint32_t>(segment.id()), 1);

  const xcb_window_t win = xcb_generate_id(c.get());
  // Override-redirect: placed as asked, no window manager needed. Exposures: a still picture is put again.
  const std::uint32_t attrs[] = {1, XCB_EVENT_MASK_EXPOSURE};
  xcb_create_window(c.get(), XCB_COPY_FROM_PARENT, win, screen->root, static_cast<std::int16_t>(x),
                    static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height),
                    0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK,
                    attrs);
  xcb_map_window(c.get(), win);
  const xcb_gcontext_t gc = xcb_generate_id(c.get());
  xcb_create_gc(c.get(), gc, win, 0, nullptr);

  const auto put = [&] {
    const auto w = static_cast<std::uint16_t>(width), h = static_cast<std::uint16_t>(height);
    xcb_shm_put_image(c.get(), win, gc, w, h, 0, 0, w, h, 0, 0, screen->root_depth, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, seg,
                      0);
  };
  std::vector<std::uint8_t> small(zoom > 1 ? bytes / static_cast<std::size_t>(zoom * zoom) : 0);
  const auto period = std::chrono::microseconds(fps > 0 ? 1000000 / fps : 0);
  auto next = std::chrono::steady_clock::now();
  for (std::uint32_t frame = 0;; ++frame) {
    if (zoom == 1) {
      if (!readFully(segment.data(), bytes)) return 0;
    } else {
      if (!readFully(small.data(), small.size())) return 0;
      enlarge(small, segment.data(), width, height, zoom);
    }
    drawNumber(segment.data(), width, height, block, frame);
    std::this_thread::sleep_until(next);
    put();
    // A round trip: the segment is written again only once the server has copied it.
    free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
    if (xcb_connection_has_error(c.get())) return 0;  // the server went away
    if (fps == 0) break;
    next += period;
    // Behind by more than a frame (the source was slow): start counting again rather than rush.
    if (next < std::chrono::steady_clock::now() - period) next = std::chrono::steady_clock::now();
  }
  // A still picture stays up, drawn again where it is uncovered, until killed.
  for (;;) {
    std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(xcb_wait_for_event(c.get()), &std::free);
    if (!event) return 0;
    if ((event->response_type & 0x7f) == XCB_EXPOSE) {
      put();
      xcb_flush(c.get());
    }
  }
}
