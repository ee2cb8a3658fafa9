// SPDX-License-Identifier: GPL-2.0-or-later
// Frames of another size are drawn at the output size before they are appended.
#include "rec/engine/recorder.h"

namespace dovrin::rec {

using namespace platform;

PixelBufferRef Recorder::scaled(const PixelBufferRef& frame) {
  if (frame->width() == w && frame->height() == h) return frame;
  if (!pool) pool = adaptor->pixelBufferPool();  // none until the writer has one; asked again next time
  if (!pool) return frame;
  auto drawn = pool->createPixelBuffer();
  if (!drawn) return frame;
  media_->scaler().render(*frame, *drawn, w, h);
  return drawn;
}

}  // namespace dovrin::rec
