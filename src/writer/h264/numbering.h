// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <optional>

namespace dovrin::writer {

// The numbers of the pictures of a stream in the order they are written,
// whoever coded them (x264, or a picture put together here): frame_num,
// idr_pic_id and the picture order count. It alone decides them; coders'
// own numbers are rewritten to these.
class PictureNumbering {
 public:
  // The idr_pic_id of key pictures of rows; x264's own use 0 and 1, so one of
  // each kind next to each other still tells them apart.
  static constexpr std::uint32_t kRowKeyIdrPicId = 2;

  explicit PictureNumbering(int log2MaxFrameNum);

  enum class Role {
    idr,           // an IDR picture
    reference,     // a picture later ones may refer to (nal_ref_idc > 0)
    nonReference,  // one none refers to
  };
  struct Numbers {
    std::uint32_t frameNum = 0;
    std::optional<std::uint32_t> idrPicId;  // an IDR picture's
    std::int64_t pictureOrder = 0;          // TopFieldOrderCnt of a frame (8.2.1.3)
    bool operator==(const Numbers&) const = default;
  };
  // The numbers of the next picture. `codedIdrPicId`: the idr_pic_id its coder
  // gave an IDR picture, kept where the rules allow.
  Numbers next(Role role, std::uint32_t codedIdrPicId = 0);

 private:
  const std::uint32_t maxFrameNum_;
  std::uint32_t nextFrameNum_ = 0;  // PrevRefFrameNum + 1 (7.4.3)
  std::uint32_t prevFrameNum_ = 0;
  std::int64_t prevFrameNumOffset_ = 0;
  std::optional<std::uint32_t> lastIdrPicId_;  // of the picture before, when it was an IDR picture
};

}  // namespace dovrin::writer
