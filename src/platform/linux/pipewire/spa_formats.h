// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <spa/param/video/raw.h>
#include <spa/pod/builder.h>
#include <spa/pod/pod.h>

#include <cstdint>
#include <vector>

#include "platform/linux/camera_frames/formats.h"

namespace dovrin::platform::pipewire {

// The fourcc of a PipeWire raw video format, 0 for one we do not convert.
std::uint32_t fourccOf(spa_video_format format);

// Every format and size an EnumFormat object offers, each with its fastest
// rate; a range of sizes counts as its default, or else as the size
// rangeSizes puts first.
std::vector<camera_frames::FormatOption> formatOptions(const spa_pod* param);

// The EnumFormat object that asks for exactly this format and size, at any
// rate; null when the fourcc has no PipeWire name.
const spa_pod* requestedFormat(spa_pod_builder& builder, const camera_frames::FormatOption& option);

}  // namespace dovrin::platform::pipewire
