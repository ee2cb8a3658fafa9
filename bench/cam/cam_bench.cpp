// SPDX-License-Identifier: GPL-2.0-or-later
// CPU per camera frame: converting 1280×720 YUYV and MJPEG frames to BGRA at
// the default width limit and writing them as records into a pipe, beside
// ffmpeg doing the same work on the same frames, in one run.
//
// Usage: cam-bench [frames]   (needs ffmpeg on PATH)

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <linux/videodev2.h>

#include "cam/capture.h"
#include "cam/records.h"
#include "platform/linux/camera_frames/formats.h"
#include "platform/pixel_buffer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
// Both paths rely on this size: yuyvFrame and jpegFrame build frames of it, the converter is set
// up for it, and main passes it to ffmpeg as the literal 1280x720, which has to change together
// with these constants.
constexpr int kW = 1280;
constexpr int kH = 720;

double cpuSeconds(const rusage& u) {
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// RUSAGE_THREAD limits the count to the calling thread, so neither the process draining the pipe
// nor any other thread is included.
double threadCpu() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return cpuSeconds(u);
}

// A moving scene with texture, so the JPEG coder has real work.
void scenePixel(int i, int x, int y, std::uint8_t rgb[3]) {
  // Red moves 7 steps per frame and wraps: at i = 1 and x = 250 it is 257 & 255 = 1. Blue swings
  // between 28 and 228, so its cast cannot overflow.
  const int t = i * 7;
  rgb[0] = static_cast<std::uint8_t>((x + t) & 255);
  rgb[1] = static_cast<std::uint8_t>((y * 2 + t / 2) & 255);
  rgb[2] = static_cast<std::uint8_t>(128 + 100 * std::sin((x * y + t * 50) * 0.0005));
}

Bytes yuyvFrame(int i) {
  Bytes f(std::size_t(kW) * kH * 2);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; x += 2) {
      // Two neighbouring pixels share one U and one V, taken here from the left pixel alone, while
      // each keeps its own luma.
      std::uint8_t a[3], b[3];
      scenePixel(i, x, y, a);
      scenePixel(i, x + 1, y, b);
      // These integer weights give limited-range values: black becomes 16 and white 16 + 56100 /
      // 256 = 235. U and V stay within 17 to 239, so the narrowing casts lose nothing.
      auto luma = [](const std::uint8_t* p) { return std::uint8_t(16 + (66 * p[0] + 129 * p[1] + 25 * p[2]) / 256); };
      const int u = 128 + (-38 * a[0] - 74 * a[1] + 112 * a[2]) / 256;
      const int v = 128 + (112 * a[0] - 94 * a[1] - 18 * a[2]) / 256;
      // Each pair fills four bytes in the order Y, U, Y, V. For y = 1 and x = 2 the offset is
      // (1280 + 2) * 2 = 2564.
      std::uint8_t* p = &f[(std::size_t(y) * kW + x) * 2];
      p[0] = luma(a), p[1] = std::uint8_t(u), p[2] = luma(b), p[3] = std::uint8_t(v);
    }
  return f;
}

// Baseline 4:2:2 JPEG, as UVC cameras send.
Bytes jpegFrame(int i) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  // jpeg_mem_dest allocates the buffer itself when given a null pointer. The pointer and size are
  // final after jpeg_finish_compress, and the caller must free the buffer, since
  // jpeg_destroy_compress does not.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = kW;
  c.image_height = kH;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 85, TRUE);
  // The defaults halve chroma in both directions. Luma factors of 2 by 1 halve it horizontally
  // only, and must be set after jpeg_set_defaults and before compression starts.
  c.comp_info[0].h_samp_factor = 2;
  c.comp_info[0].v_samp_factor = 1;
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(kW * 3);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) scenePixel(i, x, y, &row[x * 3]);
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  Bytes jpeg(out, out + size);
  jpeg_destroy_compress(&c);
  std::free(out);
  return jpeg;
}

// A child that reads a pipe to its end and throws the bytes away; returns the
// write end.
int drainingPipe(pid_t& reader) {
  int p[2];
  if (pipe(p) != 0) std::exit(1);
  reader = fork();
  if (reader == 0) {
    // The reader has to drop its own copy of the write end, or its read would never report the end
    // of the pipe.
    close(p[1]);
    static char sink[1 << 16];
    while (read(p[0], sink, sizeof sink) > 0) {
    }
    // _exit skips the stdio flush, so text still buffered in the parent is not printed a second
    // time by the child.
    _exit(0);
  }
  close(p[0]);
  return p[1];
}

// Our path: the layer's converter into a reused packed image, then one
// "FRAM" record per frame into the pipe.
double ourCpuPerFrame(const std::vector<Bytes>& frames, std::uint32_t fourcc) {
  const auto size = dovrin::cam::outputSize({kW, kH}, dovrin::cam::kDefaultMaxW);
  const auto layout = *dovrin::platform::camera_frames::pixelLayout(fourcc);
  dovrin::platform::camera_frames::FrameConverter converter(layout, kW, kH, layout.bytesPerPixel * kW,
                                                            static_cast<int>(size.ow), static_cast<int>(size.oh));
  const auto image = dovrin::platform::PixelBuffer::allocate(size.ow, size.oh);
  pid_t reader = 0;
  const int fd = drainingPipe(reader);
  dovrin::cam::openOutput(fd);
  // The clock starts after the converter, image and reader exist, so setup stays out of the
  // per-frame figure.
  const double start = threadCpu();
  for (const auto& f : frames) {
    if (!converter.convert(f.data(), f.size(), image->baseAddress(), image->bytesPerRow())) std::exit(2);
    dovrin::cam::recordFrame(image->width(), image->height(), image->bytesPerRow(), image->baseAddress());
  }
  const double cpu = threadCpu() - start;
  close(fd);
  waitpid(reader, nullptr, 0);
  return cpu / double(frames.size());
}

double ffmpegCpuPerFrame(const std::string& input, std::vector<std::string> inputArgs, std::size_t frameCount) {
  pid_t reader = 0;
  const int fd = drainingPipe(reader);
  std::vector<std::string> args = {"ffmpeg", "-v", "error", "-nostdin"};
  // ffmpeg applies options to the next file named, so the ones describing the input must come
  // before -i. The scale filter's -2 keeps the aspect ratio with an even height, here 360 for a
  // width of 640.
  args.insert(args.end(), inputArgs.begin(), inputArgs.end());
  for (const char* a : {"-i", input.c_str(), "-pix_fmt", "bgra", "-vf", "scale=640:-2", "-f", "rawvideo", "-"})
    args.emplace_back(a);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("ffmpeg", argv.data());
    _exit(127);
  }
  // The parent's copy must be closed before waiting for the reader, which sees the end only when
  // ffmpeg's copies are gone too.
  close(fd);
  int status = 0;
  rusage u{};
  // wait4 gives the usage of this one child, with all its threads and its startup included.
  wait4(pid, &status, 0, &u);
  waitpid(reader, nullptr, 0);
  // A failed exec ends with status 127 and also gives -1 here.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return cpuSeconds(u) / double(frameCount);
}

void writeFile(const std::string& path, const std::vector<Bytes>& frames) {
  FILE* f = std::fopen(path.c_str(), "wb");
  // Frames are stored back to back without any header, which is why main has to tell ffmpeg the
  // pixel format and size of the YUYV file.
  for (const auto& fr : frames) std::fwrite(fr.data(), 1, fr.size(), f);
  std::fclose(f);
}

// Takes seconds per frame: 0.002 and 0.003 print as 2.000 ms, 3.000 ms and 1.50x, so a ratio above
// 1 means our path used less CPU.
void report(const char* name, double ours, double ffmpeg) {
  std::printf("%-6s ours %7.3f ms/frame   ffmpeg %7.3f ms/frame   ffmpeg/ours %5.2fx\n", name, ours * 1e3, ffmpeg * 1e3,
              ffmpeg / ours);
}

}  // namespace

int main(int argc, char** argv) {
  // All frames are held in memory: 150 YUYV frames of 1,843,200 bytes take about 276 MB, besides
  // the JPEGs.
  const int count = argc > 1 ? std::atoi(argv[1]) : 150;
  std::vector<Bytes> yuyv, mjpeg;
  for (int i = 0; i < count; ++i) {
    yuyv.push_back(yuyvFrame(i));
    mjpeg.push_back(jpegFrame(i));
  }
  const std::string dir = "/tmp/dovrin-cam-bench-" + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  writeFile(dir + "/frames.yuyv", yuyv);
  writeFile(dir + "/frames.mjpeg", mjpeg);

  std::printf("%d frames of %dx%d to 640x360 BGRA records in a pipe (CPU time, all threads for ffmpeg)\n", count, kW,
              kH);
  const double oursYuyv = ourCpuPerFrame(yuyv, V4L2_PIX_FMT_YUYV);
  const double ffYuyv =
      ffmpegCpuPerFrame(dir + "/frames.yuyv",
                        {"-f", "rawvideo", "-pix_fmt", "yuyv422", "-s", "1280x720", "-framerate", "30"}, yuyv.size());
  report("YUYV", oursYuyv, ffYuyv);
  const double oursJpeg = ourCpuPerFrame(mjpeg, V4L2_PIX_FMT_MJPEG);
  const double ffJpeg = ffmpegCpuPerFrame(dir + "/frames.mjpeg", {"-f", "mjpeg", "-framerate", "30"}, mjpeg.size());
  report("MJPEG", oursJpeg, ffJpeg);

  // rmdir removes empty directories only, so the two files go first.
  std::remove((dir + "/frames.yuyv").c_str());
  std::remove((dir + "/frames.mjpeg").c_str());
  rmdir(dir.c_str());
  return 0;
}
