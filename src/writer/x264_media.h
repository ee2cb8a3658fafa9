// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <memory>

#include "platform/output_file.h"
#include "platform/writer.h"
#include "writer/h264/encoder_tuning.h"

namespace dovrin::writer {

// MP4 writers whose video libx264 codes (through its own API) and our own
// muxer writes into the files `makeFile` creates, and the libyuv scaler.
std::shared_ptr<platform::Media> makeMedia(platform::OutputFileMaker makeFile, const EncoderTuning& tuning = {});

}  // namespace dovrin::writer
