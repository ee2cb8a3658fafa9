// SPDX-License-Identifier: GPL-2.0-or-later
// dovrin-cam on a real PipeWire daemon with virtual cameras: listing, the
// stream in every format we take, the width rules, the endings, and sharing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cam_process.h"
#include "support/camera_pattern.h"
#include "support/pipewire_daemon.h"

namespace dovrin::test {
namespace {

// YUV and JPEG round trips move flat colours by a few steps.
constexpr int kTolerance = 24;

// One daemon serves the whole suite, while each test starts the cameras and readers it needs. A
// test that restarts the daemon therefore restarts it for the tests after it too.
class PipeWireCamera : public ::testing::Test {
 public:
  // The reason for a failed start is kept in a static so that SetUp can print it for each test.
  static void SetUpTestSuite() { daemon_ = PipeWireDaemon::start(&why_); }
  static void TearDownTestSuite() { daemon_.reset(); }

 protected:
  void SetUp() override {
    // The daemon runs on every machine set up by scripts/test: its absence is a fault.
    ASSERT_TRUE(daemon_) << "no PipeWire daemon for this test: " << why_;
  }

  // A fatal failure in SetUp makes GoogleTest skip the test body, so the helpers can dereference
  // daemon_ without checking it again.
  static PipeWireDaemon& daemon() { return *daemon_; }

  static ChildProcess camera(const std::vector<std::string>& args) {
    std::string why;
    auto c = startVirtualCamera(*daemon_, args, &why);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed start is recorded
    // and the test goes on with the empty process.
    EXPECT_TRUE(c) << why;
    return c;
  }

  static std::vector<std::string> env(const std::string& backend = "pipewire") {
    auto e = daemon_->clientEnv();
    e.push_back("DOVRIN_CAMERA=" + backend);
    return e;
  }

  static nlohmann::json list(const std::vector<std::string>& environment) {
    const auto run = runCam({"list"}, environment);
    EXPECT_EQ(run.status, 0);
    // Exceptions are turned off: output that is not JSON becomes a discarded value, which is not
    // an object, so it shows up as a failed expectation or an empty id list instead of a throw.
    return nlohmann::json::parse(run.out, nullptr, false);
  }

  // Ids keep the order of the listing, so comparing two results also compares their order. A
  // listing without "devices" gives no ids.
  static std::vector<std::string> ids(const nlohmann::json& listing) {
    std::vector<std::string> all;
    if (listing.is_object() && listing.contains("devices"))
      for (const auto& d : listing["devices"]) all.push_back(d.value("id", ""));
    return all;
  }

  static std::unique_ptr<PipeWireDaemon> daemon_;
  static std::string why_;
};

std::unique_ptr<PipeWireDaemon> PipeWireCamera::daemon_;
std::string PipeWireCamera::why_;

// The pixel at (x, y) of a frame record: blue, green, red.
pattern::Rgb pixelAt(const CamRecord& frame, int x, int y) {
  // The pixels follow 8 bytes of width and height, four bytes each and with no padding between
  // rows. In a frame 320 wide, (10, 2) starts at 8 + (2 * 320 + 10) * 4 = 2608. Nothing is checked
  // here, so the caller must have verified the payload size.
  const std::size_t at = 8 + (std::size_t(y) * frame.width() + x) * 4;
  return {frame.payload[at + 2], frame.payload[at + 1], frame.payload[at]};
}

bool near(pattern::Rgb a, pattern::Rgb b) {
  // Each channel is judged by itself: a difference of 24 passes, 25 does not.
  return std::abs(a.r - b.r) <= kTolerance && std::abs(a.g - b.g) <= kTolerance && std::abs(a.b - b.b) <= kTolerance;
}

// Checks the bars, opacity and size of a frame; its counter, or -1.
long patternCounter(const CamRecord& frame) {
  const int w = static_cast<int>(frame.width());
  const int h = static_cast<int>(frame.height());
  EXPECT_EQ(frame.payload.size(), 8 + std::size_t(w) * h * 4);
  // EXPECT_EQ only records the mismatch. Returning here keeps pixelAt from reading past the end of
  // a short payload.
  if (frame.payload.size() != 8 + std::size_t(w) * h * 4) return -1;
  for (int bar = 0; bar < pattern::kBars; ++bar) {
    const auto got = pixelAt(frame, pattern::barX(bar, w), pattern::barY(h));
    const auto want = pattern::barColour(bar);
    if (!near(got, want)) {
      ADD_FAILURE() << "bar " << bar << " is " << int(got.r) << "," << int(got.g) << "," << int(got.b);
      return -1;
    }
  }
  // The fourth byte of each pixel is its alpha, so the first one checked is byte 11 and the step
  // is one pixel.
  for (std::size_t i = 8 + 3; i < frame.payload.size(); i += 4)
    if (frame.payload[i] != 255) {
      ADD_FAILURE() << "a pixel is not opaque";
      return -1;
    }
  long counter = 0;
  // The first bit read ends up the most significant: bits 1, 0, 1 build up 1, 2, 5. Splitting
  // green at 128 keeps small conversion errors from flipping a bit.
  for (int bit = 0; bit < pattern::kCounterBits; ++bit) {
    const auto p = pixelAt(frame, pattern::bitX(bit, w), pattern::bitY(h));
    counter = counter << 1 | (p.g > 128 ? 1 : 0);
  }
  return counter;
}

// Frames of the pattern, counting up.
void expectPatternFrames(CamProcess& cam, int frames, std::uint32_t w, std::uint32_t h) {
  // Starting below zero lets a first counter of 0 pass. Only growth is required, so frames may be
  // skipped but not repeated or reordered.
  long last = -1;
  for (int i = 0; i < frames; ++i) {
    const auto frame = cam.nextFrame();
    // ASSERT leaves only this helper; the calling test carries on with its next statement.
    ASSERT_TRUE(frame) << "frame " << i;
    EXPECT_EQ(frame->width(), w);
    EXPECT_EQ(frame->height(), h);
    const long counter = patternCounter(*frame);
    ASSERT_GE(counter, 0);
    EXPECT_GT(counter, last) << "frame " << i << " is not newer than the one before";
    last = counter;
  }
}

TEST_F(PipeWireCamera, ListShowsCamerasWithIdsThatSurviveARestart) {
  auto front = camera({"--name", "front-camera", "--desc", "Front Camera", "--offer", "BGRx:640x480"});
  auto rear = camera({"--name", "rear-camera", "--desc", "Rear \"Cam\"", "--offer", "BGRx:320x240"});
  const auto before = list(env());
  ASSERT_TRUE(before.is_object());
  EXPECT_EQ(before["auth"], "authorized");
  EXPECT_EQ(ids(before), (std::vector<std::string>{"front-camera", "rear-camera"}));
  // The quotes in the name check that the listing escapes them as JSON requires.
  EXPECT_EQ(before["devices"][1]["name"], "Rear \"Cam\"");

  // Both cameras stop before the daemon restarts, so the second listing can hold only the ones
  // registered afresh.
  front.stop();
  rear.stop();
  std::string why;
  ASSERT_TRUE(daemon().restart(&why)) << why;
  // Registered in the other order this time, so the daemon's numbers differ.
  rear = camera({"--name", "rear-camera", "--desc", "Rear \"Cam\"", "--offer", "BGRx:320x240"});
  front = camera({"--name", "front-camera", "--desc", "Front Camera", "--offer", "BGRx:640x480"});
  const auto after = list(env());
  // The order must match as well as the ids, although the cameras were registered the other way
  // round.
  EXPECT_EQ(ids(after), ids(before));

  // The id names the same camera: the rear one is the small one.
  CamProcess cam({"stream", "rear-camera"}, env());
  expectPatternFrames(cam, 2, 320, 240);
}

TEST_F(PipeWireCamera, ChosenWhenItListsACameraUnlessV4L2IsForced) {
  auto cam = camera({"--name", "only-camera", "--offer", "BGRx:640x480"});
  // Built from clientEnv() directly, because env() would add a backend that forces the choice.
  auto unforced = daemon().clientEnv();
  unforced.push_back("DOVRIN_CAMERA=");
  EXPECT_EQ(ids(list(unforced)), std::vector<std::string>{"only-camera"});
  // The machine may have V4L2 cameras of its own, so the test asks only that the virtual one is
  // absent.
  for (const auto& id : ids(list(env("v4l2")))) EXPECT_NE(id, "only-camera");
}

struct FormatCase {
  const char* name;
  const char* format;
};

class Formats : public PipeWireCamera, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(Formats, FramesMatchThePattern) {
  const std::string f = GetParam().format;
  // A smaller size as well, which the preset passes over.
  auto cam = camera({"--name", "format-camera", "--offer", f + ":1280x720", "--offer", f + ":320x240"});
  CamProcess stream({"stream", "format-camera"}, env());
  // 640x360 is 1280x720 halved. Opening the smaller offer would give 320x240 frames and fail the
  // size check.
  expectPatternFrames(stream, 5, 640, 360);
}

INSTANTIATE_TEST_SUITE_P(Offered, Formats,
                         ::testing::Values(FormatCase{"BGRx", "BGRx"}, FormatCase{"BGRA", "BGRA"},
                                           FormatCase{"RGBx", "RGBx"}, FormatCase{"YUY2", "YUY2"},
                                           FormatCase{"I420", "I420"}, FormatCase{"NV12", "NV12"},
                                           FormatCase{"MJPEG", "MJPG"}),
                         [](const auto& c) { return std::string(c.param.name); });

// The extra arguments are passed as typed after the camera's id; w and h are the size of the
// frames that must come out.
struct WidthCase {
  const char* name;
  std::vector<std::string> extraArgs;
  std::uint32_t w, h;
};

class Widths : public PipeWireCamera, public ::testing::WithParamInterface<WidthCase> {};

TEST_P(Widths, FollowTheWidthLimit) {
  auto cam = camera({"--name", "width-camera", "--offer", "YUY2:1280x720"});
  std::vector<std::string> args{"stream", "width-camera"};
  args.insert(args.end(), GetParam().extraArgs.begin(), GetParam().extraArgs.end());
  CamProcess stream(args, env());
  expectPatternFrames(stream, 2, GetParam().w, GetParam().h);
}

// The camera is 1280x720 in every case, so the height is the width * 720 / 1280, rounded down to
// an even number: 330 gives 185.625, hence 184. A limit of 100 is raised to 160, and 4000 leaves
// the camera's own 1280.
INSTANTIATE_TEST_SUITE_P(Limits, Widths,
                         ::testing::Values(WidthCase{"Default640", {}, 640, 360},
                                           WidthCase{"Narrower", {"320"}, 320, 180},
                                           WidthCase{"OddHeightRoundedDown", {"330"}, 330, 184},
                                           WidthCase{"NeverBelow160", {"100"}, 160, 90},
                                           WidthCase{"Unparsable", {"wide"}, 640, 360},
                                           WidthCase{"CameraWidthAtMost", {"4000"}, 1280, 720}),
                         [](const auto& c) { return std::string(c.param.name); });

TEST_F(PipeWireCamera, HighPresetTakesTheLargestUsableSize) {
  // 1920×1080 comes only at 15 frames a second: too slow.
  auto cam = camera({"--name", "preset-camera", "--offer", "YUY2:1920x1080@15", "--offer", "MJPG:1280x720@30",
                     "--offer", "YUY2:1280x720@30", "--offer", "BGRx:640x480@30"});
  // A limit of 4000 is wider than every offer, so the frames come out at the size the camera was
  // opened at. Both 1280x720 offers satisfy the check; it does not tell which format was taken.
  CamProcess stream({"stream", "preset-camera", "4000"}, env());
  expectPatternFrames(stream, 2, 1280, 720);
}

struct SizeChoiceCase {
  const char* name;
  const char* offer;
  std::uint32_t w, h;  // the size the camera is opened at
};

class SizeChoices : public PipeWireCamera, public ::testing::WithParamInterface<SizeChoiceCase> {};

// Catches a camera that offers a range of sizes being opened at the top of
// it (a 4096 × 4096 frame is 64 MB and squeezes a 16:9 picture square), or
// at a size off its steps, which the daemon refuses to link.
TEST_P(SizeChoices, OpenAtASensibleSizeAndKeepItsAspect) {
  const auto& c = GetParam();
  auto cam = camera({"--name", "ranged-camera", "--offer", c.offer});
  {
    // The wide limit shows the opened size unscaled. The block destroys this reader before the
    // next one starts, so the second stream opens the camera by itself.
    CamProcess full({"stream", "ranged-camera", "4000"}, env());
    expectPatternFrames(full, 2, c.w, c.h);
  }
  CamProcess stream({"stream", "ranged-camera"}, env());
  // Multiplying first matters in integer arithmetic, as c.h / c.w alone would be 0. For 1920x1080
  // this is 640 * 1080 / 1920 = 360, and / 2 * 2 rounds an odd height down to even.
  expectPatternFrames(stream, 2, 640, 640 * c.h / c.w / 2 * 2);
}

// In the stepped range 1920x1080 is ruled out because 1080 / 16 is 67.5, while 1280x720 is 80 by
// 45 steps. The list puts its largest size in the middle, so taking the first or last entry fails.
INSTANTIATE_TEST_SUITE_P(Offers, SizeChoices,
                         ::testing::Values(SizeChoiceCase{"RangeWithDefault", "YUY2:16x16-4096x4096=1280x720", 1280,
                                                          720},
                                           SizeChoiceCase{"RangeWithoutDefault", "YUY2:16x16-4096x4096", 1920, 1080},
                                           SizeChoiceCase{"SteppedRange", "NV12:64x64-4608x2592/16x16", 1280, 720},
                                           SizeChoiceCase{"List", "YUY2:320x240,1280x720,640x480", 1280, 720}),
                         [](const auto& c) { return std::string(c.param.name); });

TEST_F(PipeWireCamera, SourceDisappearingEndsWithDisconnected) {
  auto cam = camera({"--name", "leaving-camera", "--offer", "BGRx:640x480"});
  CamProcess stream({"stream", "leaving-camera"}, env());
  expectPatternFrames(stream, 2, 640, 480);
  cam.stop();
  std::optional<CamRecord> r;
  // Frames sent before the camera left may still be waiting in the output, so they are read past.
  // The loop also stops when no record comes, which the assertion below reports.
  while ((r = stream.next()) && r->tag == "FRAM") {
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tag, "ERR ");
  EXPECT_EQ(r->text(), "disconnected");
  // The exit status tells the endings apart: 3 for disconnected, 4 for nodevice, 0 when the input
  // was closed.
  EXPECT_EQ(stream.wait(), 3);
}

TEST_F(PipeWireCamera, DaemonGoingAwayEndsWithDisconnected) {
  auto cam = camera({"--name", "orphaned-camera", "--offer", "BGRx:320x240"});
  CamProcess stream({"stream", "orphaned-camera"}, env());
  expectPatternFrames(stream, 2, 320, 240);
  std::string why;
  // The daemon is back by the time the stream is read again, and the reader must still report the
  // loss instead of carrying on with the new daemon.
  ASSERT_TRUE(daemon().restart(&why)) << why;
  std::optional<CamRecord> r;
  while ((r = stream.next()) && r->tag == "FRAM") {
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text(), "disconnected");
  EXPECT_EQ(stream.wait(), 3);
}

// This test starts no camera, so there is nothing to fall back on. The same unknown id streams
// normally in the next test, where a camera exists.
TEST_F(PipeWireCamera, NoCameraIsNodevice) {
  CamProcess stream({"stream", "no-such-camera"}, env());
  const auto r = stream.next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tag, "ERR ");
  EXPECT_EQ(r->text(), "nodevice");
  EXPECT_EQ(stream.wait(), 4);
}

TEST_F(PipeWireCamera, UnknownIdStreamsTheDefaultCamera) {
  auto cam = camera({"--name", "default-camera", "--offer", "BGRx:320x240"});
  CamProcess stream({"stream", "no-such-camera"}, env());
  expectPatternFrames(stream, 2, 320, 240);
}

TEST_F(PipeWireCamera, EndOfInputEndsTheStreamWithStatus0) {
  auto cam = camera({"--name", "input-camera", "--offer", "BGRx:640x480"});
  CamProcess stream({"stream", "input-camera"}, env());
  expectPatternFrames(stream, 2, 640, 480);
  // The other streaming tests leave the input open, as its end is what tells the child to finish.
  // No "ERR " record is expected, only a status of 0.
  stream.closeInput();
  EXPECT_EQ(stream.wait(), 0);
}

TEST_F(PipeWireCamera, TwoReadersShareOneCamera) {
  auto cam = camera({"--name", "shared-camera", "--offer", "YUY2:640x480"});
  CamProcess first({"stream", "shared-camera"}, env());
  CamProcess second({"stream", "shared-camera", "320"}, env());
  // Alternating shows that both streams keep running together, each at its own width. Each call
  // starts its counter check afresh, so order is checked within a round, not across rounds.
  for (int round = 0; round < 3; ++round) {
    expectPatternFrames(first, 2, 640, 480);
    expectPatternFrames(second, 2, 320, 240);
  }
}

// Catches a reader whose full pipe holds up PipeWire's loop in its process,
// which stalls the camera's graph for every other reader.
TEST_F(PipeWireCamera, ReaderThatStopsReadingDoesNotStallAnother) {
  auto cam = camera({"--name", "shared-camera", "--offer", "YUY2:640x480"});
  CamProcess stalled({"stream", "shared-camera"}, env());
  // Reading one frame proves this stream is running before it is abandoned. Each further frame is
  // 640 * 480 * 4 = 1,228,800 bytes of pixels, far more than a Linux pipe holds by default, so its
  // writer soon blocks.
  ASSERT_TRUE(stalled.nextFrame()) << "the second reader never started";
  CamProcess reading({"stream", "shared-camera", "320"}, env());
  // Thirty frames outlast a few already buffered ones. A stalled graph shows up as a frame missing
  // its deadline.
  expectPatternFrames(reading, 30, 320, 240);
}

}  // namespace
}  // namespace dovrin::test
