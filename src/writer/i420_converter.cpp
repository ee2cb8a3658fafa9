// SPDX-License-Identifier: GPL-2.0-or-later
#include "writer/i420_converter.h"

#include <libyuv/convert.h>

#include <cstring>

namespace dovrin::writer {
namespace {

// Turns BGRA pictures into I420 frames, converting as little as it can. convert() compares each
// picture with the last one's stamp or buffer: a repeat shares the last frame, a picture with
// known changes has only those macroblocks converted, and anything else is converted whole.
// Callers get references to lastFrame_, whose samples may be overwritten only once they have all
// been released. An empty lastFrame_ means there is nothing to build on, so the next convert()
// starts afresh.
constexpr int kAlign = 64;

// Rounds up to a multiple of kAlign: a width of 1366 gives 1408, and its chroma width of 683 gives
// 704.
int alignUp(int v) {
  return (v + kAlign - 1) / kAlign * kAlign;
}

// The new frame shares the samples and only its pts is its own. The extra reference is also what
// makes convertChanged() leave a frame still in use alone.
FramePtr referTo(const AVFrame& frame, std::int64_t pts) {
  FramePtr copy(av_frame_alloc());
  if (!copy || av_frame_ref(copy.get(), &frame) < 0) return nullptr;
  copy->pts = pts;
  return copy;
}

}  // namespace

I420Converter::I420Converter(int width, int height)
    : width_(width), height_(height), lumaStride_(alignUp(width)), chromaStride_(alignUp((width + 1) / 2)) {
  // The extra kAlign bytes let blankFrame() move the first plane up to an aligned address.
  const std::size_t bytes = static_cast<std::size_t>(lumaStride_) * height_ +
                            2 * static_cast<std::size_t>(chromaStride_) * ((height_ + 1) / 2) + kAlign;
  pool_.reset(av_buffer_pool_init(bytes, av_buffer_alloc));
}

// Producer 0 stands for pictures without numbers, which never match here.
bool I420Converter::sameProducerAndSize(const platform::PictureStamp& s) const {
  return s.producer != 0 && s.producer == lastStamp_.producer && s.madeWidth == lastStamp_.madeWidth &&
         s.madeHeight == lastStamp_.madeHeight;
}

bool I420Converter::samePicture(const platform::PixelBufferRef& buffer) const {
  const platform::PictureStamp& s = buffer->stamp();
  // A producer that numbers its pictures may refill a buffer it has had back: the number tells.
  if (s.producer == 0) return buffer == lastSource_.lock();
  return sameProducerAndSize(s) && s.picture == lastStamp_.picture;
}

// None means that anything may have changed, so convert() does the whole picture.
std::optional<std::vector<platform::PixelRect>> I420Converter::changedSinceLast(const platform::PictureStamp& s) const {
  if (!sameProducerAndSize(s)) return std::nullopt;
  return s.changedSince(lastStamp_.picture);
}

I420Converter::Converted I420Converter::convert(const platform::PixelBufferRef& buffer, std::int64_t pts) {
  const bool repeat = lastFrame_ && samePicture(buffer);
  std::shared_ptr<const MacroblockMap> changed;
  if (!repeat) {
    const platform::PictureStamp& stamp = buffer->stamp();
    auto rects = lastFrame_ ? changedSinceLast(stamp) : std::nullopt;
    if (rects) {
      auto map = std::make_shared<const MacroblockMap>(MacroblockMap::touchedBy(*rects, width_, height_));
      lastFrame_ = convertChanged(*buffer, *map);
      changed = std::move(map);
    } else {
      lastFrame_ = convertAfresh(*buffer);
    }
    // Held weakly, so a buffer that has been freed locks to null and cannot match a new one at the
    // same address.
    lastSource_ = lastFrame_ ? buffer : nullptr;
    lastStamp_ = {stamp.producer, stamp.picture, stamp.madeWidth, stamp.madeHeight, {}};
  }
  if (!lastFrame_) return {};
  FramePtr frame = referTo(*lastFrame_, pts);
  if (!frame) {
    lastFrame_.reset();  // the next append converts afresh rather than counting as a repeat of a lost frame
    return {};
  }
  return {std::move(frame), repeat, std::move(changed)};
}

FramePtr I420Converter::again(std::int64_t pts) {
  if (!lastFrame_) return nullptr;
  return referTo(*lastFrame_, pts);
}

void I420Converter::forget() {
  lastFrame_.reset();
  lastSource_.reset();
  lastStamp_ = {};
}

FramePtr I420Converter::blankFrame() {
  if (!pool_) return nullptr;
  FramePtr frame(av_frame_alloc());
  if (!frame) return nullptr;
  // The frame owns the buffer, which goes back to the pool when the last reference to it is
  // dropped.
  frame->buf[0] = av_buffer_pool_get(pool_.get());
  if (!frame->buf[0]) return nullptr;
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = width_;
  frame->height = height_;
  // BT.601 limited range is what the conversion below produces.
  frame->color_range = AVCOL_RANGE_MPEG;
  frame->colorspace = AVCOL_SPC_SMPTE170M;

  std::uint8_t* base = frame->buf[0]->data;
  // An address 16 past a multiple of 64 moves up by 48; the outer remainder turns 64 into 0 for
  // one already aligned.
  base += (kAlign - reinterpret_cast<std::uintptr_t>(base) % kAlign) % kAlign;
  frame->data[0] = base;
  frame->data[1] = frame->data[0] + static_cast<std::size_t>(lumaStride_) * height_;
  frame->data[2] = frame->data[1] + static_cast<std::size_t>(chromaStride_) * ((height_ + 1) / 2);
  frame->linesize[0] = lumaStride_;
  frame->linesize[1] = chromaStride_;
  frame->linesize[2] = chromaStride_;
  return frame;
}

FramePtr I420Converter::convertAfresh(const platform::PixelBuffer& buffer) {
  FramePtr frame = blankFrame();
  if (!frame) return nullptr;
  convertArea(buffer, *frame, 0, 0, width_, height_);
  return frame;
}

FramePtr I420Converter::convertChanged(const platform::PixelBuffer& buffer, const MacroblockMap& changed) {
  FramePtr frame;
  // Writable means that ours is the only reference left.
  if (av_buffer_is_writable(lastFrame_->buf[0])) {
    // Nothing queued or encoding holds the last frame: it becomes the new one.
    frame = std::move(lastFrame_);
  } else {
    frame = blankFrame();
    if (!frame) return nullptr;
    const std::size_t planes = static_cast<std::size_t>(lumaStride_) * height_ +
                               2 * static_cast<std::size_t>(chromaStride_) * ((height_ + 1) / 2);
    // The planes lie end to end with the same strides in every frame, so one copy from the aligned
    // start takes all three.
    std::memcpy(frame->data[0], lastFrame_->data[0], planes);
  }
  // Rows of macroblocks with the same changed columns go in one call.
  for (int row = 0; row < changed.rows();) {
    const MacroblockMap::Span span = changed.span(row);
    int next = row + 1;
    while (next < changed.rows() && changed.span(next) == span) ++next;
    if (span.first != span.end) {
      // If rows 3 to 5 all have span 2 to 4, one call converts 32 × 48 pixels at (32, 48). The
      // clamps below matter at the edges: at height 1080 the last row would end at 1088.
      const int x = span.first * kMacroblock, y = row * kMacroblock;
      convertArea(buffer, *frame, x, y, std::min(span.end * kMacroblock, width_) - x,
                  std::min(next * kMacroblock, height_) - y);
    }
    row = next;
  }
  return frame;
}

void I420Converter::convertArea(const platform::PixelBuffer& buffer, AVFrame& frame, int x, int y, int width,
                                int height) const {
  // x and y are even (macroblock corners), so each chroma sample comes from the same four pixels as in a whole
  // conversion.
  const platform::PixelBuffer::ReadLock pixels(buffer);
  const std::ptrdiff_t stride = buffer.bytesPerRow();
  const auto at = [&](int plane, int px, int py) {
    return frame.data[plane] + static_cast<std::ptrdiff_t>(py) * frame.linesize[plane] + px;
  };
  // libyuv's "ARGB" is B, G, R, A in memory: our BGRA.
  libyuv::ARGBToI420(pixels.baseAddress() + y * stride + std::ptrdiff_t{x} * 4, static_cast<int>(stride), at(0, x, y),
                     lumaStride_, at(1, x / 2, y / 2), chromaStride_, at(2, x / 2, y / 2), chromaStride_, width,
                     height);
}

}  // namespace dovrin::writer
