#pragma once

#include <memory>
#include <string>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

namespace dovrin::platform::media {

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

// A file descriptor with one owner.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();
  // Closes now and says whether the kernel reported an error doing so (0 or an errno).
  int close();

 private:
  int fd_ = -1;
};

}  // namespace dovrin::platform::media
