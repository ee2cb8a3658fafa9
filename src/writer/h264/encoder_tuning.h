// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <string>

namespace dovrin::writer {

// Which pictures go into the file.
enum class PictureMode {
  own,    // x264's, and those put together without it where that costs less (repeats, raw macroblocks, bands)
  plain,  // x264's alone
};

// How x264 spends the CPU. The defaults were chosen by measurement
// (bench/writer): the slowest preset that keeps 1920×1080 at 60 fps within
// one core's worth of CPU on a 2-core machine. "veryfast" needed 1.3 to 1.5
// cores; one thread of "superfast" used a core but fell behind real time, two
// frame threads kept up at 0.91 to 0.96 cores.
struct EncoderTuning {
  std::string preset = "superfast";
  int threads = 2;             // frame threads; 0 lets x264 decide
  bool slicedThreads = false;  // threads share each frame's slices instead of whole frames
  PictureMode pictures = PictureMode::own;
};

}  // namespace dovrin::writer
