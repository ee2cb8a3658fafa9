// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include "platform/pixel_buffer.h"

namespace dovrin::writer {

// Scales BGRA with libyuv's box filter (a smooth area average when shrinking,
// bilinear when enlarging), each axis on its own, over the whole destination.
class YuvScaler : public platform::Scaler {
 public:
  void render(const platform::PixelBuffer& source, platform::PixelBuffer& into, std::int64_t w,
              std::int64_t h) override;
};

}  // namespace dovrin::writer
