#pragma once

#include <memory>

#include "platform/writer.h"

namespace dovrin::platform::ffmpeg {

// MP4 writers on libavformat and libx264, and the libyuv scaler.
std::shared_ptr<Media> makeMedia();

}  // namespace dovrin::platform::ffmpeg
