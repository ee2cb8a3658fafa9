// SPDX-License-Identifier: GPL-2.0-or-later
// The built program as the host starts it: exact bytes on each stream and the
// exit status.
#include "support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/xvfb.h"

namespace {

using dovrin::test::HostedProcess;
using dovrin::test::runToEnd;

const std::string kUsage = "kullanım: dovrin-rec access|request|list|record --out dosya.mp4 …\n";

std::vector<std::string> program(std::vector<std::string> args) {
  args.insert(args.begin(), DOVRIN_REC_PATH);
  return args;
}

// DISPLAY as given; nullopt removes it.
HostedProcess::Options display(std::optional<std::string> name) {
  HostedProcess::Options o;
  o.env["DISPLAY"] = std::move(name);
  return o;
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
};

class ProgramUsage : public testing::TestWithParam<UsageCase> {};

// Catches a usage text that differs by a byte, goes to standard output, or
// ends with another status.
TEST_P(ProgramUsage, PrintsTheExactBytesAndExits64) {
  const auto r = runToEnd(program(GetParam().args), display(std::nullopt));
  EXPECT_EQ(r.status, 64);
  EXPECT_EQ(r.err, kUsage);
  EXPECT_EQ(r.err.size(), 69u);
  EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgramUsage,
                         testing::Values(UsageCase{"noArgument", {}}, UsageCase{"help", {"help"}},
                                         UsageCase{"records", {"records"}},
                                         UsageCase{"recordOutLast", {"record", "--out"}}),
                         dovrin::test::CaseName{});

struct NoDisplayCase {
  const char* name;
  const char* command;
  std::optional<std::string> display;
};

class OneShotWithoutDisplay : public testing::TestWithParam<NoDisplayCase> {};

// Catches a missing display crashing the program, prompting, or answering
// with more than the one "granted" key.
TEST_P(OneShotWithoutDisplay, AnswersNotGranted) {
  const auto& c = GetParam();
  const auto r = runToEnd(program({c.command}), display(c.display));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"granted\":false}\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, OneShotWithoutDisplay,
                         testing::Values(NoDisplayCase{"accessUnset", "access", std::nullopt},
                                         NoDisplayCase{"requestUnset", "request", std::nullopt},
                                         NoDisplayCase{"accessUnreachable", "access", ":4711"},
                                         NoDisplayCase{"requestUnreachable", "request", ":4711"},
                                         NoDisplayCase{"accessEmpty", "access", ""}),
                         dovrin::test::CaseName{});

// Catches a listing that fails without a display instead of answering.
TEST(ListWithoutDisplay, AnswersEmptyArraysAndExits0) {
  const auto r = runToEnd(program({"list"}), display(std::nullopt));
  EXPECT_EQ(r.status, 0);
  ASSERT_THAT(r.out, testing::EndsWith("\n"));
  EXPECT_EQ(nlohmann::json::parse(r.out), nlohmann::json::parse(R"({"granted":false,"displays":[],"windows":[]})"));
}

// Catches a recording without a display hanging or reporting the wrong code.
TEST(RecordWithoutDisplay, IsDeniedWithTheTurkishMessage) {
  const auto r = runToEnd(program({"record", "--out", testing::TempDir() + "nodisplay.mp4"}), display(std::nullopt));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(nlohmann::json::parse(r.out),
            nlohmann::json::parse(R"({"ev":"error","code":"denied","msg":"içerik listelenemedi"})"));
}

class OneShotWithDisplay : public dovrin::test::XvfbSuite {};

// Catches a reachable display not counting as permission, and any prompt or
// extra output on the way.
TEST_F(OneShotWithDisplay, AccessAndRequestAnswerGranted) {
  for (const char* command : {"access", "request"}) {
    const auto r = runToEnd(program({command}), display(server()->display()));
    EXPECT_EQ(r.status, 0) << command;
    EXPECT_EQ(r.out, "{\"granted\":true}\n") << command;
  }
}

}  // namespace
