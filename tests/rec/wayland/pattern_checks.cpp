// SPDX-License-Identifier: GPL-2.0-or-later
#include "rec/wayland/pattern_checks.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace dovrin::test::wayland {

using namespace std::chrono_literals;

void expectColour(const std::vector<std::uint8_t>& rgb, std::int64_t width, std::int64_t x, std::int64_t y,
                  std::uint32_t colour) {
  const auto p = pixel(rgb, width, x, y);
  EXPECT_TRUE(near(p, colour)) << "(" << x << "," << y << ") is " << p.r << "," << p.g << "," << p.b;
}

// Reads a 20-bit number from a row of cells, leftmost bit first. Each cell is 1280 / 20 = 64
// pixels wide and is sampled at its centre (x = 32, 96, … 1248), clear of edges blurred by
// encoding. Only row 40 is read, so a recording cut to the top 80 rows works too, if it keeps the
// full width.
std::int64_t timeCode(const std::vector<std::uint8_t>& rgb) {
  constexpr int kBits = 20, kCell = kWidth / kBits;
  std::int64_t ms = 0;
  for (int i = 0; i < kBits; ++i) {
    const auto p = pixel(rgb, kWidth, i * kCell + kCell / 2, 40);
    // A cell counts as 1 when its channels average above 128, which tolerates lossy colour; if
    // only the last two cells are bright, the result is 3.
    ms = (ms << 1) | (p.r + p.g + p.b > 3 * 128 ? 1 : 0);
  }
  return ms;
}

// The variable is read on each call, so it must be set before the first use.
std::filesystem::path tokenFile() {
  return std::filesystem::path(std::getenv("XDG_STATE_HOME")) / "dovrin" / "screencast-restore-token";
}

Json command(const std::string& name) {
  const auto r = runToEnd({DOVRIN_REC_PATH, name}, {}, 60s);
  EXPECT_EQ(r.status, 0) << r.err;
  // Parsing without exceptions turns malformed output into a discarded value, which fails the
  // caller's check instead of throwing.
  return Json::parse(r.out, nullptr, false);
}

void expectOneMonitorListed(const Json& listing) {
  ASSERT_TRUE(listing.is_object());
  // Fatal, because the element at index 0 is read next.
  ASSERT_EQ(listing["displays"].size(), 1u) << listing;
  const Json& d = listing["displays"][0];
  EXPECT_NE(d["id"], 0);
  EXPECT_EQ(d["x"], 0.0);
  EXPECT_EQ(d["y"], 0.0);
  EXPECT_EQ(d["w"], kWidth);
  EXPECT_EQ(d["h"], kHeight);
  EXPECT_EQ(d["scale"], 1.0);
  EXPECT_EQ(listing["windows"], Json::array());
  // A second run of the recorder gives the id to compare, so it must hold across processes.
  EXPECT_EQ(command("list")["displays"][0]["id"], d["id"]) << "display ids are stable";
}

}  // namespace dovrin::test::wayland
