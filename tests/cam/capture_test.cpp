// SPDX-License-Identifier: GPL-2.0-or-later
#include "cam/capture.h"

#include <gtest/gtest.h>

#include <limits>

#include "cam/capture_output.h"
#include "cam/records.h"
#include "platform/sim/camera.h"
#include "support/case_name.h"

namespace dovrin::cam {
namespace {

using platform::sim::SimCameraSystem;
using platform::sim::simDevice;
using test::Bytes;

// Puts the program name and the subcommand in front, so the first of `rest` lands at index 2, the
// device id, and the second at index 3, the width.
std::vector<std::string> streamArgs(std::vector<std::string> rest) {
  rest.insert(rest.begin(), {"dovrin-cam", "stream"});
  return rest;
}

// One command line and the width limit it must give; `name` labels the case in the test's output.
struct WidthCase {
  const char* name;
  std::vector<std::string> rest;  // arguments after "stream"
  std::int64_t maxW;
};

class WidthArgument : public ::testing::TestWithParam<WidthCase> {};

// Catches a grammar that accepts spaces, units or overflow, or a wrong floor.
TEST_P(WidthArgument, GivesTheLimit) {
  EXPECT_EQ(maxWidth(streamArgs(GetParam().rest)), GetParam().maxW);
}

// Three outcomes are told apart. A number of 160 or more is taken as it is; a smaller one, down to
// the lowest int64, is raised to 160; text that is not wholly a number gives the default, 640. One
// above the int64 maximum counts as no number, so it gives 640 and is not clamped. A lone "1280"
// stands in the id's place, which leaves the width absent.
INSTANTIATE_TEST_SUITE_P(
    Arguments, WidthArgument,
    ::testing::Values(WidthCase{"plain", {"-", "800"}, 800}, WidthCase{"plusSign", {"-", "+800"}, 800},
                      WidthCase{"leadingZero", {"-", "0800"}, 800}, WidthCase{"belowFloor", {"-", "100"}, 160},
                      WidthCase{"zero", {"-", "0"}, 160}, WidthCase{"negative", {"-", "-5"}, 160},
                      WidthCase{"floor", {"-", "160"}, 160}, WidthCase{"aboveFloor", {"-", "161"}, 161},
                      WidthCase{"leadingSpace", {"-", " 800"}, 640}, WidthCase{"unit", {"-", "800px"}, 640},
                      WidthCase{"letters", {"-", "abc"}, 640}, WidthCase{"empty", {"-", ""}, 640},
                      WidthCase{"signOnly", {"-", "+"}, 640}, WidthCase{"twoSigns", {"-", "+-5"}, 640},
                      WidthCase{"beyondInt64", {"-", "9223372036854775808"}, 640},
                      WidthCase{"int64Max", {"-", "9223372036854775807"}, std::numeric_limits<std::int64_t>::max()},
                      WidthCase{"int64Min", {"-", "-9223372036854775808"}, 160}, WidthCase{"absent", {"-"}, 640},
                      WidthCase{"noId", {}, 640}, WidthCase{"idLooksLikeWidth", {"1280"}, 640},
                      WidthCase{"defaultWith1280", {"-", "1280"}, 1280}),
    dovrin::test::CaseName{});

// A camera format and a width limit, with the output width `ow` and height `oh` they must give.
struct SizeCase {
  const char* name;
  platform::Dimensions dims;
  std::int64_t maxW, ow, oh;
};

class OutputSizeRule : public ::testing::TestWithParam<SizeCase> {};

// Catches rounding the wrong way, an odd height, or overflow without a format width.
TEST_P(OutputSizeRule, FollowsTheTable) {
  const auto& c = GetParam();
  const auto size = outputSize(c.dims, c.maxW);
  EXPECT_EQ(size.ow, c.ow);
  EXPECT_EQ(size.oh, c.oh);
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// With a format width, the height keeps the format's shape and goes down to an even number: 333 *
// 720 / 1280 is 187.3, so 186. The width may stay odd, and a format narrower than the limit is not
// enlarged. Without a positive format width the shape is 16:9 and the height may be odd: 1001 * 9
// / 16 gives 563. There the limit is clamped to kMax / 9, so that multiplying by 9 cannot
// overflow.
INSTANTIATE_TEST_SUITE_P(
    Table, OutputSizeRule,
    ::testing::Values(
        SizeCase{"fullHdDefault", {1920, 1080}, 640, 640, 360}, SizeCase{"hd1000", {1280, 720}, 1000, 1000, 562},
        SizeCase{"hd333", {1280, 720}, 333, 333, 186}, SizeCase{"vgaLimitAbove", {640, 480}, 1280, 640, 480},
        SizeCase{"fullHdFloor", {1920, 1080}, 160, 160, 90}, SizeCase{"fullHd161", {1920, 1080}, 161, 161, 90},
        SizeCase{"noWidthDefault", {0, 0}, 640, 640, 360}, SizeCase{"noWidth1001", {0, 1080}, 1001, 1001, 563},
        SizeCase{"negativeWidth", {-5, 100}, 640, 640, 360},
        SizeCase{"noWidthHugeLimitClamped", {0, 0}, kMax, kMax / 9, kMax / 9 * 9 / 16}),
    dovrin::test::CaseName{});

// The camera system is simulated; a test adjusts `cameras` first and then calls the code under
// test. GoogleTest builds a new fixture for each test, so no setting carries over.
class CaptureTest : public ::testing::Test {
 protected:
  CaptureTest() {
    // In this style the child of a death test runs the test again from its start instead of going
    // on from a fork, so what stands before EXPECT_EXIT runs in both processes and must bear
    // repeating.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Two devices share the id "b" and differ in name, so the search has to show which of them it
    // takes.
    cameras.deviceList = {simDevice("a", "Front"), simDevice("b", "Back"), simDevice("b", "Back twin")};
  }
  SimCameraSystem cameras;
};

// Catches an id match that is not exact, that picks the last of two equal
// ids, or that fails instead of falling back to the default device.
TEST_F(CaptureTest, ChoosesTheDevice) {
  // With the default at index 0, a result of index 0 for "B", "1280" or "-" means that no id
  // matched.
  cameras.defaultIndex = 0;
  EXPECT_EQ(chooseDevice(cameras, "b"), cameras.deviceList[1]);
  EXPECT_EQ(chooseDevice(cameras, "B"), cameras.deviceList[0]);
  EXPECT_EQ(chooseDevice(cameras, "1280"), cameras.deviceList[0]);
  EXPECT_EQ(chooseDevice(cameras, "-"), cameras.deviceList[0]);
  // Moving the default shows that "-" follows it rather than the head of the list, while "a" is
  // still found by its id.
  cameras.defaultIndex = 1;
  EXPECT_EQ(chooseDevice(cameras, "-"), cameras.deviceList[1]);
  EXPECT_EQ(chooseDevice(cameras, "a"), cameras.deviceList[0]);
  // With neither a match nor a default, the first device in the list is the last resort.
  cameras.defaultIndex.reset();
  EXPECT_EQ(chooseDevice(cameras, "nothing"), cameras.deviceList[0]);
}

// Catches asking again when authorized, or not asking exactly once when
// nobody has been asked yet.
TEST_F(CaptureTest, AsksForAccessOnlyWhenNotDetermined) {
  // The status is still the one the simulator starts with, and it must not lead to a request.
  authorize(cameras);
  EXPECT_EQ(cameras.log->accessRequestCount(), 0);
  cameras.status = platform::kAuthNotDetermined;
  // The answer has to be yes here: a refusal ends the process, as the userRefuses case below
  // expects.
  cameras.accessAnswer = true;
  authorize(cameras);
  EXPECT_EQ(cameras.log->accessRequestCount(), 1);
}

// Catches set-up steps out of order, a size read before the input is added,
// or video settings other than BGRA at the computed size.
TEST_F(CaptureTest, ConfiguresTheSessionInOrder) {
  // A 1280x720 format under a limit of 1000 gives 1000x562, as in the hd1000 case above; both
  // numbers are checked below.
  cameras.dims = {1280, 720};
  const auto session = startSession(cameras, cameras.deviceList[1], 1000);
  // The whole log is compared, so an extra, missing or swapped call fails. The order that matters:
  // the size is read after the input is added and before the video settings that depend on it,
  // input and output are added between begin and commit, and both handlers are in place before the
  // session starts running.
  const std::vector<std::string> expected = {"beginConfiguration",
                                             "setSessionPreset",
                                             "makeDeviceInput b",
                                             "canAddInput",
                                             "addInput",
                                             "activeFormatDimensions",
                                             "setAlwaysDiscardsLateVideoFrames",
                                             "setVideoSettings",
                                             "setSampleBufferDelegate",
                                             "canAddOutput",
                                             "addOutput",
                                             "commitConfiguration",
                                             "onDeviceDisconnected",
                                             "onRuntimeError",
                                             "startRunning"};
  EXPECT_EQ(cameras.log->snapshot(), expected);
  // The fields below are read straight from the log, so its mutex stays held to the end of the
  // test.
  platform::MutexLocker l(cameras.log->mutex);
  EXPECT_EQ(cameras.log->pixelFormat, 0x42475241u);
  EXPECT_EQ(cameras.log->width, 1000);
  EXPECT_EQ(cameras.log->height, 562);
  EXPECT_EQ(cameras.log->discardsLateFrames, true);
  EXPECT_EQ(cameras.log->queueLabel, "dovrin.cam");
}

// One way for the stream to end. `script` breaks the simulated camera, `rest` holds the arguments
// after "stream", `message` is the payload of the error record and `status` the exit status.
struct FailureCase {
  const char* name;
  std::function<void(SimCameraSystem&)> script;
  std::vector<std::string> rest;
  const char* message;
  int status;
  // EXPECT_EXIT searches standard error for this as a regular expression; the empty default
  // matches whatever was written.
  const char* reason = "";  // what standard error says besides
};

class FailureTable : public ::testing::TestWithParam<FailureCase> {
 protected:
  // This fixture does not derive from CaptureTest, so it sets the death test style for itself.
  FailureTable() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Catches a fatal condition reported with the wrong word or status, or a
// frame record written before the failure.
TEST_P(FailureTable, EndsWithItsWordAndStatus) {
  const auto& c = GetParam();
  SimCameraSystem cameras;
  // A working camera with one device and no frames is the starting point. The script runs after
  // these lines, so it can override them, as noDevice does when it clears the list.
  cameras.deviceList = {simDevice("a", "Front")};
  cameras.frames = {};
  c.script(cameras);
  test::DeathTestOutput file;
  // The statement must end the process itself: if streamCamera returned, the death test would
  // fail. The parent goes on below and reads what the child wrote.
  EXPECT_EXIT(
      {
        test::redirectStdout(file);
        streamCamera(streamArgs(c.rest), cameras);
      },
      ::testing::ExitedWithCode(c.status), c.reason);
  const auto records = test::splitRecords(file.bytes());
  // One record means that the error record came out whole, since splitRecords drops one that is
  // cut off, and that no frame came before it. ASSERT stops here on a wrong count, before
  // records[0] is read.
  ASSERT_EQ(records.size(), 1u);
  // Tags are four bytes long, hence the space that pads this one.
  EXPECT_EQ(records[0].tag, "ERR ");
  EXPECT_EQ(records[0].payload, test::bytesOf(c.message));
}

// Each word has its own exit status: denied 2, disconnected 3, nodevice 4, failed 5. Several
// causes share "failed" and 5, so those cases also give the line on standard error that tells them
// apart. An unknown authorization status, 7 here, must count as denied.
INSTANTIATE_TEST_SUITE_P(
    Table, FailureTable,
    ::testing::Values(
        FailureCase{"restricted", [](auto& s) { s.status = platform::kAuthRestricted; }, {}, "denied", 2},
        FailureCase{"denied", [](auto& s) { s.status = platform::kAuthDenied; }, {}, "denied", 2},
        FailureCase{"statusOutOfRange", [](auto& s) { s.status = 7; }, {}, "denied", 2},
        FailureCase{"userRefuses",
                    [](auto& s) {
                      s.status = platform::kAuthNotDetermined;
                      s.accessAnswer = false;
                    },
                    {},
                    "denied",
                    2},
        FailureCase{"noDevice",
                    [](auto& s) {
                      // Both have to go, since the choice of a device falls back from the id to
                      // the default and then to the first in the list. The id and width in the
                      // arguments must not change the outcome.
                      s.deviceList.clear();
                      s.defaultIndex.reset();
                    },
                    {"someid", "800"},
                    "nodevice",
                    4},
        FailureCase{"inputCannotBeMade",
                    [](auto& s) { s.inputFails = true; },
                    {},
                    "failed",
                    5,
                    "camera: cannot open the simulated camera: Permission denied\n"},
        FailureCase{"inputRefused",
                    [](auto& s) { s.refuseInput = true; },
                    {},
                    "failed",
                    5,
                    "camera: the simulated camera refuses the input: Device or resource busy\n"},
        FailureCase{"outputRefused",
                    [](auto& s) { s.refuseOutput = true; },
                    {},
                    "failed",
                    5,
                    "camera: the simulated camera refuses the output: Cannot allocate memory\n"},
        FailureCase{"disconnected", [](auto& s) { s.end = SimCameraSystem::End::disconnect; }, {}, "disconnected", 3},
        FailureCase{"runtimeError",
                    [](auto& s) { s.end = SimCameraSystem::End::runtimeError; },
                    {},
                    "failed",
                    5,
                    "camera: the simulated camera failed: Input/output error\n"}),
    dovrin::test::CaseName{});

// The first two bytes of a pixel are its column and row, so a pixel that is lost, moved or taken
// from padding shows up in the payload.
std::array<std::uint8_t, 4> gradient(std::int64_t x, std::int64_t y) {
  return {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 9, 255};
}

// Catches padded rows reaching the host, frames without image or base
// address producing records, and the delivered size being replaced by the
// requested one.
TEST_F(CaptureTest, StreamsPackedFramesUntilDisconnected) {
  // This format would give an output of 640x360, while the images below are 3x2; the records must
  // carry the size that was delivered.
  cameras.dims = {1920, 1080};
  // Three pixels take 12 bytes, so the first image has 4 bytes of padding in each row of 16 and
  // the last has none. Between them come a frame without an image and one whose buffer has no base
  // address; neither may produce a record or end the stream.
  cameras.frames = {
      {platform::sim::simImage(3, 2, 16, gradient)},
      {nullptr},
      {std::make_shared<platform::PixelBuffer>(4, 4, 16, nullptr)},
      {platform::sim::simImage(3, 2, 12, gradient)},
  };
  cameras.end = SimCameraSystem::End::disconnect;
  test::DeathTestOutput file;
  // "zzz" matches no device id, so this run also goes through the fallback to another device.
  EXPECT_EXIT(
      {
        test::redirectStdout(file);
        streamCamera(streamArgs({"zzz"}), cameras);
      },
      ::testing::ExitedWithCode(3), "");
  const auto records = test::splitRecords(file.bytes());
  // Two records for the four frames, then the error record that ends the stream.
  ASSERT_EQ(records.size(), 3u);
  // Width 3 and height 2 come first, four bytes each with the highest byte first, then the six
  // pixels row by row: 8 + 6 * 4 = 32 bytes. The pixel at column 1, row 0 is 1, 0, 9, 255.
  const Bytes expected = {0, 0, 0, 3,   0, 0, 0, 2,   0, 0, 9, 255, 1, 0, 9, 255,
                          2, 0, 9, 255, 0, 1, 9, 255, 1, 1, 9, 255, 2, 1, 9, 255};
  EXPECT_EQ(records[0].tag, "FRAM");
  EXPECT_EQ(records[0].payload, expected);
  // This record comes from the fourth frame; its unpadded rows must give the same bytes as the
  // padded ones of the first.
  EXPECT_EQ(records[1].payload, expected);
  EXPECT_EQ(records[2].tag, "ERR ");
  EXPECT_EQ(records[2].payload, test::bytesOf("disconnected"));
}

// Catches access requested more than once, or a granted request that does
// not go on to stream.
TEST_F(CaptureTest, GrantedAccessGoesOnToStream) {
  cameras.status = platform::kAuthNotDetermined;
  cameras.accessAnswer = true;
  cameras.frames = {{platform::sim::simImage(2, 2, 8, gradient)}};
  // The stream needs an end for the child to exit. A runtime error gives status 5, which cannot be
  // mistaken for the 2 of a refused request.
  cameras.end = SimCameraSystem::End::runtimeError;
  test::DeathTestOutput file;
  EXPECT_EXIT(
      {
        test::redirectStdout(file);
        streamCamera(streamArgs({}), cameras);
      },
      ::testing::ExitedWithCode(5), "");
  const auto records = test::splitRecords(file.bytes());
  // A frame record ahead of the error shows that streaming began once access was granted; a
  // refusal would leave a single "denied" record.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].tag, "FRAM");
  EXPECT_EQ(records[1].payload, test::bytesOf("failed"));
}

}  // namespace
}  // namespace dovrin::cam
