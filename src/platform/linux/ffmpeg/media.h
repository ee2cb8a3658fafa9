#pragma once

#include <memory>
#include <string>

#include "platform/writer.h"

namespace dovrin::platform::ffmpeg {

// How x264 spends the CPU. The defaults were chosen by measurement: the best
// quality that keeps 1920×1080 at 60 fps within one core of a small machine.
struct EncoderTuning {
  std::string preset = "veryfast";
  int threads = 2;             // frame threads; 0 lets x264 decide
  bool slicedThreads = false;  // slices instead of frames: less latency, a little less quality
};

// MP4 writers on libavformat and libx264, and the libyuv scaler.
std::shared_ptr<Media> makeMedia();
std::shared_ptr<Media> makeMedia(const EncoderTuning& tuning);

}  // namespace dovrin::platform::ffmpeg
