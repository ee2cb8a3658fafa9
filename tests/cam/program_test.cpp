// SPDX-License-Identifier: GPL-2.0-or-later
// The built dovrin-cam, run as the host runs it.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ostream>

#include "cam/capture_output.h"
#include "support/process.h"
#include "support/skip.h"

namespace dovrin::test {
namespace {

const std::string kCam = DOVRIN_CAM_PATH;
const std::string kUsage = "kullanım: dovrin-cam list | stream <id> [genişlik]\n";

enum class Stdin { heldOpen, atEnd };

struct CamRun {
  Bytes out;
  std::string err;
  int status = -1;  // exit status, or -signal
  bool timedOut = false;
};

CamRun cam(std::vector<std::string> args, Stdin input = Stdin::heldOpen) {
  args.insert(args.begin(), kCam);
  HostedProcess::Options options;
  options.closeStdin = input == Stdin::atEnd;
  HostedProcess child(args, options);
  const auto status = child.wait(std::chrono::seconds(10));
  CamRun r;
  r.out.assign(child.out().begin(), child.out().end());
  r.err = child.err();
  r.status = status.value_or(-1);
  r.timedOut = !status;
  return r;
}

class Usage : public ::testing::TestWithParam<std::vector<std::string>> {};

// Names a case after its arguments: {"Stream", "selftest"} is Stream_selftest, {""} is empty.
std::string argumentsName(const ::testing::TestParamInfo<std::vector<std::string>>& info) {
  std::string name;
  for (const auto& a : info.param) name += (name.empty() ? "" : "_") + (a.empty() ? std::string("empty") : a);
  return name;
}

// Catches a command word matched loosely, or usage text on the wrong stream.
TEST_P(Usage, PrintsUsageAndExits64) {
  const auto r = cam(GetParam());
  EXPECT_EQ(r.status, 64);
  EXPECT_EQ(r.err, kUsage);
  EXPECT_EQ(kUsage.size(), 53u);
  EXPECT_TRUE(r.out.empty());
}

INSTANTIATE_TEST_SUITE_P(Commands, Usage,
                         ::testing::Values(std::vector<std::string>{"LIST"}, std::vector<std::string>{"selftest"},
                                           std::vector<std::string>{"help"}, std::vector<std::string>{""},
                                           std::vector<std::string>{"Stream", "selftest"}),
                         argumentsName);

// Catches a listing that differs without arguments, or that is not one line
// on a machine without cameras.
TEST(List, ReportsNoDevicesOnThisMachine) {
  const auto bare = cam({});
  const auto list = cam({"list", "extra", "args"});
  if (bare.out != bytesOf("{\"auth\":\"authorized\",\"devices\":[]}\n"))
    GTEST_SKIP() << kNotForThisMachine << "it has cameras: " << std::string(bare.out.begin(), bare.out.end());
  EXPECT_EQ(bare.status, 0);
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, bare.out);
  EXPECT_TRUE(bare.err.empty());
}

// Catches a stream without cameras that hangs or reports the wrong word.
TEST(Stream, WithoutCameraReportsNodevice) {
  const auto probe = cam({});
  if (probe.out != bytesOf("{\"auth\":\"authorized\",\"devices\":[]}\n"))
    GTEST_SKIP() << kNotForThisMachine << "it has cameras";
  const auto r = cam({"stream"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, bytesOf(std::string_view("ERR \0\0\0\x08nodevice", 16)));
}

// Catches a self-test stream with wrong sizes, pixels, ending or status.
TEST(SelfTest, StreamsTwentyFramesThenDisconnected) {
  const auto r = cam({"stream", "selftest", "320"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out.size(), 246100u);
  const Bytes head = {0x46, 0x52, 0x41, 0x4D, 0x00, 0x00, 0x30, 0x08, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x30};
  EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + 16), head);

  const auto records = splitRecords(r.out);
  ASSERT_EQ(records.size(), 21u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(records[i].tag, "FRAM");
    EXPECT_EQ(records[i].payload.size(), 12296u);
  }
  EXPECT_EQ(records[20].tag, "ERR ");
  EXPECT_EQ(records[20].payload, bytesOf("disconnected"));

  const auto& frame5 = records[5].payload;
  const std::size_t at = 8 + (7 * 64 + 10) * 4;
  EXPECT_EQ(Bytes(frame5.begin() + at, frame5.begin() + at + 4), Bytes({40, 35, 5, 255}));
}

// Catches a stream that outlives its host: input at its end from the start.
TEST(SelfTest, EndOfInputEndsPromptlyWithStatusZero) {
  const auto r = cam({"stream", "selftest"}, Stdin::atEnd);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0);
  EXPECT_LT(r.out.size(), 246100u);
  EXPECT_TRUE(r.err.empty());
}

// Runs the program with its standard output a pipe whose reader has already
// gone (as `| head -c 100` leaves it), SIGPIPE at its default as a shell sets
// it; the exit status, or -signal.
int statusWithReaderGone(std::vector<std::string> args) {
  args.insert(args.begin(), kCam);
  HostedProcess::Options options;
  options.stdoutReaderGone = true;
  HostedProcess child(args, options);
  return child.wait(std::chrono::seconds(10)).value_or(-1000);
}

struct ReaderGoneCase {
  const char* name;
  std::vector<std::string> args;
};
void PrintTo(const ReaderGoneCase& c, std::ostream* os) {
  *os << c.name;
}

class ReaderGone : public ::testing::TestWithParam<ReaderGoneCase> {};

// Catches SIGPIPE killing the program (status 141 in a shell) where a failed
// write promises status 0.
TEST_P(ReaderGone, EndsWithStatusZero) {
  EXPECT_EQ(statusWithReaderGone(GetParam().args), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReaderGone,
                         ::testing::Values(ReaderGoneCase{"selftestStream", {"stream", "selftest"}},
                                           ReaderGoneCase{"list", {"list"}}),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace dovrin::test
