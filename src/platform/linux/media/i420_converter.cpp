#include "platform/linux/media/i420_converter.h"

#include <libyuv/convert.h>

namespace dovrin::platform::media {
namespace {

constexpr int kAlign = 64;

int alignUp(int v) {
  return (v + kAlign - 1) / kAlign * kAlign;
}

}  // namespace

I420Converter::I420Converter(int width, int height)
    : width_(width), height_(height), lumaStride_(alignUp(width)), chromaStride_(alignUp((width + 1) / 2)) {
  const std::size_t bytes = static_cast<std::size_t>(lumaStride_) * height_ +
                            2 * static_cast<std::size_t>(chromaStride_) * ((height_ + 1) / 2) + kAlign;
  pool_.reset(av_buffer_pool_init(bytes, av_buffer_alloc));
}

I420Converter::Converted I420Converter::convert(const PixelBufferRef& buffer, std::int64_t pts) {
  const bool repeat = lastFrame_ && buffer == lastSource_.lock();
  if (!repeat) {
    lastFrame_ = convertAfresh(*buffer);
    lastSource_ = lastFrame_ ? buffer : nullptr;
  }
  if (!lastFrame_) return {};
  FramePtr frame(av_frame_alloc());
  if (!frame || av_frame_ref(frame.get(), lastFrame_.get()) < 0) {
    lastFrame_.reset();  // the next append converts afresh rather than counting as a repeat of a lost frame
    return {};
  }
  frame->pts = pts;
  return {std::move(frame), repeat};
}

FramePtr I420Converter::again(std::int64_t pts) {
  if (!lastFrame_) return nullptr;
  FramePtr frame(av_frame_alloc());
  if (!frame || av_frame_ref(frame.get(), lastFrame_.get()) < 0) return nullptr;
  frame->pts = pts;
  return frame;
}

FramePtr I420Converter::convertAfresh(const PixelBuffer& buffer) {
  if (!pool_) return nullptr;
  FramePtr frame(av_frame_alloc());
  if (!frame) return nullptr;
  frame->buf[0] = av_buffer_pool_get(pool_.get());
  if (!frame->buf[0]) return nullptr;
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = width_;
  frame->height = height_;
  // BT.601 limited range is what the conversion below produces.
  frame->color_range = AVCOL_RANGE_MPEG;
  frame->colorspace = AVCOL_SPC_SMPTE170M;

  std::uint8_t* base = frame->buf[0]->data;
  base += (kAlign - reinterpret_cast<std::uintptr_t>(base) % kAlign) % kAlign;
  frame->data[0] = base;
  frame->data[1] = frame->data[0] + static_cast<std::size_t>(lumaStride_) * height_;
  frame->data[2] = frame->data[1] + static_cast<std::size_t>(chromaStride_) * ((height_ + 1) / 2);
  frame->linesize[0] = lumaStride_;
  frame->linesize[1] = chromaStride_;
  frame->linesize[2] = chromaStride_;

  const PixelBuffer::ReadLock pixels(buffer);
  // libyuv's "ARGB" is B, G, R, A in memory: our BGRA.
  libyuv::ARGBToI420(pixels.baseAddress(), static_cast<int>(buffer.bytesPerRow()), frame->data[0], lumaStride_,
                     frame->data[1], chromaStride_, frame->data[2], chromaStride_, width_, height_);
  return frame;
}

}  // namespace dovrin::platform::media
