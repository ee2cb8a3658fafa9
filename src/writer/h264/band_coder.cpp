// SPDX-License-Identifier: GPL-2.0-or-later
#include "writer/h264/band_coder.h"

#include <algorithm>
#include <cstdlib>

#include "writer/h264/slice_motion.h"
#include "writer/h264/x264_config.h"

namespace dovrin::writer {
namespace {

// The most a vector may reach up or down, in pixels (x264's least), so that
// macroblocks a margin away from the band's edges cannot reach past them.
constexpr int kMotionRange = 32;
// Rows whose vectors can reach past an edge of the band: a vector's length
// plus the six-tap filter's three rows, rounded up to whole rows.
constexpr int kReachRows = (kMotionRange + 3 + kMacroblock - 1) / kMacroblock;
static_assert(kReachRows <= BandCoder::kMargin, "changed rows must lie beyond the reach of the band's edges");

// The slice NAL units of x264's output, without their start codes.
std::vector<std::span<const std::uint8_t>> slicesOf(const x264_nal_t* nals, int count) {
  std::vector<std::span<const std::uint8_t>> slices;
  for (int i = 0; i < count; ++i) {
    if (nals[i].i_type != NAL_SLICE && nals[i].i_type != NAL_SLICE_IDR) continue;
    const std::size_t startCode = nals[i].b_long_startcode ? 4 : 3;
    slices.emplace_back(nals[i].p_payload + startCode, static_cast<std::size_t>(nals[i].i_payload) - startCode);
  }
  return slices;
}

// The quantiser offset of the margins in predicted pictures: x264 then skips
// them (it re-analyses an unchanged macroblock only where the quantiser drops
// below the one it was coded at), so their coefficients never set the loop
// filter going over the band's edges.
constexpr float kMarginQpOffset = 51;

// Whether the loop filter leaves the edge left of `m` as it is: it does when
// both sides are predicted alike with no coefficients at the edge, and the
// macroblock on the other side is skipped (no vector, no coefficients).
bool leftEdgeUnfiltered(const MacroblockMotion& m) {
  constexpr std::uint16_t kLeftColumn = 0x1111;
  return m.inter && std::abs(m.x) < 4 && std::abs(m.y) < 4 && (m.codedBlocks & kLeftColumn) == 0;
}

}  // namespace

std::optional<MacroblockArea> BandCoder::areaFor(const MacroblockArea& changes, int columns, int rows,
                                                 std::optional<std::uint32_t> maxSlices) {
  if (changes.firstRow < 0 || changes.firstRow >= changes.endRow || changes.endRow > rows || changes.firstColumn < 0 ||
      changes.firstColumn >= changes.endColumn || changes.endColumn > columns)
    return std::nullopt;
  MacroblockArea area{std::max(changes.firstRow - kMargin, 0), std::min(changes.endRow + kMargin, rows),
                      std::max(changes.firstColumn - kMargin, 0), std::min(changes.endColumn + kMargin, columns)};
  if (!maxSlices || slicesIn(area, columns, rows) <= *maxSlices) return area;
  area.firstColumn = 0;
  area.endColumn = columns;
  if (slicesIn(area, columns, rows) <= *maxSlices) return area;
  return std::nullopt;
}

std::uint32_t BandCoder::slicesIn(const MacroblockArea& area, int columns, int rows) {
  const auto bandRows = static_cast<std::uint32_t>(area.endRow - area.firstRow);
  const bool skipsBefore = area.firstRow > 0 || area.firstColumn > 0;
  const bool skipsAfter = area.endRow < rows || area.endColumn < columns;
  const std::uint32_t around = (skipsBefore ? 1 : 0) + (skipsAfter ? 1 : 0);
  if (area.firstColumn == 0 && area.endColumn == columns)  // x264's slices of kReachRows rows
    return (bandRows + kReachRows - 1) / kReachRows + around;
  return bandRows + (bandRows - 1) + around;  // a slice for each row, and the skipped ones between
}

std::unique_ptr<BandCoder> BandCoder::open(const platform::VideoSettings& settings, const EncoderTuning& tuning,
                                           const SkipLayout& stream, const MacroblockArea& changes,
                                           const MacroblockArea& area) {
  const int columns = static_cast<int>((settings.width + kMacroblock - 1) / kMacroblock);
  const int rows = static_cast<int>((settings.height + kMacroblock - 1) / kMacroblock);
  // The changes lie inside the area with its margins, which lies inside the picture.
  if (changes.firstRow >= changes.endRow || changes.firstColumn >= changes.endColumn || area.firstRow < 0 ||
      area.endRow > rows || area.firstColumn < 0 || area.endColumn > columns ||
      changes.firstRow < area.firstRow + (area.firstRow > 0 ? kMargin : 0) ||
      changes.endRow > area.endRow - (area.endRow < rows ? kMargin : 0) ||
      changes.firstColumn < area.firstColumn + (area.firstColumn > 0 ? kMargin : 0) ||
      changes.endColumn > area.endColumn - (area.endColumn < columns ? kMargin : 0))
    return nullptr;
  const platform::PixelRect pixels = pixelsOf(area, settings.width, settings.height);
  const auto width = static_cast<int>(pixels.width), height = static_cast<int>(pixels.height);
  const int bandColumns = area.endColumn - area.firstColumn;

  // A slice for each row of a narrow band; else slices of the rows that can
  // reach past an edge, so that only those are read back.
  x264_param_t p;
  if (configureBandEncoder(p, settings, tuning, width, height, kMotionRange,
                           bandColumns == columns ? kReachRows * bandColumns : bandColumns))
    return nullptr;
  auto opened = openRestatingEncoder(p, stream, "a band's x264");
  // Its slices switch the loop filter off at the band's edges.
  if (!opened || !stream.deblockingControl) return nullptr;
  // Changes may come up to the margins of the band as it was first drawn
  // around them: a band of whole rows codes the rest of its rows as margins.
  const auto inner = [](int changesFirst, int changesEnd, int extent) {
    return std::pair{changesFirst <= kMargin ? 0 : changesFirst, changesEnd + kMargin >= extent ? extent : changesEnd};
  };
  const auto [firstRow, endRow] = inner(changes.firstRow, changes.endRow, rows);
  const auto [firstColumn, endColumn] = inner(changes.firstColumn, changes.endColumn, columns);
  std::unique_ptr<BandCoder> coder(new BandCoder(columns, rows, area, {firstRow, endRow, firstColumn, endColumn}, width,
                                                 height, stream, opened.value().layout));
  coder->encoder_ = std::move(opened.value().encoder);
  coder->marginOffsets_.assign(static_cast<std::size_t>(bandColumns * (area.endRow - area.firstRow)), kMarginQpOffset);
  for (int row = changes.firstRow; row < changes.endRow; ++row)
    std::fill_n(
        coder->marginOffsets_.begin() + (row - area.firstRow) * bandColumns + changes.firstColumn - area.firstColumn,
        changes.endColumn - changes.firstColumn, 0.0f);
  return coder;
}

BandCoder::BandCoder(int pictureColumns, int pictureRows, const MacroblockArea& area, const MacroblockArea& inner,
                     int width, int height, const SkipLayout& stream, const SkipLayout& band)
    : pictureColumns_(pictureColumns),
      pictureRows_(pictureRows),
      area_(area),
      inner_(inner),
      width_(width),
      height_(height),
      stream_(stream),
      band_(band) {}

BandCoder::~BandCoder() = default;

bool BandCoder::holds(const MacroblockMap& changed) const {
  if (changed.columns() != pictureColumns_ || changed.rows() != pictureRows_) return false;
  for (int row = 0; row < changed.rows(); ++row) {
    const auto span = changed.span(row);
    if (span.first == span.end) continue;
    if (row < inner_.firstRow || row >= inner_.endRow || span.first < inner_.firstColumn || span.end > inner_.endColumn)
      return false;
  }
  return true;
}

bool BandCoder::setLoopFilter(bool on) {
  x264_param_t p;
  x264_encoder_parameters(encoder_.get(), &p);
  p.b_deblocking_filter = on ? 1 : 0;
  return x264_encoder_reconfig(encoder_.get(), &p) == 0;
}

const x264_nal_t* BandCoder::encode(const AVFrame& frame, const std::uint8_t* hints, bool intra, int& count) {
  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  for (int i = 0; i < 3; ++i) {
    const int scale = i == 0 ? kMacroblock : kMacroblock / 2;
    in.img.plane[i] = frame.data[i] + static_cast<std::ptrdiff_t>(area_.firstRow * scale) * frame.linesize[i] +
                      area_.firstColumn * scale;
    in.img.i_stride[i] = frame.linesize[i];
  }
  in.i_pts = pts_++;
  in.i_type = intra ? X264_TYPE_IDR : X264_TYPE_AUTO;
  in.prop.mb_info = const_cast<std::uint8_t*>(hints);
  if (hints) in.prop.quant_offsets = marginOffsets_.data();  // the margins are known to be still
  x264_nal_t* nals = nullptr;
  count = 0;
  if (x264_encoder_encode(encoder_.get(), &nals, &count, &in, &decoded_) <= 0) return nullptr;
  return nals;
}

std::optional<CodedSlices> BandCoder::code(const AVFrame& frame, const MacroblockMap* changed) {
  const std::uint8_t* hints = nullptr;
  if (changed && !intraDue_) {  // the band's part of the whole picture's hints
    changed->writeHints(pictureHints_, X264_MBINFO_CONSTANT);
    hints_.clear();
    for (int row = area_.firstRow; row < area_.endRow; ++row) {
      const auto at = pictureHints_.begin() + row * pictureColumns_ + area_.firstColumn;
      hints_.insert(hints_.end(), at, at + columns());
    }
    hints = hints_.data();
  }
  // Intra macroblocks always set the loop filter going over their edges.
  const bool intra = intraDue_;
  const bool filtered = !(intra && area_.firstColumn > 0);
  if (!filtered && !setLoopFilter(false)) return std::nullopt;
  int count = 0;
  const x264_nal_t* nals = encode(frame, hints, intra, count);
  if (!filtered && !setLoopFilter(true)) return std::nullopt;
  if (!nals) return std::nullopt;
  intraDue_ = false;

  const auto slices = slicesOf(nals, count);
  std::vector<std::uint32_t> firsts;
  for (const auto nal : slices) {
    const auto first = sliceFirstMacroblock(nal, band_);
    if (!first || (!firsts.empty() && *first <= firsts.back())) return std::nullopt;
    firsts.push_back(*first);
  }
  if (slices.empty()) return std::nullopt;
  const auto bandColumns = static_cast<std::uint32_t>(columns());
  const auto macroblocks = bandColumns * static_cast<std::uint32_t>(area_.endRow - area_.firstRow);
  CodedSlices out;
  for (std::size_t i = 0; i < slices.size(); ++i) {
    const std::uint32_t first = firsts[i], end = i + 1 < slices.size() ? firsts[i + 1] : macroblocks;
    if (end > macroblocks || (narrow() && (first % bandColumns != 0 || end - first != bandColumns)))
      return std::nullopt;
    if (!fits(slices[i], i, first, end, filtered)) return std::nullopt;
    const auto row = static_cast<std::uint32_t>(area_.firstRow) + first / bandColumns;
    const auto firstMb = row * static_cast<std::uint32_t>(pictureColumns_) +
                         static_cast<std::uint32_t>(area_.firstColumn) + first % bandColumns;
    // The first slice has the band's top and left edges, which x264 did not filter.
    const auto deblocking = i == 0 && filtered ? std::optional{kDeblockInsideSlice} : std::nullopt;
    if (!moveInterSlice(slices[i], band_, stream_, firstMb, out.annexB, deblocking)) return std::nullopt;
    out.slices.push_back({out.annexB.size(), firstMb, end - first});
  }
  return out;
}

bool BandCoder::fits(std::span<const std::uint8_t> slice, std::size_t index, std::uint32_t first, std::uint32_t end,
                     bool filtered) const {
  const auto bandColumns = static_cast<std::uint32_t>(columns());
  const auto rows = static_cast<std::uint32_t>(area_.endRow - area_.firstRow);
  const bool top = area_.firstRow > 0, bottom = area_.endRow < pictureRows_;
  const bool left = area_.firstColumn > 0, right = area_.endColumn < pictureColumns_;
  const bool nearTop = top && first / bandColumns < kReachRows;
  const bool nearBottom = bottom && (end - 1) / bandColumns + kReachRows >= rows;
  // x264 filtered the edge between this slice and the one above; the decoder also filters its left edge.
  const bool leftEdgeFiltered = left && index > 0 && filtered;
  if (!nearTop && !nearBottom && !narrow() && !leftEdgeFiltered) return true;
  const auto motion = readSliceMotion(slice, band_, columns());
  if (!motion) return false;
  if (leftEdgeFiltered && !leftEdgeUnfiltered((*motion)[first])) return false;
  // At the picture's own edges x264 and a decoder pad alike.
  if (const auto read = rowsRead(*motion, columns()))
    if ((top && read->first < 0) || (bottom && read->last >= height_)) return false;
  if (const auto read = columnsRead(*motion, columns()))
    if ((left && read->first < 0) || (right && read->last >= width_)) return false;
  return true;
}

}  // namespace dovrin::writer
