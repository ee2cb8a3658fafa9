// SPDX-License-Identifier: GPL-2.0-or-later
#include "writer/h264/numbering.h"

namespace dovrin::writer {
namespace {

// idr_pic_id is ue(v) in 0..65535 (7.4.3).
constexpr std::uint32_t kIdrPicIds = 65536;

}  // namespace

PictureNumbering::PictureNumbering(int log2MaxFrameNum) : maxFrameNum_(std::uint32_t{1} << log2MaxFrameNum) {}

PictureNumbering::Numbers PictureNumbering::next(Role role, std::uint32_t codedIdrPicId) {
  Numbers n;
  // 7.4.3 frame_num: 0 in an IDR picture; else, with gaps not allowed, one
  // past the last reference picture's, modulo MaxFrameNum. Only a reference
  // picture moves it on: a picture none refers to shares it with the next.
  if (role == Role::idr) nextFrameNum_ = 0;
  n.frameNum = nextFrameNum_;
  if (role != Role::nonReference) nextFrameNum_ = (nextFrameNum_ + 1) % maxFrameNum_;
  // 7.4.3 idr_pic_id: two IDR pictures next to each other in decoding order
  // differ in it; otherwise the coder's stands.
  if (role == Role::idr) {
    std::uint32_t id = codedIdrPicId % kIdrPicIds;
    if (lastIdrPicId_ && *lastIdrPicId_ == id) id = (id + 1) % kIdrPicIds;
    n.idrPicId = id;
  }
  lastIdrPicId_ = n.idrPicId;
  // 8.2.1.3, picture order count type 2: FrameNumOffset grows by MaxFrameNum
  // each time frame_num wraps, so the order follows the decoding order
  // across wraps; a picture none refers to comes one before the next.
  std::int64_t frameNumOffset = 0;
  if (role != Role::idr)
    frameNumOffset = prevFrameNumOffset_ + (prevFrameNum_ > n.frameNum ? std::int64_t{maxFrameNum_} : 0);
  if (role != Role::idr) n.pictureOrder = 2 * (frameNumOffset + n.frameNum) - (role == Role::nonReference ? 1 : 0);
  prevFrameNumOffset_ = frameNumOffset;
  prevFrameNum_ = n.frameNum;
  return n;
}

}  // namespace dovrin::writer
