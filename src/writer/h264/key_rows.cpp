// SPDX-License-Identifier: GPL-2.0-or-later
#include "writer/h264/key_rows.h"

#include <algorithm>
#include <cstring>

#include "writer/h264/numbering.h"
#include "writer/h264/x264_config.h"

namespace dovrin::writer {

// Builds key pictures from one cached slice per group of macroblock rows, so that only groups
// reported as changed are coded again. open() fixes the group height and opens the x264s;
// changed() and changedEverywhere() empty cached slices; appendKeyPicture() has codeGroup() refill
// the empty ones and joins them all in order. An empty entry in slices_ is the only mark that a
// group is stale, so a change must be reported before the next key picture, or the old slice is
// written again.
std::optional<KeyRows::GroupEncoder> KeyRows::openGroupEncoder(const platform::VideoSettings& settings,
                                                               const EncoderTuning& tuning, const SkipLayout& stream,
                                                               int rows) {
  x264_param_t p;
  if (configureRowEncoder(p, settings, tuning, rows)) return std::nullopt;
  auto opened = openRestatingEncoder(p, stream, "an x264 of key picture rows");
  if (!opened) return std::nullopt;
  return GroupEncoder{std::move(opened.value().encoder), opened.value().layout};
}

std::unique_ptr<KeyRows> KeyRows::open(const platform::VideoSettings& settings, const EncoderTuning& tuning,
                                       const SkipLayout& stream, std::optional<std::uint32_t> maxSlices) {
  const int rows = static_cast<int>((settings.height + kMacroblock - 1) / kMacroblock);
  if (rows <= 0 || (maxSlices && *maxSlices == 0)) return nullptr;
  // Rounded up so that the groups never outnumber `maxSlices`: 68 rows with at most 30 slices give
  // 3 rows a slice, and so 23 slices.
  const int perSlice = maxSlices ? std::max(1, static_cast<int>((rows + *maxSlices - 1) / *maxSlices)) : 1;
  auto whole = openGroupEncoder(settings, tuning, stream, perSlice);
  if (!whole) return nullptr;
  std::unique_ptr<KeyRows> keyRows(new KeyRows(settings, stream, perSlice));
  keyRows->whole_ = std::move(*whole);
  // 68 rows in threes leave 2 over, which need an x264 of their own height. codeGroup()
  // dereferences last_ only for a shorter group, and there is one only when this remainder is not
  // zero.
  if (const int rest = rows % perSlice; rest != 0) {
    keyRows->last_ = openGroupEncoder(settings, tuning, stream, rest);
    if (!keyRows->last_) return nullptr;
  }
  return keyRows;
}

KeyRows::KeyRows(const platform::VideoSettings& settings, const SkipLayout& stream, int rowsPerSlice)
    : width_(static_cast<int>(settings.width)),
      height_(static_cast<int>(settings.height)),
      rowsPerSlice_(rowsPerSlice),
      stream_(stream),
      slices_(static_cast<std::size_t>(((settings.height + kMacroblock - 1) / kMacroblock + rowsPerSlice - 1) /
                                       rowsPerSlice)) {}

KeyRows::~KeyRows() = default;

// One touched row empties its whole group: with 3 rows a slice, a change in row 4 drops group 1,
// rows 3 to 5.
void KeyRows::changed(const MacroblockMap& map) {
  for (int row = 0; row < map.rows() && row / rowsPerSlice_ < slices(); ++row) {
    const MacroblockMap::Span touched = map.span(row);
    if (touched.first != touched.end) slices_[static_cast<std::size_t>(row / rowsPerSlice_)].clear();
  }
}

void KeyRows::changedEverywhere() {
  for (auto& slice : slices_) slice.clear();
}

// `qp` reaches only the groups coded now; kept slices stay at the quantiser they were coded with.
// On an error `out` already holds the groups before the failing one.
std::optional<platform::Error> KeyRows::appendKeyPicture(const AVFrame& frame, int qp, std::vector<std::uint8_t>& out) {
  for (int group = 0; group < slices(); ++group) {
    auto& slice = slices_[static_cast<std::size_t>(group)];
    if (slice.empty())
      if (auto err = codeGroup(frame, group, qp)) return err;
    out.insert(out.end(), slice.begin(), slice.end());
  }
  return std::nullopt;
}

std::optional<platform::Error> KeyRows::codeGroup(const AVFrame& frame, int group, int qp) {
  const int pictureRows = (height_ + kMacroblock - 1) / kMacroblock;
  const int firstRow = group * rowsPerSlice_;
  const int rows = std::min(rowsPerSlice_, pictureRows - firstRow);
  GroupEncoder& coder = rows == rowsPerSlice_ ? whole_ : *last_;
  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  const bool whole = (firstRow + rows) * kMacroblock <= height_;
  if (!whole) padded_.clear();
  for (int plane = 0; plane < 3; ++plane) {
    const int lines = (plane == 0 ? kMacroblock : kMacroblock / 2) * rows;
    const int first = firstRow * (plane == 0 ? kMacroblock : kMacroblock / 2);
    if (whole) {
      in.img.plane[plane] = frame.data[plane] + static_cast<std::ptrdiff_t>(first) * frame.linesize[plane];
      in.img.i_stride[plane] = frame.linesize[plane];
      continue;
    }
    // Past the picture's edge its last line repeats, as the encoder pads it.
    const int last = planeExtent(height_, plane) - 1;
    const auto bytes = static_cast<std::size_t>(frame.linesize[plane]);
    const std::size_t at = padded_.size();
    padded_.resize(at + bytes * static_cast<std::size_t>(lines));
    for (int y = 0; y < lines; ++y)
      std::memcpy(padded_.data() + at + bytes * static_cast<std::size_t>(y),
                  frame.data[plane] + static_cast<std::ptrdiff_t>(std::min(first + y, last)) * frame.linesize[plane],
                  bytes);
    in.img.i_stride[plane] = frame.linesize[plane];
  }
  // The pointers are taken only once all three planes are in, since each resize above may move the
  // buffer.
  if (!whole) {
    const auto luma = static_cast<std::size_t>(frame.linesize[0]) * kMacroblock * static_cast<std::size_t>(rows);
    const auto chroma =
        static_cast<std::size_t>(frame.linesize[1]) * (kMacroblock / 2) * static_cast<std::size_t>(rows);
    in.img.plane[0] = padded_.data();
    in.img.plane[1] = padded_.data() + luma;
    in.img.plane[2] = padded_.data() + luma + chroma;
  }
  // Both x264s draw on one counter, so each sees timestamps that only rise.
  in.i_pts = pts_++;
  in.i_type = X264_TYPE_IDR;
  // x264 takes 0 here as no forced quantiser, hence the one added: `qp` 0 becomes 1 and 51 becomes
  // 52.
  in.i_qpplus1 = std::clamp(qp, 0, 51) + 1;

  x264_picture_t coded;
  x264_nal_t* nals = nullptr;
  int count = 0;
  const std::string where = "rows " + std::to_string(firstRow) + " to " + std::to_string(firstRow + rows - 1);
  // The slice is needed at once, so a picture x264 holds back, with a count of 0, fails as well.
  if (x264_encoder_encode(coder.encoder.get(), &nals, &count, &in, &coded) < 0 || count <= 0)
    return platform::Error{"the H.264 encoder cannot code " + where + " of a key picture"};
  auto& slice = slices_[static_cast<std::size_t>(group)];
  // 1920 pixels make 120 columns, so a group from row 3 starts at macroblock 360.
  const auto firstMb = static_cast<std::uint32_t>(firstRow * ((width_ + kMacroblock - 1) / kMacroblock));
  for (int i = 0; i < count; ++i) {
    if (nals[i].i_type != NAL_SLICE_IDR) continue;
    const std::size_t startCode = nals[i].b_long_startcode ? 4 : 3;
    const std::span<const std::uint8_t> nal(nals[i].p_payload + startCode,
                                            static_cast<std::size_t>(nals[i].i_payload) - startCode);
    // The group is as wide as the picture: its macroblock addresses move by whole rows.
    const auto within = sliceFirstMacroblock(nal, coder.layout);
    if (!within ||
        !moveKeySlice(nal, coder.layout, stream_, firstMb + *within, PictureNumbering::kRowKeyIdrPicId, slice)) {
      // Slices already moved are dropped too, or a partly filled entry would pass for a finished
      // group next time.
      slice.clear();
      return platform::Error{"the H.264 encoder coded " + where + " in a form the stream cannot carry"};
    }
  }
  if (slice.empty()) return platform::Error{"the H.264 encoder coded no slice for " + where};
  return std::nullopt;
}

}  // namespace dovrin::writer
