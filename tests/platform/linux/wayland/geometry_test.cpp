// SPDX-License-Identifier: GPL-2.0-or-later
// Display ids, the order of outputs, and which portal stream is which display.
#include <gtest/gtest.h>

#include "platform/linux/wayland/capture_stream.h"
#include "platform/linux/wayland/outputs.h"

namespace {

using dovrin::platform::portal::SharedStream;
using dovrin::platform::wayland::orderOutputs;
using dovrin::platform::wayland::Output;
using dovrin::platform::wayland::outputID;
using dovrin::platform::wayland::streamFor;

// Catches ids that change between runs or collide for similar names.
TEST(OutputIds, StableAndDistinct) {
  EXPECT_EQ(outputID("Meta-0"), outputID("Meta-0"));
  EXPECT_NE(outputID("Meta-0"), outputID("Meta-1"));
  EXPECT_NE(outputID("HDMI-A-1"), outputID("DP-1"));
  EXPECT_NE(outputID(""), 0u);
}

// Catches the main display not coming first.
TEST(OutputOrder, OriginFirstThenLeftToRight) {
  std::vector<Output> outputs{
      {1, "right", 1920, 0, 1280, 720}, {2, "left", -1280, 0, 1280, 720}, {3, "main", 0, 0, 1920, 1080}};
  orderOutputs(outputs);
  EXPECT_EQ(outputs[0].name, "main");
  EXPECT_EQ(outputs[1].name, "left");
  EXPECT_EQ(outputs[2].name, "right");
}

struct StreamCase {
  const char* name;
  std::vector<SharedStream> streams;
  std::optional<std::uint32_t> node;  // the stream taken for the output, none when refused
};

void PrintTo(const StreamCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr auto kNone = std::nullopt;

// The output asked for: DP-2, right of a 1920 × 1080 monitor, scale 2
// (2560 × 2048 pixels shown as 1280 × 1024 logical).
const Output kSecond{2, "DP-2", 1920, 0, 1280, 1024, 2560, 2048, 2};

class PortalStreams : public ::testing::TestWithParam<StreamCase> {};

// Catches a recording of another monitor than the one asked for, and a
// monitor refused because its portal does not say where it lies.
TEST_P(PortalStreams, TakeTheOutputsStreamOnly) {
  const auto found = streamFor(GetParam().streams, kSecond);
  if (!GetParam().node) {
    EXPECT_FALSE(found) << "took node " << found->node;
    return;
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(found->node, *GetParam().node);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptions, PortalStreams,
    ::testing::Values(
        // GNOME: position and logical size of every stream.
        StreamCase{"gnomeTwoMonitors", {{40, 0, 0, 1920, 1080}, {41, 1920, 0, 1280, 1024}}, 41},
        StreamCase{"gnomeOtherMonitorOnly", {{40, 0, 0, 1920, 1080}}, kNone},
        StreamCase{"gnomeSameSizeElsewhere", {{40, 0, 1080, 1280, 1024}}, kNone},
        // KDE: a size only, in pixels (Plasma 5.27) or logical.
        StreamCase{"kdePixelSize", {{50, kNone, kNone, 2560, 2048}}, 50},
        StreamCase{"kdeLogicalSize", {{50, kNone, kNone, 1280, 1024}}, 50},
        StreamCase{"kdeOtherSize", {{50, kNone, kNone, 1920, 1080}}, kNone},
        StreamCase{"kdeTwoPickedBySize", {{50, kNone, kNone, 1920, 1080}, {51, kNone, kNone, 2560, 2048}}, 51},
        StreamCase{"kdeTwoOfTheSameSize", {{50, kNone, kNone, 2560, 2048}, {51, kNone, kNone, 2560, 2048}}, kNone},
        // Neither position nor size.
        StreamCase{"nothingSaid", {{42, kNone, kNone, kNone, kNone}}, 42},
        StreamCase{"twoSayNothing", {{42, kNone, kNone, kNone, kNone}, {43, kNone, kNone, kNone, kNone}}, kNone},
        StreamCase{"placedOneWinsOverUnplaced", {{42, kNone, kNone, kNone, kNone}, {41, 1920, 0, 1280, 1024}}, 41},
        StreamCase{"none", {}, kNone}),
    [](const auto& c) { return std::string(c.param.name); });

}  // namespace
