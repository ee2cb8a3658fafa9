// Display ids, the order of outputs, and which portal stream is which display.
#include <gtest/gtest.h>

#include "platform/linux/wayland/capture_stream.h"
#include "platform/linux/wayland/outputs.h"

namespace {

using dovrin::platform::wayland::orderOutputs;
using dovrin::platform::wayland::Output;
using dovrin::platform::wayland::outputID;
using dovrin::platform::wayland::SharedStream;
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

// Catches a recording of another monitor than the one asked for.
TEST(PortalStreams, MatchedByPlaceAndSize) {
  const Output second{2, "DP-2", 1920, 0, 1280, 1024};
  const std::vector<SharedStream> two{{40, 0, 0, 1920, 1080}, {41, 1920, 0, 1280, 1024}};
  ASSERT_TRUE(streamFor(two, second));
  EXPECT_EQ(streamFor(two, second)->node, 41u);
  EXPECT_FALSE(streamFor({{40, 0, 0, 1920, 1080}}, second)) << "the one shared monitor is another display";
  const std::vector<SharedStream> unplaced{{42, std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  ASSERT_TRUE(streamFor(unplaced, second)) << "a single stream that says nothing of its place is taken";
  EXPECT_EQ(streamFor(unplaced, second)->node, 42u);
}

}  // namespace
