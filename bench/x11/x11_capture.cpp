// SPDX-License-Identifier: GPL-2.0-or-later
// Measures the CPU time the X11 capture service spends per captured frame.
//   x11_capture capture <seconds> <width> <height>   capture the main display at 30 fps
//   x11_capture animate                              keep a window moving until killed
#include <sys/resource.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "platform/linux/x11/capture_service.h"

using namespace dovrin::platform;

namespace {

// Counts user and system time of all threads here, including any the capture service runs; the X
// server's own work is in another process and is left out.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class Counter final : public StreamOutput {
 public:
  // Each sample is counted, but complete rises only for those carrying an image, so the difference
  // is samples without a picture.
  void streamDidOutputSample(Stream&, const Sample& s, std::int64_t) override {
    std::lock_guard l(mutex);
    ++samples;
    if (s.imageBuffer) ++complete;
  }
  std::mutex mutex;  // guards the counts
  long samples = 0, complete = 0;
};

int capture(double seconds, std::int64_t width, std::int64_t height) {
  auto service = x11::makeCaptureService(systemDispatch());
  StreamConfiguration cfg;
  cfg.minimumFrameInterval = {1, 30};
  cfg.queueDepth = 6;
  cfg.showsCursor = true;
  cfg.width = width;
  cfg.height = height;
  auto counter = std::make_shared<Counter>();
  auto queue = systemDispatch()->serialQueue("bench.frames");
  auto stream = service->makeStream(DisplayFilter{{service->mainDisplayID(), width, height}, {}}, cfg, {});
  stream->addStreamOutput(counter, kStreamOutputTypeScreen, queue);
  // The callback shares ownership of the promise, so it stays valid for as long as the callback is
  // kept. The get below blocks until the start has succeeded or failed.
  auto started = std::make_shared<std::promise<std::optional<Error>>>();
  stream->startCapture([started](std::optional<Error> e) { started->set_value(e); });
  if (auto err = started->get_future().get()) {
    std::fprintf(stderr, "cannot start: %s\n", err->description.c_str());
    return 1;
  }
  // Read after the start has been confirmed, so connecting and setup are not charged to the
  // frames.
  const double cpu0 = cpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu = cpuSeconds() - cpu0;
  long samples, complete;
  {
    std::lock_guard l(counter->mutex);
    samples = counter->samples;
    complete = counter->complete;
  }
  // Prints totals, not an average: 0.6 s of CPU with 300 complete samples means 2 ms per captured
  // frame.
  std::printf("%.4f %ld %ld\n", cpu, samples, complete);
  return 0;
}

// A 400x300 window that crosses the screen and changes colour every 16 ms.
int animate() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 1;
  const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t w = xcb_generate_id(c);
  std::uint32_t pixel = 0x3366CC;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, s->root, 0, 0, 400, 300, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    s->root_visual, XCB_CW_BACK_PIXEL, &pixel);
  xcb_map_window(c, w);
  for (std::uint32_t i = 0;; ++i) {
    // The modulo keeps the whole window on screen: at a width of 1920, x runs from 0 to 1512 and
    // returns to 0 at step 190.
    const std::uint32_t pos[] = {(i * 8) % (s->width_in_pixels - 400), (i * 5) % (s->height_in_pixels - 300)};
    xcb_configure_window(c, w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, pos);
    pixel = (i * 0x010203) & 0xFFFFFF;
    xcb_change_window_attributes(c, w, XCB_CW_BACK_PIXEL, &pixel);
    // Changing the background pixel does not repaint the window. Clearing it does, and a width and
    // height of 0 reach to its far edges.
    xcb_clear_area(c, 0, w, 0, 0, 0, 0);
    // xcb queues requests locally, so without a flush the moves would reach the server late and in
    // bursts.
    xcb_flush(c);
    if (xcb_connection_has_error(c)) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "animate") return animate();
  if (mode == "capture" && argc == 5) return capture(std::atof(argv[2]), std::atoll(argv[3]), std::atoll(argv[4]));
  std::fprintf(stderr, "usage: x11_capture capture <seconds> <width> <height> | animate\n");
  return 64;
}
