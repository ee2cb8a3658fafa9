// SPDX-License-Identifier: GPL-2.0-or-later
// The program's front door in-process, on the simulated platform: each exit
// path runs in a death test whose standard output goes to a file.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sim/dispatch.h"
#include "platform/sim/media.h"
#include "platform/sim/screen.h"
#include "rec/cli.h"
#include "rec/events.h"
#include "support/case_name.h"
#include "support/death_test_output.h"

namespace {

using namespace dovrin;
using testing::ExitedWithCode;

const std::string kUsage = "kullanım: dovrin-rec access|request|list|record --out dosya.mp4 …\n";

class Run : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    service->bounds[1] = {0, 0, 1280, 720};
    service->modes[1] = {1280, 1280};
    service->answer.content = platform::ShareableContent{{{1, 1280, 720}}, {}, {}};
  }

  // Runs the program with `args` after the program path, standard output
  // going to childOutput; what run() returns becomes the exit status.
  void runRedirected(std::vector<std::string> args) {
    args.insert(args.begin(), "dovrin-rec");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    childOutput.capture();
    std::_Exit(rec::run(static_cast<int>(args.size()), argv.data(), services()));
  }

  std::string output() { return childOutput.text(); }

  rec::Json onlyLine() {
    const std::string out = output();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(out.back(), '\n');
    return rec::Json::parse(out);
  }

  rec::Services services() { return {dispatch, service, media}; }

  dovrin::test::DeathTestOutput childOutput;

  std::shared_ptr<platform::sim::ManualDispatch> dispatch = platform::sim::ManualDispatch::make();
  std::shared_ptr<platform::sim::SimCaptureService> service =
      std::make_shared<platform::sim::SimCaptureService>(dispatch);
  std::shared_ptr<platform::sim::SimMedia> media = std::make_shared<platform::sim::SimMedia>(dispatch);
};

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
};

class Usage : public Run, public testing::WithParamInterface<UsageCase> {};

// Catches a usage text off by a byte, written through a buffer, or any
// output on standard output.
TEST_P(Usage, WritesTheTextAndReturns64) {
  EXPECT_EXIT(runRedirected(GetParam().args), ExitedWithCode(64), testing::Eq(kUsage));
  EXPECT_EQ(output(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, Usage,
                         testing::Values(UsageCase{"noArgument", {}}, UsageCase{"help", {"help"}},
                                         UsageCase{"unknownWord", {"records"}}, UsageCase{"upperCase", {"LIST"}},
                                         UsageCase{"recordWithoutOut", {"record"}},
                                         UsageCase{"recordOutLast", {"record", "--fps", "5", "--out"}}),
                         dovrin::test::CaseName{});

// Catches an answer with more keys than "granted", or the wrong query asked.
TEST_F(Run, AccessAnswersThePreflight) {
  service->permitted = false;
  service->requestAnswer = true;
  EXPECT_EXIT(runRedirected({"access", "ignored", "--out"}), ExitedWithCode(0), testing::IsEmpty());
  EXPECT_EQ(onlyLine(), rec::Json::parse(R"({"granted":false})"));
}

TEST_F(Run, RequestAnswersTheRequest) {
  service->permitted = false;
  service->requestAnswer = true;
  EXPECT_EXIT(runRedirected({"request"}), ExitedWithCode(0), testing::IsEmpty());
  EXPECT_EQ(onlyLine(), rec::Json::parse(R"({"granted":true})"));
}

// Catches a listing that fails or changes its status when the service has
// nothing to give.
TEST_F(Run, ListWithoutContentStillAnswers) {
  service->permitted = false;
  service->answer.content = std::nullopt;
  service->answer.error = platform::Error{"no display"};
  EXPECT_EXIT(runRedirected({"list"}), ExitedWithCode(0), testing::Eq("shareable: no display\n"));
  EXPECT_EQ(onlyLine(), rec::Json::parse(R"({"granted":false,"displays":[],"windows":[]})"));
}

TEST_F(Run, ListReportsTheContent) {
  EXPECT_EXIT(runRedirected({"list"}), ExitedWithCode(0), testing::IsEmpty());
  EXPECT_EQ(onlyLine(), rec::Json::parse(R"({"granted":true,"windows":[],
    "displays":[{"id":1,"x":0.0,"y":0.0,"w":1280,"h":720,"scale":1.0}]})"));
}

struct FailureCase {
  const char* name;
  bool permitted;
  bool content;
  std::vector<std::string> args;
  const char* code;
  const char* msg;
};

class RecordFailure : public Run, public testing::WithParamInterface<FailureCase> {};

// Catches a set-up failure that exits with the wrong status or code, writes
// more than the one error line, or creates the file first.
TEST_P(RecordFailure, WritesOneErrorLineAndExits2) {
  const auto& c = GetParam();
  service->permitted = c.permitted;
  if (!c.content) service->answer.content = std::nullopt;
  std::vector<std::string> args{"record", "--out", testing::TempDir() + "never.mp4"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  EXPECT_EXIT(runRedirected(args), ExitedWithCode(2), testing::IsEmpty());
  EXPECT_EQ(onlyLine(), (rec::Json{{"ev", "error"}, {"code", c.code}, {"msg", c.msg}}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordFailure,
    testing::Values(FailureCase{"noContentDenied", false, false, {}, "denied", "içerik listelenemedi"},
                    FailureCase{"noContentFailed", true, false, {}, "failed", "içerik listelenemedi"},
                    FailureCase{"unknownWindow", true, true, {"--window", "42"}, "nowindow", ""}),
    dovrin::test::CaseName{});

TEST_F(Run, RecordWithoutDisplayIsNodisplay) {
  service->answer.content = platform::ShareableContent{};
  EXPECT_EXIT(runRedirected({"record", "--out", "x.mp4"}), ExitedWithCode(2), testing::IsEmpty());
  EXPECT_EQ(onlyLine(), rec::Json::parse(R"({"ev":"error","code":"nodisplay","msg":""})"));
}

// Catches a writer failure reported without its description, or as success.
TEST_F(Run, RecorderThatCannotBeMadeFails) {
  media->creationError = platform::Error{"cannot open /root/x.mp4: Permission denied"};
  EXPECT_EXIT(runRedirected({"record", "--out", "/root/x.mp4"}), ExitedWithCode(2), testing::IsEmpty());
  EXPECT_EQ(onlyLine(),
            rec::Json::parse(R"({"ev":"error","code":"failed","msg":"cannot open /root/x.mp4: Permission denied"})"));
}

}  // namespace
