// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/pixel_buffer.h"
#include "writer/av_handles.h"
#include "writer/h264/macroblocks.h"

namespace dovrin::writer {

// Turns BGRA pixel buffers into I420 frames for the encoder. Frame memory
// comes from a recycling pool; appending the same buffer or picture again
// reuses the conversion made for it last time, and a picture that says what
// changed since the one converted last has only those macroblocks converted.
class I420Converter {
 public:
  struct Converted {
    FramePtr frame;       // null when memory ran out
    bool repeat = false;  // the same buffer as the one converted last
    // The macroblocks that may differ from the frame converted before; null when all may.
    std::shared_ptr<const MacroblockMap> changed;
  };

  I420Converter(int width, int height);

  // A new frame reference with the given pts. The buffer must be non-null
  // and have the converter's size.
  Converted convert(const platform::PixelBufferRef& buffer, std::int64_t pts);
  // The frame converted last again, with the given pts; null when there is none.
  FramePtr again(std::int64_t pts);
  // The frame converted last never reached the encoder: what the next one
  // changed must be measured against an older frame, so it is converted whole.
  void forget();

 private:
  // Made by the producer of the picture converted last, at its size.
  bool sameProducerAndSize(const platform::PictureStamp& stamp) const;
  bool samePicture(const platform::PixelBufferRef& buffer) const;
  // What changed since the picture converted last; none when not known.
  std::optional<std::vector<platform::PixelRect>> changedSinceLast(const platform::PictureStamp& stamp) const;
  FramePtr blankFrame();
  FramePtr convertAfresh(const platform::PixelBuffer& buffer);
  // The last frame with the macroblocks of `changed` converted from `buffer`:
  // in place when nothing else holds it, else in a copy.
  FramePtr convertChanged(const platform::PixelBuffer& buffer, const MacroblockMap& changed);
  void convertArea(const platform::PixelBuffer& buffer, AVFrame& frame, int x, int y, int width, int height) const;

  int width_;
  int height_;
  int lumaStride_;
  int chromaStride_;
  // Memory of the I420 pictures, reused as they come back: the picture
  // converted last (kept for repeats) and those queued for the encoder,
  // which copies a picture in and lets it go once it has taken it.
  BufferPoolPtr pool_;
  // The buffer converted last and its frame. Held weakly: a buffer that the
  // caller has dropped can never match, even if another one takes its place.
  std::weak_ptr<platform::PixelBuffer> lastSource_;
  platform::PictureStamp lastStamp_;  // of that buffer, without its changes
  FramePtr lastFrame_;
};

}  // namespace dovrin::writer
