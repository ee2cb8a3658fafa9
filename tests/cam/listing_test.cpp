// SPDX-License-Identifier: GPL-2.0-or-later
#include "cam/listing.h"

#include <gtest/gtest.h>

#include "platform/sim/camera.h"
#include "support/case_name.h"

namespace dovrin::cam {
namespace {

// Catches a status mapped to the wrong name, including values outside 0–3.
TEST(AuthName, NamesEveryStatus) {
  const std::pair<platform::AuthorizationStatus, const char*> cases[] = {{0, "notDetermined"}, {1, "restricted"},
                                                                         {2, "denied"},        {3, "authorized"},
                                                                         {4, "notDetermined"}, {-1, "notDetermined"}};
  for (const auto& [status, name] : cases) EXPECT_EQ(authName(status), name) << status;
}

struct EscapeCase {
  const char* name;
  std::string in;
  std::string out;
};

class JsonEscape : public ::testing::TestWithParam<EscapeCase> {};

// Catches escapes that differ from the table (\n but \u00XX for other
// controls, lowercase hex) or that touch text that must pass unchanged.
TEST_P(JsonEscape, FollowsTheTable) {
  EXPECT_EQ(jsonEscape(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, JsonEscape,
    ::testing::Values(EscapeCase{"empty", "", ""}, EscapeCase{"lineFeedTabQuote", "a\nb\tc\"d", "a\\nb\\u0009c\\\"d"},
                      EscapeCase{"backslash", "a\\b", "a\\\\b"}, EscapeCase{"carriageReturn", "\r", "\\u000d"},
                      EscapeCase{"nulAndUnitSeparator", std::string("\0\x1f", 2), "\\u0000\\u001f"},
                      EscapeCase{"solidusAndDelete", "/\x7f", "/\x7f"},
                      EscapeCase{"accentsAndEmoji", "Kamera çğü 📷", "Kamera çğü 📷"},
                      EscapeCase{"malformedUtf8", "a\xff\xc3", "a\xEF\xBF\xBD\xEF\xBF\xBD"}),
    dovrin::test::CaseName{});

// Catches whitespace or misordered members in the line, and a status read
// from anything but the platform.
TEST(ListLine, BuildsTheLineFromItsPieces) {
  platform::sim::SimCameraSystem cameras;
  EXPECT_EQ(listLine(cameras), R"({"auth":"authorized","devices":[]})");

  cameras.status = platform::kAuthDenied;
  cameras.deviceList = {platform::sim::simDevice("usb-1", "Front\n\t\"Cam\""), platform::sim::simDevice("b", "Ön")};
  EXPECT_EQ(listLine(cameras),
            R"({"auth":"denied","devices":[{"id":"usb-1","name":"Front\n\u0009\"Cam\""},{"id":"b","name":"Ön"}]})");
  cameras.status = 9;
  EXPECT_EQ(listLine(cameras).substr(0, 26), R"({"auth":"notDetermined","d)");
  EXPECT_EQ(cameras.log->accessRequestCount(), 0);
}

}  // namespace
}  // namespace dovrin::cam
