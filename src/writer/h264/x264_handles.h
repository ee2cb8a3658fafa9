// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

extern "C" {
#include <x264.h>
}

namespace dovrin::writer {

struct X264Deleter {
  void operator()(x264_t* e) const { x264_encoder_close(e); }
};
using X264Ptr = std::unique_ptr<x264_t, X264Deleter>;

// What x264 puts ahead of its pictures, in Annex B: SPS and PPS, and its version SEI apart.
struct X264Headers {
  std::vector<std::uint8_t> parameterSets;
  std::vector<std::uint8_t> sei;
};
std::optional<X264Headers> streamHeaders(x264_t& encoder);

}  // namespace dovrin::writer
