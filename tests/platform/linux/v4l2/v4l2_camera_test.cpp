// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
// jpeglib.h needs size_t and FILE declared first.
#include <fcntl.h>
#include <jpeglib.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "cam/capture.h"
#include "cam/capture_output.h"
#include "cam/listing.h"
#include "cam/main.h"
#include "cam/records.h"
#include "fake_v4l2.h"
#include "platform/linux/camera_frames/formats.h"
#include "platform/linux/v4l2/camera_system.h"
#include "support/case_name.h"

namespace dovrin::platform::v4l2 {
namespace {

using test::Bytes;
using test::FakeFormat;
using test::FakeNode;
using test::FakeV4L2;
using test::PrintTo;

constexpr v4l2_fract fps(std::uint32_t n) {
  return {1, n};
}

constexpr std::uint64_t kAnySize = UINT64_MAX;

v4l2_frmsize_stepwise bounds(std::uint32_t minW, std::uint32_t minH, std::uint32_t maxW, std::uint32_t maxH,
                             std::uint32_t stepW, std::uint32_t stepH) {
  return {minW, maxW, stepW, minH, maxH, stepH};
}

// A format whose sizes the driver states as a range, with the rates it gives
// up to each size.
FakeFormat ranged(std::uint32_t fourcc, std::uint32_t type, v4l2_frmsize_stepwise b,
                  std::vector<test::FakeRateTier> tiers) {
  return {fourcc, test::FakeSizeRange{type, b, std::move(tiers)}};
}

FakeNode yuyvCamera(const std::string& name, std::uint32_t w, std::uint32_t h) {
  FakeNode n;
  n.name = name;
  n.formats = {{V4L2_PIX_FMT_YUYV, {{w, h, {fps(30)}}}}};
  return n;
}

// A YUYV frame: the left half white, the right half red (BT.601, video range).
Bytes yuyvWhiteRed(std::uint32_t w, std::uint32_t h) {
  Bytes f;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; x += 2) {
      if (x < w / 2)
        f.insert(f.end(), {235, 128, 235, 128});
      else
        f.insert(f.end(), {81, 90, 81, 240});
    }
  return f;
}

// A JPEG of w × h: the left half blue, the right half green.
Bytes jpegBlueGreen(int w, int h) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(w) * 3);
  for (int x = 0; x < w; ++x) {
    const bool left = x < w / 2;
    row[x * 3 + 0] = 0;
    row[x * 3 + 1] = left ? 0 : 255;
    row[x * 3 + 2] = left ? 255 : 0;
  }
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  Bytes jpeg(out, out + size);
  jpeg_destroy_compress(&c);
  std::free(out);
  return jpeg;
}

// Collects delivered images on the capture thread.
class Collector final : public SampleBufferDelegate {
 public:
  void captureOutputDidOutputSample(const CameraSample& sample) override {
    {
      std::lock_guard l(mutex_);
      images_.push_back(sample.imageBuffer);
      threadName_.resize(16);
      pthread_getname_np(pthread_self(), threadName_.data(), threadName_.size());
      threadName_.resize(std::strlen(threadName_.c_str()));
    }
    changed_.notify_all();
  }
  // Waits up to five seconds for `count` images.
  std::vector<PixelBufferRef> waitFor(std::size_t count) {
    std::unique_lock l(mutex_);
    changed_.wait_for(l, std::chrono::seconds(5), [&] { return images_.size() >= count; });
    return images_;
  }
  std::string threadName() {
    std::lock_guard l(mutex_);
    return threadName_;
  }

 private:
  std::mutex mutex_;  // guards images_ and threadName_
  std::condition_variable changed_;
  std::vector<PixelBufferRef> images_;
  std::string threadName_;
};

class V4L2Camera : public ::testing::Test {
 protected:
  V4L2Camera() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  std::shared_ptr<CameraSystem> cameras() { return makeCameraSystem(fake->syscalls()); }

  // The whole program on the fake kernel; it ends the process.
  void runCam(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    cam::run(static_cast<int>(argv.size()), argv.data(), cameras());
  }

  // Configures a session the way the camera stream does, at the given size.
  std::unique_ptr<CaptureSession> openSession(std::int64_t w, std::int64_t h, const std::shared_ptr<Collector>& sink) {
    auto system = cameras();
    auto all = system->devices();
    EXPECT_FALSE(all.empty());
    if (all.empty()) return nullptr;
    auto session = system->makeSession();
    session->beginConfiguration();
    session->setSessionPreset(SessionPreset::high);
    EXPECT_EQ(session->makeDeviceInput(all.front()), std::nullopt);
    EXPECT_EQ(session->canAddInput(), std::nullopt);
    session->addInput();
    session->setAlwaysDiscardsLateVideoFrames(true);
    session->setVideoSettings(kPixelFormatBGRA, w, h);
    session->setSampleBufferDelegate(sink, "dovrin.cam");
    EXPECT_EQ(session->canAddOutput(), std::nullopt);
    session->addOutput();
    session->commitConfiguration();
    return session;
  }

  std::shared_ptr<FakeV4L2> fake = std::make_shared<FakeV4L2>();
};

// Catches metadata nodes listed as cameras, numeric order lost (video10
// before video2), ids that are not udev's persistent names or the bus info,
// and names that are not valid UTF-8.
TEST_F(V4L2Camera, DiscoversCaptureNodesInOrderWithStableIds) {
  fake->nodes = {yuyvCamera("video10", 640, 480), yuyvCamera("video2", 640, 480), yuyvCamera("video3", 640, 480)};
  fake->nodes[0].busInfo = "usb-0000:00:14.0-2";
  fake->nodes[0].card = "Kamera \xc3\xa7\xff";  // a valid ç, then a stray byte
  fake->nodes[1].card = "Integrated Camera: Integrated C";
  fake->nodes[2].deviceCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
  fake->byId = {{"usb-Chicony_Integrated_Camera-video-index0", "/dev/video2"},
                {"usb-Chicony_Integrated_Camera-video-index1", "/dev/video3"}};

  const auto system = cameras();
  const auto all = system->devices();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->uniqueID(), "usb-Chicony_Integrated_Camera-video-index0");
  EXPECT_EQ(all[0]->localizedName(), "Integrated Camera: Integrated C");
  EXPECT_EQ(all[1]->uniqueID(), "usb-0000:00:14.0-2");
  EXPECT_EQ(all[1]->localizedName(), "Kamera \xc3\xa7\xef\xbf\xbd");
  EXPECT_EQ(system->defaultDevice()->uniqueID(), all[0]->uniqueID());
  EXPECT_EQ(system->authorizationStatus(), kAuthAuthorized);
  EXPECT_EQ(fake->openDescriptors(), 0);
}

// Catches a node this user may not open being reported as authorized, or an
// access request that answers differently from the status.
TEST_F(V4L2Camera, PermissionDeniedIsDenied) {
  fake->nodes = {yuyvCamera("video0", 640, 480)};
  fake->nodes[0].openError = EACCES;
  const auto system = cameras();
  EXPECT_EQ(system->authorizationStatus(), kAuthDenied);
  std::optional<bool> answer;
  system->requestAccess([&](bool granted) { answer = granted; });
  EXPECT_EQ(answer, false);
}

// Catches the nodes being opened again for every question a command asks:
// the listing and the stream's set-up each look at every node once.
TEST_F(V4L2Camera, EachCommandScansTheNodesOnce) {
  fake->nodes = {yuyvCamera("video0", 640, 480), yuyvCamera("video1", 640, 480)};
  cam::listLine(*cameras());
  for (const auto& n : fake->nodes) EXPECT_EQ(n.openCount, 1) << "list, " << n.name;

  for (auto& n : fake->nodes) n.openCount = 0;
  const auto system = cameras();
  cam::authorize(*system);
  EXPECT_TRUE(cam::chooseDevice(*system, "no-such-id"));
  for (const auto& n : fake->nodes) EXPECT_EQ(n.openCount, 1) << "stream, " << n.name;
}

struct PresetCase {
  const char* name;
  std::vector<FakeFormat> formats;
  std::uint32_t fourcc, width, height;
  v4l2_fract interval;
};

class HighPreset : public V4L2Camera, public ::testing::WithParamInterface<PresetCase> {};

// Catches a preset that takes a size the camera only gives at a slideshow
// rate, a format we cannot convert, or leaves the rate unset.
TEST_P(HighPreset, ChoosesLargestUsableFormat) {
  const auto& c = GetParam();
  FakeNode n;
  n.name = "video0";
  n.formats = c.formats;
  fake->nodes = {n};
  auto sink = std::make_shared<Collector>();
  const auto session = openSession(640, 360, sink);
  ASSERT_TRUE(session);
  const auto& f = fake->nodes[0].format.fmt.pix;
  EXPECT_EQ(f.pixelformat, c.fourcc);
  EXPECT_EQ(f.width, c.width);
  EXPECT_EQ(f.height, c.height);
  EXPECT_EQ(session->activeFormatDimensions().width, static_cast<std::int32_t>(c.width));
  EXPECT_EQ(session->activeFormatDimensions().height, static_cast<std::int32_t>(c.height));
  EXPECT_EQ(fake->nodes[0].timePerFrame.numerator, c.interval.numerator);
  EXPECT_EQ(fake->nodes[0].timePerFrame.denominator, c.interval.denominator);
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, HighPreset,
    ::testing::Values(
        PresetCase{"mjpegFullHdBeatsSlowYuyv",
                   {{V4L2_PIX_FMT_YUYV, {{1920, 1080, {fps(5)}}, {1280, 720, {fps(10)}}, {640, 480, {fps(30)}}}},
                    {V4L2_PIX_FMT_MJPEG, {{1920, 1080, {fps(15), fps(30)}}, {1280, 720, {fps(30)}}}}},
                   V4L2_PIX_FMT_MJPEG,
                   1920,
                   1080,
                   fps(30)},
        PresetCase{"slowLargeSizesSkipped",
                   {{V4L2_PIX_FMT_YUYV, {{1280, 720, {fps(10)}}, {640, 480, {fps(30), fps(15)}}}}},
                   V4L2_PIX_FMT_YUYV,
                   640,
                   480,
                   fps(30)},
        PresetCase{"yuyvPreferredAtEqualSizeAndRate",
                   {{V4L2_PIX_FMT_MJPEG, {{1280, 720, {fps(30)}}}}, {V4L2_PIX_FMT_YUYV, {{1280, 720, {fps(30)}}}}},
                   V4L2_PIX_FMT_YUYV,
                   1280,
                   720,
                   fps(30)},
        PresetCase{"unconvertibleFormatIgnored",
                   {{V4L2_PIX_FMT_H264, {{1920, 1080, {fps(30)}}}}, {V4L2_PIX_FMT_YUYV, {{320, 240, {fps(30)}}}}},
                   V4L2_PIX_FMT_YUYV,
                   320,
                   240,
                   fps(30)},
        PresetCase{"onlySlowSizesTakesLargest",
                   {{V4L2_PIX_FMT_YUYV, {{640, 480, {fps(15)}}, {1280, 720, {fps(8)}}}}},
                   V4L2_PIX_FMT_YUYV,
                   1280,
                   720,
                   fps(8)},
        PresetCase{"rateNotStated",
                   {{V4L2_PIX_FMT_BGR24, {{800, 600, {}}, {640, 480, {fps(30)}}}}},
                   V4L2_PIX_FMT_BGR24,
                   800,
                   600,
                   v4l2_fract{0, 0}},
        // A capture card: any size up to 4096 × 2160 on steps of 16 × 8.
        PresetCase{"stepwiseTakesFullHdNotItsTop",
                   {ranged(V4L2_PIX_FMT_YUYV, V4L2_FRMSIZE_TYPE_STEPWISE, bounds(16, 16, 4096, 2160, 16, 8),
                           {{kAnySize, {fps(30)}}})},
                   V4L2_PIX_FMT_YUYV,
                   1920,
                   1080,
                   fps(30)},
        // 1080 rows are off steps of 16; above 1280 × 720 the rate drops.
        PresetCase{"stepwiseRatesAndStepsDecide",
                   {ranged(V4L2_PIX_FMT_YUYV, V4L2_FRMSIZE_TYPE_STEPWISE, bounds(16, 16, 4096, 4096, 16, 16),
                           {{1280 * 720, {fps(15), fps(30)}}, {kAnySize, {fps(10)}}})},
                   V4L2_PIX_FMT_YUYV,
                   1280,
                   720,
                   fps(30)},
        PresetCase{"continuousTakesFullHd",
                   {ranged(V4L2_PIX_FMT_NV12, V4L2_FRMSIZE_TYPE_CONTINUOUS, bounds(1, 1, 8192, 8192, 1, 1),
                           {{kAnySize, {fps(60)}}})},
                   V4L2_PIX_FMT_NV12,
                   1920,
                   1080,
                   fps(60)},
        // No common size lies on steps of 48: the top's aspect, scaled down.
        PresetCase{"stepwiseOffCommonSizesKeepsTheTopsAspect",
                   {ranged(V4L2_PIX_FMT_YUYV, V4L2_FRMSIZE_TYPE_STEPWISE, bounds(48, 48, 4096, 2304, 48, 48),
                           {{kAnySize, {fps(30)}}})},
                   V4L2_PIX_FMT_YUYV,
                   1920,
                   1056,
                   fps(30)},
        // A size asked for and rounded onto the driver's steps.
        PresetCase{"sizesNotListed",
                   {ranged(V4L2_PIX_FMT_YUYV, test::kSizesNotListed, bounds(16, 16, 4096, 4096, 16, 16), {})},
                   V4L2_PIX_FMT_YUYV,
                   1920,
                   1072,
                   v4l2_fract{0, 0}},
        PresetCase{"listedSizeBeatsASlowRange",
                   {ranged(V4L2_PIX_FMT_MJPEG, V4L2_FRMSIZE_TYPE_STEPWISE, bounds(16, 16, 4096, 4096, 8, 8),
                           {{kAnySize, {fps(5)}}}),
                    {V4L2_PIX_FMT_YUYV, {{1280, 720, {fps(30)}}}}},
                   V4L2_PIX_FMT_YUYV,
                   1280,
                   720,
                   fps(30)}),
    dovrin::test::CaseName{});

struct Bgra {
  int b, g, r, a;
};

void expectPixel(const PixelBuffer& image, int x, int y, Bgra want, int tolerance) {
  const std::uint8_t* p = image.baseAddress() + y * image.bytesPerRow() + x * 4;
  EXPECT_NEAR(p[0], want.b, tolerance) << "blue at " << x << "," << y;
  EXPECT_NEAR(p[1], want.g, tolerance) << "green at " << x << "," << y;
  EXPECT_NEAR(p[2], want.r, tolerance) << "red at " << x << "," << y;
  EXPECT_EQ(p[3], want.a) << "alpha at " << x << "," << y;
}

struct FrameCase {
  const char* name;
  bool jpeg;
  std::int64_t outW, outH;
};

class Frames : public V4L2Camera, public ::testing::WithParamInterface<FrameCase> {};

// Catches swapped channels, a wrong colour matrix, scaling that shifts the
// picture, padded output rows, and frames delivered off the capture thread.
TEST_P(Frames, ConvertToBgraAtTheRequestedSize) {
  const auto& c = GetParam();
  FakeNode n;
  n.name = "video0";
  n.formats = {{c.jpeg ? V4L2_PIX_FMT_MJPEG : V4L2_PIX_FMT_YUYV, {{64, 48, {fps(30)}}}}};
  n.frames = {c.jpeg ? jpegBlueGreen(64, 48) : yuyvWhiteRed(64, 48)};
  fake->nodes = {n};
  auto sink = std::make_shared<Collector>();
  auto session = openSession(c.outW, c.outH, sink);
  ASSERT_TRUE(session);
  session->startRunning();
  const auto images = sink->waitFor(1);
  ASSERT_EQ(images.size(), 1u);
  const PixelBuffer& image = *images[0];
  EXPECT_EQ(image.width(), c.outW);
  EXPECT_EQ(image.height(), c.outH);
  EXPECT_EQ(image.bytesPerRow(), c.outW * 4);
  const Bgra left = c.jpeg ? Bgra{255, 0, 0, 255} : Bgra{255, 255, 255, 255};
  const Bgra right = c.jpeg ? Bgra{0, 255, 0, 255} : Bgra{0, 0, 255, 255};
  const int tolerance = c.jpeg ? 12 : 6;
  for (const int y : {0, static_cast<int>(c.outH) / 2, static_cast<int>(c.outH) - 1}) {
    expectPixel(image, 1, y, left, tolerance);
    expectPixel(image, static_cast<int>(c.outW) / 4, y, left, tolerance);
    expectPixel(image, static_cast<int>(c.outW) * 3 / 4, y, right, tolerance);
    expectPixel(image, static_cast<int>(c.outW) - 1, y, right, tolerance);
  }
  EXPECT_EQ(sink->threadName(), "dovrin.cam");
  session.reset();
  EXPECT_EQ(fake->openDescriptors(), 0);
  EXPECT_EQ(fake->mappings(), 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, Frames,
                         ::testing::Values(FrameCase{"yuyvNative", false, 64, 48},
                                           FrameCase{"yuyvScaled", false, 32, 24},
                                           FrameCase{"yuyvOddRatio", false, 40, 22},
                                           FrameCase{"mjpegNative", true, 64, 48},
                                           FrameCase{"mjpegScaled", true, 32, 18}),
                         dovrin::test::CaseName{});

// Catches a backlog: frames that pile up while the reader is busy are
// dropped, and the newest goes out.
TEST_F(V4L2Camera, LateFramesAreDropped) {
  FakeNode n = yuyvCamera("video0", 16, 8);
  for (std::uint8_t luma : {40, 120, 200}) n.frames.push_back(Bytes(16 * 8 * 2, luma));
  for (auto& f : n.frames)
    for (std::size_t k = 1; k < f.size(); k += 2) f[k] = 128;
  fake->nodes = {n};
  auto sink = std::make_shared<Collector>();
  auto session = openSession(16, 8, sink);
  ASSERT_TRUE(session);
  session->startRunning();
  const auto images = sink->waitFor(1);
  ASSERT_FALSE(images.empty());
  EXPECT_NEAR(images[0]->baseAddress()[0], (200 - 16) * 255 / 219, 3);
}

// Catches a corrupt compressed frame ending the stream or reaching the host.
TEST_F(V4L2Camera, CorruptJpegFrameIsSkipped) {
  FakeNode n;
  n.name = "video0";
  n.formats = {{V4L2_PIX_FMT_MJPEG, {{64, 48, {fps(30)}}}}};
  n.frames = {Bytes(500, 0x5A), jpegBlueGreen(64, 48)};
  fake->nodes = {n};
  auto sink = std::make_shared<Collector>();
  auto session = openSession(64, 48, sink);
  ASSERT_TRUE(session);
  session->startRunning();
  const auto images = sink->waitFor(1);
  ASSERT_EQ(images.size(), 1u);
  expectPixel(*images[0], 2, 2, {255, 0, 0, 255}, 12);
}

// Catches an unplugged camera reported as anything but "disconnected" and
// status 3, or the frames before it lost.
TEST_F(V4L2Camera, UnplugMidStreamEndsWithDisconnected) {
  FakeNode n = yuyvCamera("video0", 320, 240);
  n.frames = {yuyvWhiteRed(320, 240)};
  n.unplugWhenDrained = true;
  fake->nodes = {n};
  test::DeathTestOutput file;
  EXPECT_EXIT(
      {
        test::redirectStdout(file);
        runCam({"dovrin-cam", "stream", "-", "32"});
      },
      ::testing::ExitedWithCode(3), "");
  const auto records = test::splitRecords(file.bytes());
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records.front().tag, "FRAM");
  EXPECT_EQ(records.front().payload.size(), 8u + 160 * 120 * 4);
  EXPECT_EQ(records.back().tag, "ERR ");
  EXPECT_EQ(records.back().payload, test::bytesOf("disconnected"));
}

// Catches records from a camera with a range of sizes coming out in another
// aspect than the size it was opened at (640 × 640 from a 4096 × 4096 top).
TEST_F(V4L2Camera, RangeRecordsKeepTheOpenedAspect) {
  FakeNode n;
  n.name = "video0";
  n.formats = {ranged(V4L2_PIX_FMT_YUYV, V4L2_FRMSIZE_TYPE_STEPWISE, bounds(16, 16, 4096, 4096, 16, 16),
                      {{1280 * 720, {fps(30)}}, {kAnySize, {fps(10)}}})};
  n.frames = {yuyvWhiteRed(1280, 720)};
  n.unplugWhenDrained = true;
  fake->nodes = {n};
  test::DeathTestOutput file;
  EXPECT_EXIT(
      {
        test::redirectStdout(file);
        runCam({"dovrin-cam", "stream", "-"});
      },
      ::testing::ExitedWithCode(3), "");
  const auto records = test::splitRecords(file.bytes());
  ASSERT_GE(records.size(), 2u);
  const auto& frame = records.front();
  ASSERT_EQ(frame.tag, "FRAM");
  ASSERT_EQ(frame.payload.size(), 8u + 640 * 360 * 4);
  const auto be32 = [&](std::size_t at) {
    return std::uint32_t(frame.payload[at]) << 24 | frame.payload[at + 1] << 16 | frame.payload[at + 2] << 8 |
           frame.payload[at + 3];
  };
  EXPECT_EQ(be32(0), 640u);
  EXPECT_EQ(be32(4), 360u);
  // Left half white, right half red: the picture was not squeezed or cut.
  for (const int x : {1, 300, 340, 638}) {
    const std::uint8_t* p = frame.payload.data() + 8 + (std::size_t(180) * 640 + x) * 4;
    EXPECT_NEAR(p[0], x < 320 ? 255 : 0, 8) << "blue at " << x;
    EXPECT_NEAR(p[2], 255, 8) << "red at " << x;
  }
}

// Catches a camera this user may not open being streamed or reported as
// missing instead of "denied" with status 2.
TEST_F(V4L2Camera, PermissionDeniedStreamEndsWithDenied) {
  fake->nodes = {yuyvCamera("video0", 64, 48), yuyvCamera("video1", 64, 48)};
  fake->nodes[1].openError = EACCES;
  test::DeathTestOutput file;
  EXPECT_EXIT(
      {
        test::redirectStdout(file);
        runCam({"dovrin-cam", "stream"});
      },
      ::testing::ExitedWithCode(2), "");
  EXPECT_EQ(file.bytes(), test::bytesOf(std::string_view("ERR \0\0\0\x06"
                                                         "denied",
                                                         14)));
}

// Catches a busy camera (another program streams it) hanging or being
// reported as anything but "failed" with status 5, or the reason (the
// request, the node and the errno) not reaching standard error.
TEST_F(V4L2Camera, BusyCameraEndsWithFailed) {
  fake->nodes = {yuyvCamera("video0", 64, 48)};
  fake->nodes[0].streaming = true;  // S_FMT answers EBUSY
  test::DeathTestOutput file;
  EXPECT_EXIT(
      {
        test::redirectStdout(file);
        runCam({"dovrin-cam", "stream"});
      },
      ::testing::ExitedWithCode(5), "camera: VIDIOC_S_FMT on /dev/video0: Device or resource busy\n");
  EXPECT_EQ(file.bytes(), test::bytesOf(std::string_view("ERR \0\0\0\x06"
                                                         "failed",
                                                         14)));
}

// A pipe standing for a host that has stopped reading.
struct StalledHost {
  StalledHost() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      readEnd = UniqueFd(fds[0]);
      writeEnd = UniqueFd(fds[1]);
    }
  }
  // Whether the pipe takes no more: a writer now has to wait for the host.
  bool full() const {
    pollfd p{writeEnd.get(), POLLOUT, 0};
    return ::poll(&p, 1, 0) == 0;
  }
  // Reads until the writer has been quiet for a second, which frees it.
  void drain() const {
    std::array<char, 65536> sink{};
    pollfd p{readEnd.get(), POLLIN, 0};
    while (::poll(&p, 1, 1000) > 0 && ::read(readEnd.get(), sink.data(), sink.size()) > 0) {
    }
  }
  UniqueFd readEnd, writeEnd;
};

// Catches a session that cannot be stopped while its frame handler waits on
// a host that does not read: the stop returns, and closes what it opened.
TEST_F(V4L2Camera, StopReturnsWhileTheHostDoesNotRead) {
  FakeNode n = yuyvCamera("video0", 320, 240);
  n.frames = {yuyvWhiteRed(320, 240), yuyvWhiteRed(320, 240)};
  fake->nodes = {n};
  StalledHost host;
  ASSERT_TRUE(host.writeEnd.valid());
  cam::openOutput(host.writeEnd.get());
  auto system = cameras();
  auto session = cam::startSession(*system, cam::chooseDevice(*system, "-"), 320);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!host.full() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(host.full()) << "the first frame (300 kB) fills the pipe";

  std::promise<void> stopped;
  auto done = stopped.get_future();
  std::thread stopper([&] {
    session.reset();
    stopped.set_value();
  });
  const bool returned = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!returned) host.drain();  // frees a stop that waited for the host, so the test can end
  stopper.join();
  cam::openOutput(STDOUT_FILENO);
  EXPECT_TRUE(returned) << "the stop waited for the host to read";
  EXPECT_EQ(fake->openDescriptors(), 0);
  EXPECT_EQ(fake->mappings(), 0);
}

}  // namespace
}  // namespace dovrin::platform::v4l2
