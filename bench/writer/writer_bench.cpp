// SPDX-License-Identifier: GPL-2.0-or-later
// Encodes the same 1920×1080 content through our MP4 writer and through the
// ffmpeg command line with the same encoder settings, and prints each one's
// CPU seconds per frame and the ratio: once with moving content, once with a
// static screen (the recorder appending the same buffer again and again).
// Usage: writer-bench [frames] [fps] [preset] [threads] [moving|static]
//        writer-bench --raw [frames] [fps]   (the moving content as raw BGRA on stdout)
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/file/file_output.h"
#include "writer/x264_media.h"

namespace {

using dovrin::platform::MediaTime;
using dovrin::platform::PixelBuffer;
using dovrin::platform::PixelBufferRef;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

double cpuSeconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Covers all threads of this process, so encoder threads count wherever they run, but child
// processes do not.
double processCpu() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return cpuSeconds(r);
}

// Measures the calling thread alone, which lets runOurs take out its drawing without touching what
// encoder threads use meanwhile.
double threadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// What a screen shows while something moves: the upper half a checkerboard
// sliding and changing colour (like tools/moving-pattern), the lower half a
// detailed picture scrolling sideways (like a video or a page being scrolled).
class MovingContent {
 public:
  // The texture is two screens wide, so a full row can be copied from any scroll offset: the
  // largest, 1919, ends at pixel 3838 of 3840.
  MovingContent() : texture_(static_cast<std::size_t>(2 * kWidth) * kHeight / 2) {
    // The fixed seed repeats the same noise on each run, so results can be compared.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> noise(-24, 24);
    for (int y = 0; y < kHeight / 2; ++y)
      for (int x = 0; x < 2 * kWidth; ++x) {
        const double wave = 96 + 64 * std::sin(x * 0.013) * std::cos(y * 0.021) + 32 * std::sin((x + y) * 0.11);
        // The wave lies between 0 and 192 and the noise adds up to 24 either way, so a channel
        // could reach -24 or 279. The clamp keeps it from spilling into its neighbour when the
        // channels are packed.
        const auto v = [&](double base) {
          return static_cast<std::uint32_t>(std::clamp(base + noise(rng), 0.0, 255.0));
        };
        texture_[static_cast<std::size_t>(y) * 2 * kWidth + x] =
            0xff000000u | v(wave) << 16 | v(255 - wave) << 8 | v(wave * 0.6 + 40);
      }
  }

  // The picture depends on the frame number alone, so both encoders are given identical content.
  void draw(PixelBuffer& b, int frame) const {
    static const std::uint32_t palette[8] = {0xffd03030, 0xff30d030, 0xff3030d0, 0xffd0d030,
                                             0xff30d0d0, 0xffd030d0, 0xfff0f0f0, 0xff202020};
    constexpr int cell = 40;
    const int shift = frame % cell;
    for (int y = 0; y < kHeight / 2; ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(b.baseAddress() + y * b.bytesPerRow());
      // Adding a cell before subtracting the shift keeps the dividend positive, so division does
      // not round towards zero at the edge. In frame 10 the first row has cy = 0; x = 0 takes
      // colour 0 + 0 + 5 = 5, and x = 10 starts the next cell with colour 6.
      const int cy = (y + cell - shift / 2) / cell;
      for (int x = 0; x < kWidth; ++x) row[x] = palette[((x + cell - shift) / cell + cy + frame / 2) % 8];
    }
    // Scrolls 7 pixels per frame and wraps at the screen width: frame 274 starts at 1918 and frame
    // 275 at 5.
    const int offset = (frame * 7) % kWidth;
    for (int y = 0; y < kHeight / 2; ++y) {
      auto* row = b.baseAddress() + (y + kHeight / 2) * b.bytesPerRow();
      std::memcpy(row, &texture_[static_cast<std::size_t>(y) * 2 * kWidth + offset], kWidth * 4);
    }
  }

 private:
  std::vector<std::uint32_t> texture_;
};

// Both encoders get this target. At 60 fps it is 124,416,000 pixels per second times 0.12, or
// 14,929,920 bit/s; at 6 fps the product is 1,492,992, so the floor of 1,500,000 applies.
std::int64_t bitRate(int fps) {
  const std::int64_t r = static_cast<std::int64_t>(static_cast<double>(std::int64_t{kWidth} * kHeight * fps) * 0.12);
  return r >= 1500001 ? r : 1500000;
}

// For our writer, cpu leaves out the drawing. notReady counts frames that had to wait for the
// input, and stays 0 for ffmpeg, where it is not measured.
struct Outcome {
  double cpu = 0;
  double wall = 0;
  int notReady = 0;
  std::uintmax_t bytes = 0;
};

// Moving: a new picture every frame. Static: frame 0 over and over, which the
// recorder hands the writer as the same buffer each time.
struct Case {
  const char* name;
  bool moving;
};

// Any failure ends the whole process, so a returned Outcome stands for a completed file.
Outcome runOurs(const MovingContent& content, const Case& c, int frames, int fps,
                const dovrin::writer::EncoderTuning& tuning, const std::filesystem::path& out) {
  auto media = dovrin::writer::makeMedia(dovrin::platform::file::FileOutput::create, tuning);
  auto made = media->assetWriter(out);
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().description.c_str());
    std::exit(1);
  }
  auto writer = made.value();
  // The size, bit rate and fps * 2 are the same values runFfmpeg passes as -s, -b:v and -g; change
  // them together to keep the comparison fair.
  dovrin::platform::VideoSettings s{kWidth, kHeight, bitRate(fps), {}, fps, fps * 2, false};
  auto input = writer->videoInput(s);
  auto adaptor = writer->pixelBufferAdaptor(input, {dovrin::platform::kPixelFormatBGRA, kWidth, kHeight});
  writer->addInput(input);

  Outcome o;
  double drawing = 0;
  // Taken before startWriting, so what the writer spends on starting is counted, as ffmpeg's
  // startup is.
  const double cpu0 = processCpu();
  const auto t0 = std::chrono::steady_clock::now();
  if (!writer->startWriting()) {
    std::fprintf(stderr, "%s\n", writer->error()->description.c_str());
    std::exit(1);
  }
  writer->startSessionAtSourceTime({0, fps});
  auto pool = adaptor->pixelBufferPool();
  // Due times are counted from t0 rather than from the previous frame, so delays do not add up: at
  // 60 fps frame 30 is due at 0.5 s. A late loop does not sleep until it has caught up.
  const auto period = std::chrono::duration<double>(1.0 / fps);
  PixelBufferRef frame;
  for (int k = 0; k < frames; ++k) {
    // Frames fall due in real time, as the recorder appends them.
    std::this_thread::sleep_until(t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(period * k));
    // Moving content asks the pool for a buffer each time instead of drawing over the one just
    // appended. Static content draws once and keeps appending the same reference.
    if (c.moving || !frame) {
      frame = pool->createPixelBuffer();
      // Only the drawing is timed for subtraction; getting a buffer from the pool stays in our CPU
      // figure.
      const double d0 = threadCpu();
      content.draw(*frame, k);
      drawing += threadCpu() - d0;
    }
    // Makes a frame count once however many 1 ms sleeps it needs: a frame that waits through five
    // of them adds 1 to notReady.
    bool counted = false;
    while (!input->isReadyForMoreMediaData()) {
      if (!counted) ++o.notReady;
      counted = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The timestamp is the fraction k / fps in seconds, so frame 90 at 60 fps is at 1.5 s,
    // whatever the real time of the append.
    if (!adaptor->appendPixelBuffer(frame, MediaTime{k, fps})) {
      std::fprintf(stderr, "append refused at frame %d\n", k);
      std::exit(1);
    }
  }
  input->markAsFinished();
  // The callback holds this local promise by reference, so the function must not return before the
  // wait ends. Waiting also puts the finishing work inside the CPU and wall figures read next.
  std::promise<void> done;
  writer->finishWriting([&] { done.set_value(); });
  done.get_future().wait();
  o.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  o.cpu = processCpu() - cpu0 - drawing;
  if (writer->status() != dovrin::platform::WriterStatus::completed) {
    std::fprintf(stderr, "our writer failed: %s\n", writer->error() ? writer->error()->description.c_str() : "?");
    std::exit(1);
  }
  o.bytes = std::filesystem::file_size(out);
  return o;
}

// Writes every frame to `fd`; false when the reader went away.
bool feedRaw(const MovingContent& content, bool moving, int frames, int fd) {
  auto frame = PixelBuffer::allocate(kWidth, kHeight);
  for (int k = 0; k < frames; ++k) {
    // Static content is drawn for frame 0 alone, and the same bytes are then sent again for the
    // other frames.
    if (moving || k == 0) content.draw(*frame, k);
    const auto* p = frame->baseAddress();
    std::size_t left = frame->byteSize();
    // A frame is 1920 * 1080 * 4 = 8,294,400 bytes of pixels, far more than a pipe usually holds,
    // so one write may take just a part and the loop goes on from there.
    while (left > 0) {
      const ssize_t n = write(fd, p, left);
      if (n <= 0) return false;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  return true;
}

// Frames are drawn in this process and the CPU is read from the child, so no drawing has to be
// subtracted. They are sent as fast as ffmpeg takes them, not in real time, so its wall time is
// not comparable with that of runOurs.
Outcome runFfmpeg(const MovingContent& content, const Case& c, int frames, int fps,
                  const dovrin::writer::EncoderTuning& tuning, const std::filesystem::path& out) {
  const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
  // The options before -i describe the raw frames, which carry no header; those after it set up
  // the encoder. That is why -pix_fmt appears twice.
  const std::vector<std::string> args = {"ffmpeg",     "-v",
                                         "error",      "-y",
                                         "-f",         "rawvideo",
                                         "-pix_fmt",   "bgra",
                                         "-s",         size,
                                         "-r",         std::to_string(fps),
                                         "-i",         "pipe:0",
                                         "-c:v",       "libx264",
                                         "-preset",    tuning.preset,
                                         "-profile:v", "baseline",
                                         "-b:v",       std::to_string(bitRate(fps)),
                                         "-g",         std::to_string(fps * 2),
                                         "-bf",        "0",
                                         "-threads",   std::to_string(tuning.threads),
                                         "-pix_fmt",   "yuv420p",
                                         out.string()};
  int pipeFds[2];
  if (pipe(pipeFds) != 0) std::exit(1);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[0], 0);
    close(pipeFds[0]);
    // If the child kept this write end, its own standard input would never reach the end and
    // ffmpeg would wait forever.
    close(pipeFds[1]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp("ffmpeg", argv.data());
    _exit(127);
  }
  close(pipeFds[0]);
  feedRaw(content, c.moving, frames, pipeFds[1]);
  // Closing the last write end tells ffmpeg that the video is over, so it must happen before
  // wait4.
  close(pipeFds[1]);
  int status = 0;
  rusage r{};
  wait4(pid, &status, 0, &r);
  Outcome o;
  o.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "ffmpeg failed\n");
    std::exit(1);
  }
  o.cpu = cpuSeconds(r);
  o.bytes = std::filesystem::file_size(out);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  MovingContent content;
  // In this mode stdout carries the raw frames, so the branch returns before anything is printed
  // there.
  if (argc > 1 && std::string(argv[1]) == "--raw") {
    const int frames = argc > 2 ? std::atoi(argv[2]) : 300;
    return feedRaw(content, true, frames, 1) ? 0 : 1;
  }
  const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
  const int fps = argc > 2 ? std::atoi(argv[2]) : 60;
  dovrin::writer::EncoderTuning tuning;
  if (argc > 3) tuning.preset = argv[3];
  if (argc > 4) tuning.threads = std::atoi(argv[4]);
  const std::string only = argc > 5 ? argv[5] : "";
  // An empty last argument runs both cases; an unknown name, or a rate outside 1 to 60, is refused
  // before any directory is made.
  if (frames <= 0 || fps <= 0 || fps > 60 || (!only.empty() && only != "moving" && only != "static")) {
    std::fputs("usage: writer-bench [frames] [fps] [preset] [threads] [moving|static]\n", stderr);
    return 64;
  }
  const auto dir = std::filesystem::temp_directory_path() / ("writer-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  std::printf("%d frames of %dx%d at %d fps, preset %s, %d threads, target %.2f Mbit/s\n", frames, kWidth, kHeight, fps,
              tuning.preset.c_str(), tuning.threads, static_cast<double>(bitRate(fps)) / 1e6);
  // This is the length of the content, not the time taken: 300 frames at 60 fps are 5 s, so 2.5 s
  // of CPU prints as 0.50 cores. Bit rates are divided by it as well.
  const double seconds = static_cast<double>(frames) / fps;
  for (const Case c : {Case{"moving", true}, Case{"static", false}}) {
    if (!only.empty() && only != c.name) continue;
    const Outcome ours = runOurs(content, c, frames, fps, tuning, dir / "ours.mp4");
    const Outcome theirs = runFfmpeg(content, c, frames, fps, tuning, dir / "ffmpeg.mp4");
    std::printf("%s\n", c.name);
    std::printf(
        "  ours:   %.2f ms CPU per frame (%.2f cores at %d fps), %.2f Mbit/s, wall %.2f s, input not ready %d times\n",
        ours.cpu / frames * 1e3, ours.cpu / seconds, fps, static_cast<double>(ours.bytes) * 8 / seconds / 1e6,
        ours.wall, ours.notReady);
    std::printf("  ffmpeg: %.2f ms CPU per frame (%.2f cores at %d fps), %.2f Mbit/s, wall %.2f s\n",
                theirs.cpu / frames * 1e3, theirs.cpu / seconds, fps,
                static_cast<double>(theirs.bytes) * 8 / seconds / 1e6, theirs.wall);
    std::printf("  ratio (ours / ffmpeg CPU per frame): %.2f (target at most %.2f)\n", ours.cpu / theirs.cpu,
                c.moving ? 0.8 : 0.2);
    // Shows a finished case at once, even when stdout is a file or pipe, before the next long run
    // begins.
    std::fflush(stdout);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
