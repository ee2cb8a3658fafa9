// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <memory>
#include <string>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

namespace dovrin::writer {

// Owners of the FFmpeg handles; each deleter is the library's own free call.
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct BufferPoolDeleter {
  // Buffers still out keep the pool's memory until they come back.
  void operator()(AVBufferPool* p) const { av_buffer_pool_uninit(&p); }
};

using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using BufferPoolPtr = std::unique_ptr<AVBufferPool, BufferPoolDeleter>;

// The text of an FFmpeg error code.
std::string avErrorText(int code);

}  // namespace dovrin::writer
