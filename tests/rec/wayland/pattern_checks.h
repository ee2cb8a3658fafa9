// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "rec/e2e/recording.h"

// What the Wayland tests on every desktop check alike: the pattern client's
// pictures in a file, the recorder's one-line answers, the kept consent.
namespace dovrin::test::wayland {

// The pattern client's picture, full screen on the test desktops' monitor.
inline constexpr int kWidth = 1280, kHeight = 720;
inline constexpr std::uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kWhite = 0xFFFFFF;

void expectColour(const std::vector<std::uint8_t>& rgb, std::int64_t width, std::int64_t x, std::int64_t y,
                  std::uint32_t colour);

// The milliseconds (or the number) the pattern client had shown when it drew this frame.
std::int64_t timeCode(const std::vector<std::uint8_t>& rgb);

// Where the recorder keeps the consent, in the test desktop's state folder.
std::filesystem::path tokenFile();

// The one-line answer of `dovrin-rec <name>`, which must exit 0.
Json command(const std::string& name);

// A listing of the one monitor of kWidth × kHeight at the origin, no windows,
// with the same display id when listed again.
void expectOneMonitorListed(const Json& listing);

}  // namespace dovrin::test::wayland
