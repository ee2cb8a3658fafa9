// SPDX-License-Identifier: GPL-2.0-or-later
#include "writer/h264/syntax.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace dovrin::writer::h264 {
namespace {

// Adds emulation prevention bytes (7.4.1) to an RBSP as it is written out a byte at a time.
class Escaper {
 public:
  // The run of zeros starts at none whatever `out` already ends with, so bytes appended through a
  // new Escaper are escaped without regard to the ones before them. `out` is held by reference and
  // must outlive this object.
  explicit Escaper(std::vector<std::uint8_t>& out) : out_(out) {}
  void put(std::uint8_t b) {
    // A byte of 0 to 3 after two zeros would look like a start code or an escape, so a 03 goes in
    // between: 00 00 01 becomes 00 00 03 01. The inserted byte breaks the run, so four zeros come
    // out as 00 00 03 00 00, with two zeros pending again.
    if (zeros_ >= 2 && b <= 3) {
      out_.push_back(kEmulationPrevention);
      zeros_ = 0;
    }
    out_.push_back(b);
    zeros_ = b == 0 ? zeros_ + 1 : 0;
  }
  // A NAL unit's last byte is not zero (7.4.1).
  void finish() {
    // One pending zero is enough here, unlike in put(): a trailing zero would be taken for part of
    // the next start code.
    if (zeros_ > 0) out_.push_back(kEmulationPrevention);
  }
  // Public because unescape() and unescapeNoting() look for the same byte.
  static constexpr std::uint8_t kEmulationPrevention = 3;

 private:
  std::vector<std::uint8_t>& out_;
  // Zero bytes written in a row since the last other byte, inserted ones included.
  int zeros_ = 0;
};

// The profiles whose SPS carries chroma_format_idc and bit depths (7.3.2.1.1).
bool hasChromaFields(std::uint32_t profileIdc) {
  // parseSps and writeSps both ask this, so they agree on whether the fields are there. A profile
  // wrongly left out would have its chroma fields read as the ones that follow them.
  for (const std::uint32_t p : {100u, 110u, 122u, 244u, 44u, 83u, 86u, 118u, 128u, 138u, 139u, 134u, 135u})
    if (profileIdc == p) return true;
  return false;
}

// A bound of our own on the entries of a list that ends with a code: loops
// over damaged data end, and no encoder writes this many.
constexpr std::size_t kMostListEntries = 64;
// Unescaped bytes that hold any slice header an encoder writes in practice;
// a longer one is read again from the whole unit.
constexpr std::size_t kSliceHeaderPrefix = 64;

// Both bounds are allowed values. All are 64 bits wide, so unsigned fields and negative limits
// compare without wrapping. A cabac_init_idc of 3 gives "cabac_init_idc 3 outside 0..2 (7.4.3)";
// none means the value is in range.
std::optional<std::string> outside(const char* field, std::int64_t v, std::int64_t low, std::int64_t high,
                                   const char* clause) {
  if (v >= low && v <= high) return std::nullopt;
  return std::string(field) + " " + std::to_string(v) + " outside " + std::to_string(low) + ".." +
         std::to_string(high) + " (" + clause + ")";
}

// The first of several checks that fails.
template <class... Checks>
std::optional<std::string> firstOf(Checks... checks) {
  // The fold keeps the first message in argument order. The checks are arguments, so all of them
  // are computed before any is looked at: none may count on an earlier one having passed.
  std::optional<std::string> found;
  ((found = found ? found : checks), ...);
  return found;
}

}  // namespace

std::optional<NalHeader> nalHeaderOf(std::span<const std::uint8_t> nal) {
  if (nal.empty()) return std::nullopt;
  return NalHeader::of(nal[0]);
}

// Searching for the 01 byte first keeps this at memchr's speed: it is rare in
// slice data, and never follows two zeros there.
std::size_t nextStartCode(std::span<const std::uint8_t> s, std::size_t from) {
  // `i` is where the 01 of a start code could be, its third byte, hence the start at from + 2. In
  // 00 00 00 01 65, searched from 0, the 01 is found at 3 and the result is 1: the extra zero of a
  // four-byte start code stays in front of it. With fewer than three bytes left the loop does not
  // run and the size is returned.
  for (std::size_t i = from + 2; i < s.size();) {
    const auto* one = static_cast<const std::uint8_t*>(std::memchr(s.data() + i, 1, s.size() - i));
    if (!one) break;
    i = static_cast<std::size_t>(one - s.data());
    if (s[i - 1] == 0 && s[i - 2] == 0) return i - 2;
    ++i;
  }
  return s.size();
}

std::vector<std::span<const std::uint8_t>> splitNalUnits(std::span<const std::uint8_t> annexB) {
  std::vector<std::span<const std::uint8_t>> nals;
  // The spans own no bytes: the list is usable only as long as the buffer they view.
  forEachNalUnit(annexB, [&](std::span<const std::uint8_t> nal) { nals.push_back(nal); });
  return nals;
}

std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> ebsp) {
  std::vector<std::uint8_t> rbsp;
  rbsp.reserve(ebsp.size());
  int zeros = 0;
  for (const std::uint8_t b : ebsp) {
    // The count starts again after a dropped byte, as it does in Escaper: 00 00 03 00 00 03 01
    // gives 00 00 00 00 01. A 03 with fewer than two zeros before it is data and stays.
    if (zeros >= 2 && b == Escaper::kEmulationPrevention) {
      zeros = 0;
      continue;
    }
    rbsp.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return rbsp;
}

// Adds to what `out` holds, without a start code or NAL unit header; appendNalUnit and
// appendRestatedSlice write those first, as they are not escaped.
void appendEscaped(std::span<const std::uint8_t> rbsp, std::vector<std::uint8_t>& out) {
  Escaper esc(out);
  for (const std::uint8_t b : rbsp) esc.put(b);
  if (!rbsp.empty()) esc.finish();
}

std::optional<std::size_t> rbspStopBit(std::span<const std::uint8_t> rbsp) {
  std::size_t last = rbsp.size();
  while (last > 0 && rbsp[last - 1] == 0) --last;
  // Nothing but zeros, or nothing at all: there is no stop bit to find.
  if (last == 0) return std::nullopt;
  // The stop bit is the lowest one set in the last non-zero byte, and bits count from the top of
  // byte 0. If that byte is 0x68 at index 4, `last` is 5 and three zeros follow the bit, so the
  // result is 40 - 1 - 3 = 36.
  return last * 8 - 1 - static_cast<std::size_t>(std::countr_zero(rbsp[last - 1]));
}

// --- BitReader, BitWriter (7.2, 9.1) ---

void BitWriter::bit(std::uint32_t b) {
  // `fill_` counts the bits used in the last byte, and 0 means the next bit needs a new one. `b`
  // must be 0 or 1: a larger value would spill into bits already written.
  if (fill_ == 0) bytes_.push_back(0);
  bytes_.back() |= static_cast<std::uint8_t>(b << (7 - fill_));
  fill_ = (fill_ + 1) % 8;
}

void BitWriter::byte(std::uint8_t b) {
  if (fill_ == 0) {
    bytes_.push_back(b);
    return;
  }
  // Off a byte boundary the value is split over two bytes, and `fill_` stays as it is because
  // eight bits were added. With `fill_` 3, 0xB5 puts 0x16 into the last byte and 0xA0 into a new
  // one.
  bytes_.back() |= static_cast<std::uint8_t>(b >> fill_);
  bytes_.push_back(static_cast<std::uint8_t>(b << (8 - fill_)));
}

void BitWriter::ue(std::uint32_t v) {
  // Exp-Golomb: as many zeros as `code` has bits after its first, then `code` itself. For v = 4
  // the code is 101 and the length 2, which writes 00101. In 64 bits, v + 1 does not wrap for the
  // largest v.
  const std::uint64_t code = std::uint64_t{v} + 1;
  const int length = 63 - std::countl_zero(code);
  bits(0, length);
  for (int i = length; i >= 0; --i) bit(static_cast<std::uint32_t>(code >> i & 1));
}

void BitWriter::se(std::int32_t v) {
  // Positive values take the odd codes and the others the even ones: 0, 1, -1, 2 become 0, 1, 2,
  // 3. Doubling in 64 bits keeps large values from overflowing.
  ue(v > 0 ? static_cast<std::uint32_t>(2 * static_cast<std::int64_t>(v) - 1)
           : static_cast<std::uint32_t>(-2 * static_cast<std::int64_t>(v)));
}

void BitWriter::copyBits(std::span<const std::uint8_t> from, std::size_t first, std::size_t end) {
  // Copies bits `first` up to but not including `end`; nothing when `first` is not below `end`.
  // Single bits bring the source to a byte boundary, while byte() copes with any position in the
  // destination. For 13 to 35 that is bits 13 to 15, bytes 2 and 3, then bits 32 to 34.
  std::size_t at = first;
  for (; at < end && at % 8 != 0; ++at) bit(from[at / 8] >> (7 - at % 8) & 1);
  // Whole bytes a byte at a time: a slice's data is most of it.
  for (; at + 8 <= end; at += 8) byte(from[at / 8]);
  for (; at < end; ++at) bit(from[at / 8] >> (7 - at % 8) & 1);
}

void BitWriter::alignedBytes(std::span<const std::uint8_t> bytes) {
  while (fill_ != 0) bit(0);
  // Only zero bits fill up the last byte; no stop bit is written, unlike in finish().
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> BitWriter::finish() {
  // rbsp_trailing_bits: a one, then zeros up to the byte boundary. Where the data already ends on
  // a boundary this adds a whole byte, 0x80.
  bit(1);
  while (fill_ != 0) bit(0);
  // The buffer is moved out, so the writer's contents are gone after this call.
  return std::move(bytes_);
}

// --- Sequence parameter set (7.3.2.1.1, 7.4.2.1.1) ---

std::optional<std::string> violation(const Sps& s) {
  // The cropping offsets count chroma samples, not luma ones: with 4:2:0 one step is two luma
  // columns and two luma rows, with 4:2:2 two columns and one row. Rows double again when the
  // stream may hold fields.
  const std::int64_t cropUnitX = s.chromaFormatIdc == 1 || s.chromaFormatIdc == 2 ? 2 : 1;
  const std::int64_t cropUnitY = (s.chromaFormatIdc == 1 ? 2 : 1) * (s.frameMbsOnly ? 1 : 2);
  // Both parseSps and writeSps go by this. Cropping must leave at least one row and column: at
  // 4:2:0, frames only and 68 macroblocks high, a bottom offset of 4 crops 8 rows of 1088, within
  // the limit of 1087.
  return firstOf(
      outside("seq_parameter_set_id", s.seqParameterSetId, 0, 31, "7.4.2.1.1"),
      outside("chroma_format_idc", s.chromaFormatIdc, 0, 3, "7.4.2.1.1"),
      outside("bit_depth_luma_minus8", s.bitDepthLumaMinus8, 0, 6, "7.4.2.1.1"),
      outside("bit_depth_chroma_minus8", s.bitDepthChromaMinus8, 0, 6, "7.4.2.1.1"),
      outside("log2_max_frame_num_minus4", s.log2MaxFrameNumMinus4, 0, 12, "7.4.2.1.1"),
      outside("pic_order_cnt_type", s.picOrderCntType, 0, 2, "7.4.2.1.1"),
      outside("log2_max_pic_order_cnt_lsb_minus4", s.log2MaxPicOrderCntLsbMinus4, 0, 12, "7.4.2.1.1"),
      outside("num_ref_frames_in_pic_order_cnt_cycle", static_cast<std::int64_t>(s.offsetForRefFrame.size()), 0, 255,
              "7.4.2.1.1"),
      // MaxDpbFrames is at most 16 at every level (A.3.1 h).
      outside("max_num_ref_frames", s.maxNumRefFrames, 0, 16, "7.4.2.1.1, A.3.1 h"),
      // Frame sizes past 65536 macroblocks a side are beyond every level (Table A-1).
      outside("pic_width_in_mbs_minus1", s.picWidthInMbsMinus1, 0, 65535, "Table A-1"),
      outside("pic_height_in_map_units_minus1", s.picHeightInMapUnitsMinus1, 0, 65535, "Table A-1"),
      outside("frame cropping across", cropUnitX * (std::int64_t{s.frameCropLeftOffset} + s.frameCropRightOffset), 0,
              16 * std::int64_t{s.widthInMbs()} - 1, "7.4.2.1.1"),
      outside("frame cropping down", cropUnitY * (std::int64_t{s.frameCropTopOffset} + s.frameCropBottomOffset), 0,
              16 * std::int64_t{s.frameHeightInMbs()} - 1, "7.4.2.1.1"));
}

// Fields are read in bitstream order, each one's place depending on those before it. Failures
// collect in the reader and are looked at near the end, so on none the reason is in `r`.
std::optional<Sps> parseSps(BitReader& r) {
  Sps s;
  s.profileIdc = r.bits(8);
  s.constraintSet0 = r.flag();
  s.constraintSet1 = r.flag();
  s.constraintSet2 = r.flag();
  s.constraintSet3 = r.flag();
  s.constraintSet4 = r.flag();
  s.constraintSet5 = r.flag();
  // writeSps writes these two bits as zeros, so other values could not be given back.
  if (r.bits(2) != 0) r.fail("reserved_zero_2bits not zero (7.4.2.1.1)");
  s.levelIdc = r.bits(8);
  s.seqParameterSetId = r.ue();
  // For other profiles these fields keep the defaults of Sps.
  if (hasChromaFields(s.profileIdc)) {
    s.chromaFormatIdc = r.ue();
    if (s.chromaFormatIdc == 3) s.separateColourPlane = r.flag();
    s.bitDepthLumaMinus8 = r.ue();
    s.bitDepthChromaMinus8 = r.ue();
    s.qpprimeYZeroTransformBypass = r.flag();
    // The lists that would follow are not parsed, so every later field would be read from the
    // wrong place.
    if (r.flag()) r.fail("seq_scaling_matrix_present_flag: scaling matrices are not read");
  }
  s.log2MaxFrameNumMinus4 = r.ue();
  s.picOrderCntType = r.ue();
  if (s.picOrderCntType == 0) {
    s.log2MaxPicOrderCntLsbMinus4 = r.ue();
  } else if (s.picOrderCntType == 1) {
    s.deltaPicOrderAlwaysZero = r.flag();
    s.offsetForNonRefPic = r.se();
    s.offsetForTopToBottomField = r.se();
    const std::uint32_t cycle = r.ue();
    if (cycle > 255) r.fail("num_ref_frames_in_pic_order_cnt_cycle " + std::to_string(cycle) + " past 255 (7.4.2.1.1)");
    // r.ok() ends the loop as soon as the reader fails, be it from the count refused above or from
    // data that runs out.
    for (std::uint32_t i = 0; i < cycle && r.ok(); ++i) s.offsetForRefFrame.push_back(r.se());
  }
  s.maxNumRefFrames = r.ue();
  s.gapsInFrameNumValueAllowed = r.flag();
  s.picWidthInMbsMinus1 = r.ue();
  s.picHeightInMapUnitsMinus1 = r.ue();
  s.frameMbsOnly = r.flag();
  if (!s.frameMbsOnly) s.mbAdaptiveFrameField = r.flag();
  s.direct8x8Inference = r.flag();
  s.frameCropping = r.flag();
  if (s.frameCropping) {
    s.frameCropLeftOffset = r.ue();
    s.frameCropRightOffset = r.ue();
    s.frameCropTopOffset = r.ue();
    s.frameCropBottomOffset = r.ue();
  }
  s.vuiParametersPresent = r.flag();
  if (s.vuiParametersPresent) {
    // The VUI is not interpreted: every bit from here to the stop bit is kept as it is, for
    // writeSps to repeat. The stop bit is the only thing that tells where it ends.
    const auto stop = rbspStopBit(r.bytes());
    if (!stop || *stop < r.position()) {
      r.fail("no rbsp_trailing_bits after vui_parameters (7.3.2.11)");
    } else {
      BitWriter w;
      // The copy starts at bit 0 of a new writer, whatever the bit position in the SPS. From
      // position 85 with the stop bit at 110, 25 bits end up in 4 bytes. written() is used and not
      // finish(), which would add a stop bit to them.
      w.copyBits(r.bytes(), r.position(), *stop);
      s.vui.count = *stop - r.position();
      s.vui.bytes = w.written();
      r.skip(s.vui.count);
    }
  }
  if (!r.ok()) return std::nullopt;
  // Ranges are checked only once everything has been read, with the same test writeSps applies, so
  // an SPS returned from here is one it accepts.
  if (auto v = violation(s)) {
    r.fail(*v);
    return std::nullopt;
  }
  return s;
}

bool writeSps(const Sps& s, BitWriter& w) {
  // Checked before the first bit, so `w` is untouched on false. The order below must stay that of
  // parseSps. The trailing bits are left to the caller, through BitWriter::finish().
  if (violation(s)) return false;
  w.bits(s.profileIdc, 8);
  for (const bool f :
       {s.constraintSet0, s.constraintSet1, s.constraintSet2, s.constraintSet3, s.constraintSet4, s.constraintSet5})
    w.flag(f);
  w.bits(0, 2);  // reserved_zero_2bits
  w.bits(s.levelIdc, 8);
  w.ue(s.seqParameterSetId);
  // Without such a profile, chroma format and bit depths set in `s` are not written and a reader
  // will not see them.
  if (hasChromaFields(s.profileIdc)) {
    w.ue(s.chromaFormatIdc);
    if (s.chromaFormatIdc == 3) w.flag(s.separateColourPlane);
    w.ue(s.bitDepthLumaMinus8);
    w.ue(s.bitDepthChromaMinus8);
    w.flag(s.qpprimeYZeroTransformBypass);
    w.flag(false);  // seq_scaling_matrix_present_flag
  }
  w.ue(s.log2MaxFrameNumMinus4);
  w.ue(s.picOrderCntType);
  if (s.picOrderCntType == 0) {
    w.ue(s.log2MaxPicOrderCntLsbMinus4);
  } else if (s.picOrderCntType == 1) {
    w.flag(s.deltaPicOrderAlwaysZero);
    w.se(s.offsetForNonRefPic);
    w.se(s.offsetForTopToBottomField);
    w.ue(static_cast<std::uint32_t>(s.offsetForRefFrame.size()));
    for (const std::int32_t o : s.offsetForRefFrame) w.se(o);
  }
  w.ue(s.maxNumRefFrames);
  w.flag(s.gapsInFrameNumValueAllowed);
  w.ue(s.picWidthInMbsMinus1);
  w.ue(s.picHeightInMapUnitsMinus1);
  w.flag(s.frameMbsOnly);
  if (!s.frameMbsOnly) w.flag(s.mbAdaptiveFrameField);
  w.flag(s.direct8x8Inference);
  w.flag(s.frameCropping);
  if (s.frameCropping) {
    w.ue(s.frameCropLeftOffset);
    w.ue(s.frameCropRightOffset);
    w.ue(s.frameCropTopOffset);
    w.ue(s.frameCropBottomOffset);
  }
  w.flag(s.vuiParametersPresent);
  // `count` matters here because the last byte of `vui.bytes` may be only partly used.
  if (s.vuiParametersPresent) w.copyBits(s.vui.bytes, 0, s.vui.count);
  return true;
}

// --- Picture parameter set (7.3.2.2, 7.4.2.2) ---

std::optional<std::string> violation(const Pps& p, const Sps& s) {
  // A PPS can be judged only together with its SPS: the lowest pic_init_qp depends on the luma bit
  // depth. With a qpBdOffsetY of 12, pic_init_qp_minus26 may go down to -38 rather than -26.
  if (p.seqParameterSetId != s.seqParameterSetId)
    return "seq_parameter_set_id " + std::to_string(p.seqParameterSetId) + " is not the SPS's (7.4.2.2)";
  if (p.numSliceGroupsMinus1 != 0) return std::string("num_slice_groups_minus1: slice groups are not read");
  return firstOf(outside("pic_parameter_set_id", p.picParameterSetId, 0, 255, "7.4.2.2"),
                 outside("num_ref_idx_l0_default_active_minus1", p.numRefIdxL0DefaultActiveMinus1, 0, 31, "7.4.2.2"),
                 outside("num_ref_idx_l1_default_active_minus1", p.numRefIdxL1DefaultActiveMinus1, 0, 31, "7.4.2.2"),
                 outside("weighted_bipred_idc", p.weightedBipredIdc, 0, 2, "7.4.2.2"),
                 outside("pic_init_qp_minus26", p.picInitQpMinus26, -(26 + s.qpBdOffsetY()), 25, "7.4.2.2"),
                 outside("pic_init_qs_minus26", p.picInitQsMinus26, -26, 25, "7.4.2.2"),
                 outside("chroma_qp_index_offset", p.chromaQpIndexOffset, -12, 12, "7.4.2.2"),
                 outside("second_chroma_qp_index_offset", p.secondChromaQpIndexOffset, -12, 12, "7.4.2.2"));
}

std::optional<Pps> parsePps(BitReader& r, const Sps& sps) {
  Pps p;
  p.picParameterSetId = r.ue();
  p.seqParameterSetId = r.ue();
  p.entropyCodingMode = r.flag();
  p.bottomFieldPicOrderInFramePresent = r.flag();
  p.numSliceGroupsMinus1 = r.ue();
  // Returns at once: slice group fields would come next, and they are not parsed.
  if (p.numSliceGroupsMinus1 != 0) {
    r.fail("num_slice_groups_minus1: slice groups are not read");
    return std::nullopt;
  }
  p.numRefIdxL0DefaultActiveMinus1 = r.ue();
  p.numRefIdxL1DefaultActiveMinus1 = r.ue();
  p.weightedPred = r.flag();
  p.weightedBipredIdc = r.bits(2);
  p.picInitQpMinus26 = r.se();
  p.picInitQsMinus26 = r.se();
  p.chromaQpIndexOffset = r.se();
  p.deblockingFilterControlPresent = r.flag();
  p.constrainedIntraPred = r.flag();
  p.redundantPicCntPresent = r.flag();
  // The second offset equals the first when it is not coded. This has to come after the first is
  // read and before the optional fields, which may replace it.
  p.secondChromaQpIndexOffset = p.chromaQpIndexOffset;
  // more_rbsp_data() (7.2): anything before the stop bit.
  const auto stop = rbspStopBit(r.bytes());
  // Nothing in the PPS announces these fields; they are there if data is left before the stop bit.
  // `hasTransformFields` remembers it, so that writePps writes the same form again.
  if (stop && *stop > r.position()) {
    p.hasTransformFields = true;
    p.transform8x8Mode = r.flag();
    if (r.flag()) r.fail("pic_scaling_matrix_present_flag: scaling matrices are not read");
    p.secondChromaQpIndexOffset = r.se();
  }
  if (!r.ok()) return std::nullopt;
  if (auto v = violation(p, sps)) {
    r.fail(*v);
    return std::nullopt;
  }
  return p;
}

bool writePps(const Pps& p, const Sps& sps, BitWriter& w) {
  // As in writeSps, a refused PPS leaves `w` untouched, and the trailing bits are the caller's to
  // add.
  if (violation(p, sps)) return false;
  w.ue(p.picParameterSetId);
  w.ue(p.seqParameterSetId);
  w.flag(p.entropyCodingMode);
  w.flag(p.bottomFieldPicOrderInFramePresent);
  w.ue(p.numSliceGroupsMinus1);
  w.ue(p.numRefIdxL0DefaultActiveMinus1);
  w.ue(p.numRefIdxL1DefaultActiveMinus1);
  w.flag(p.weightedPred);
  w.bits(p.weightedBipredIdc, 2);
  w.se(p.picInitQpMinus26);
  w.se(p.picInitQsMinus26);
  w.se(p.chromaQpIndexOffset);
  w.flag(p.deblockingFilterControlPresent);
  w.flag(p.constrainedIntraPred);
  w.flag(p.redundantPicCntPresent);
  // Without `hasTransformFields` a second chroma offset that differs from the first is lost, as
  // parsePps then takes the first for both.
  if (p.hasTransformFields) {
    w.flag(p.transform8x8Mode);
    w.flag(false);  // pic_scaling_matrix_present_flag
    w.se(p.secondChromaQpIndexOffset);
  }
  return true;
}

// --- Slice header (7.3.3, 7.4.3) ---

namespace {

// The slice types that carry num_ref_idx_active_override_flag. The parser and the writer share
// these helpers, so that they agree on which fields are present.
bool isPredicted(SliceType t) {
  return t == SliceType::kP || t == SliceType::kSp || t == SliceType::kB;
}
bool hasModificationL0(SliceType t) {
  return t != SliceType::kI && t != SliceType::kSi;
}

// pred_weight_table (7.3.3.2) is present for these.
bool hasWeights(const SliceHeader& h, const Pps& pps) {
  // Only explicit weights have a table. A weighted_bipred_idc of 2 derives them from picture order
  // counts and codes nothing in the header.
  const SliceType t = h.type();
  return (pps.weightedPred && (t == SliceType::kP || t == SliceType::kSp)) ||
         (pps.weightedBipredIdc == 1 && t == SliceType::kB);
}

std::optional<std::string> listViolation(const char* list, bool present,
                                         const std::vector<RefPicListModification>& entries, std::uint32_t activeMinus1,
                                         std::uint32_t maxPicNum) {
  // Entries without their flag would be dropped by writeSliceHeader, so they are refused instead.
  if (!present && !entries.empty()) return std::string(list) + " entries without its flag";
  // 7.4.3.1: no more entries than num_ref_idx_lX_active_minus1 + 1.
  if (entries.size() > std::size_t{activeMinus1} + 1)
    return std::string(list) + ": more entries than active references (7.4.3.1)";
  for (const auto& e : entries) {
    // Code 3 ends the list and is never stored as an entry; writeModifications adds it.
    if (auto v = outside("modification_of_pic_nums_idc", e.modificationOfPicNumsIdc, 0, 2, "Table 7-7")) return v;
    if (e.modificationOfPicNumsIdc < 2)
      if (auto v = outside("abs_diff_pic_num_minus1", e.absDiffPicNumMinus1, 0, maxPicNum - 1, "7.4.3.1")) return v;
  }
  return std::nullopt;
}

std::optional<std::string> markingViolation(const SliceHeader& h, NalHeader nal) {
  // Slices with nal_ref_idc 0 have no marking syntax, so values set here would vanish when
  // written.
  if (nal.refIdc == 0 && (h.adaptiveRefPicMarkingMode || h.noOutputOfPriorPics || h.longTermReference))
    return std::string("dec_ref_pic_marking in a picture that is not a reference (7.3.3)");
  if (!h.adaptiveRefPicMarkingMode && !h.memoryManagement.empty())
    return std::string("memory_management_control_operation without adaptive_ref_pic_marking_mode_flag");
  if (h.memoryManagement.size() > kMostListEntries) return std::string("too many memory management operations");
  // The range starts at 1 because 0 is the code that ends the operations, which writeMarking adds.
  for (const auto& op : h.memoryManagement)
    if (auto v = outside("memory_management_control_operation", op.operation, 1, 6, "Table 7-9")) return v;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> violation(const SliceHeader& h, NalHeader nal, const Sps& s, const Pps& p) {
  // The early returns come first because what follows depends on them: the slice type must be
  // valid before type() decides which rules apply.
  if (!nal.isSlice()) return std::string("not a slice NAL unit (Table 7-1)");
  // 7.4.1: nal_ref_idc is not 0 for nal_unit_type 5.
  if (nal.isIdr() && nal.refIdc == 0) return std::string("an IDR slice with nal_ref_idc 0 (7.4.1)");
  if (auto v = outside("slice_type", h.sliceType, 0, 9, "Table 7-6")) return v;
  // 7.4.3: the slices of an IDR picture are I or SI slices.
  if (nal.isIdr() && h.type() != SliceType::kI && h.type() != SliceType::kSi)
    return "slice_type " + std::to_string(h.sliceType) + " in an IDR picture (7.4.3)";
  if (h.picParameterSetId != p.picParameterSetId)
    return "pic_parameter_set_id " + std::to_string(h.picParameterSetId) + " is not the PPS's (7.4.3)";
  const bool mbaff = s.mbAdaptiveFrameField && !h.fieldPic;
  // A field has half the macroblocks of its frame. With macroblock-adaptive frame/field coding
  // first_mb_in_slice counts pairs, hence its doubling below.
  const std::int64_t picSizeInMbs = std::int64_t{s.widthInMbs()} * s.frameHeightInMbs() / (h.fieldPic ? 2 : 1);
  // In a field, picture numbers count fields, so their range doubles: a MaxFrameNum of 16 allows
  // differences of up to 16 in a frame and 32 in a field.
  const std::uint32_t maxPicNum = h.fieldPic ? 2 * s.maxFrameNum() : s.maxFrameNum();
  const std::uint32_t maxRefIdx = h.fieldPic ? 31 : 15;
  // The QP limits apply to the sum and not to the delta alone. With pic_init_qp_minus26 at -3, a
  // slice_qp_delta of 30 gives 53, past 51.
  const int sliceQp = 26 + p.picInitQpMinus26 + h.sliceQpDelta;
  const int sliceQs = 26 + p.picInitQsMinus26 + h.sliceQsDelta;
  // Fields that a slice does not code are checked too. Without separate colour planes, for
  // instance, colour_plane_id must be 0, so writeSliceHeader does not drop a value unnoticed.
  return firstOf(
      outside("first_mb_in_slice", std::int64_t{h.firstMbInSlice} * (mbaff ? 2 : 1), 0, picSizeInMbs - 1, "7.4.3"),
      outside("colour_plane_id", h.colourPlaneId, 0, s.separateColourPlane ? 2 : 0, "7.4.3"),
      outside("frame_num", h.frameNum, 0, nal.isIdr() ? 0 : s.maxFrameNum() - 1, "7.4.3"),
      outside("field_pic_flag", h.fieldPic || h.bottomField ? 1 : 0, 0, s.frameMbsOnly ? 0 : 1, "7.3.3"),
      outside("idr_pic_id", h.idrPicId, 0, 65535, "7.4.3"),
      outside("pic_order_cnt_lsb", h.picOrderCntLsb, 0, (std::int64_t{1} << (s.log2MaxPicOrderCntLsbMinus4 + 4)) - 1,
              "7.4.3"),
      outside("redundant_pic_cnt", h.redundantPicCnt, 0, 127, "7.4.3"),
      outside("num_ref_idx_l0_active_minus1", h.numRefIdxL0ActiveMinus1, 0, maxRefIdx, "7.4.3"),
      outside("num_ref_idx_l1_active_minus1", h.numRefIdxL1ActiveMinus1, 0, maxRefIdx, "7.4.3"),
      listViolation("ref_pic_list_modification_l0", h.refPicListModificationL0, h.modificationsL0,
                    h.numRefIdxL0ActiveMinus1, maxPicNum),
      listViolation("ref_pic_list_modification_l1", h.refPicListModificationL1, h.modificationsL1,
                    h.numRefIdxL1ActiveMinus1, maxPicNum),
      hasWeights(h, p) ? std::optional<std::string>("pred_weight_table: weighted prediction is not read")
                       : std::nullopt,
      markingViolation(h, nal), outside("cabac_init_idc", h.cabacInitIdc, 0, 2, "7.4.3"),
      outside("SliceQPY", sliceQp, -s.qpBdOffsetY(), 51, "7.4.3 slice_qp_delta"),
      outside("QSY", sliceQs, 0, 51, "7.4.3 slice_qs_delta"),
      outside("disable_deblocking_filter_idc", h.disableDeblockingFilterIdc, 0, 2, "7.4.3"),
      outside("slice_alpha_c0_offset_div2", h.sliceAlphaC0OffsetDiv2, -6, 6, "7.4.3"),
      outside("slice_beta_offset_div2", h.sliceBetaOffsetDiv2, -6, 6, "7.4.3"));
}

namespace {

// ref_pic_list_modification of one list (7.3.3.1).
void parseModifications(BitReader& r, std::vector<RefPicListModification>& entries) {
  for (;;) {
    RefPicListModification e;
    e.modificationOfPicNumsIdc = r.ue();
    // A failed reader is caught before its value is used, so damaged data cannot add entries.
    if (e.modificationOfPicNumsIdc == 3 || !r.ok()) return;
    if (e.modificationOfPicNumsIdc > 2) {
      r.fail("modification_of_pic_nums_idc " + std::to_string(e.modificationOfPicNumsIdc) + " (Table 7-7)");
      return;
    }
    // Only a guard against endless input; the limit set by the number of active references is
    // checked by listViolation once the header has been read.
    if (entries.size() == kMostListEntries) {
      r.fail("ref_pic_list_modification: too many entries (7.4.3.1)");
      return;
    }
    if (e.modificationOfPicNumsIdc < 2)
      e.absDiffPicNumMinus1 = r.ue();
    else
      e.longTermPicNum = r.ue();
    entries.push_back(e);
  }
}

void writeModifications(BitWriter& w, const std::vector<RefPicListModification>& entries) {
  for (const auto& e : entries) {
    w.ue(e.modificationOfPicNumsIdc);
    // The same choice as in parseModifications: codes 0 and 1 take a difference, code 2 a
    // long-term picture number.
    w.ue(e.modificationOfPicNumsIdc < 2 ? e.absDiffPicNumMinus1 : e.longTermPicNum);
  }
  w.ue(3);  // end of the list
}

// dec_ref_pic_marking's operations (7.3.3.3).
void parseMarking(BitReader& r, std::vector<MemoryManagementOperation>& ops) {
  for (;;) {
    MemoryManagementOperation op;
    op.operation = r.ue();
    if (op.operation == 0 || !r.ok()) return;
    if (op.operation > 6 || ops.size() == kMostListEntries) {
      r.fail("memory_management_control_operation " + std::to_string(op.operation) + " (Table 7-9)");
      return;
    }
    // Operation 3 takes two operands, the picture number difference before the frame index, and
    // operation 5 takes none. writeMarking must keep to the same order.
    if (op.operation == 1 || op.operation == 3) op.differenceOfPicNumsMinus1 = r.ue();
    if (op.operation == 2) op.longTermPicNum = r.ue();
    if (op.operation == 3 || op.operation == 6) op.longTermFrameIdx = r.ue();
    if (op.operation == 4) op.maxLongTermFrameIdxPlus1 = r.ue();
    ops.push_back(op);
  }
}

void writeMarking(BitWriter& w, const std::vector<MemoryManagementOperation>& ops) {
  for (const auto& op : ops) {
    w.ue(op.operation);
    if (op.operation == 1 || op.operation == 3) w.ue(op.differenceOfPicNumsMinus1);
    if (op.operation == 2) w.ue(op.longTermPicNum);
    if (op.operation == 3 || op.operation == 6) w.ue(op.longTermFrameIdx);
    if (op.operation == 4) w.ue(op.maxLongTermFrameIdxPlus1);
  }
  w.ue(0);  // end of the operations
}

}  // namespace

// Each field's presence or width hangs on the NAL header, the SPS, the PPS or fields already read,
// so the order is fixed and writeSliceHeader mirrors it. On success `r` stands at the first bit of
// the slice data, which readSliceFrom records as `dataBit`.
std::optional<SliceHeader> parseSliceHeader(BitReader& r, NalHeader nal, const Sps& s, const Pps& p) {
  if (!nal.isSlice()) {
    r.fail("not a slice NAL unit (Table 7-1)");
    return std::nullopt;
  }
  SliceHeader h;
  h.firstMbInSlice = r.ue();
  h.sliceType = r.ue();
  // Refused here and not with the other ranges at the end, because the type decides which fields
  // follow.
  if (h.sliceType > 9) {
    r.fail("slice_type " + std::to_string(h.sliceType) + " (Table 7-6)");
    return std::nullopt;
  }
  const SliceType t = h.type();
  h.picParameterSetId = r.ue();
  if (s.separateColourPlane) h.colourPlaneId = r.bits(2);
  h.frameNum = r.bits(s.log2MaxFrameNum());
  if (!s.frameMbsOnly) {
    h.fieldPic = r.flag();
    if (h.fieldPic) h.bottomField = r.flag();
  }
  if (nal.isIdr()) h.idrPicId = r.ue();
  if (s.picOrderCntType == 0) {
    h.picOrderCntLsb = r.bits(static_cast<int>(s.log2MaxPicOrderCntLsbMinus4) + 4);
    if (p.bottomFieldPicOrderInFramePresent && !h.fieldPic) h.deltaPicOrderCntBottom = r.se();
  }
  if (s.picOrderCntType == 1 && !s.deltaPicOrderAlwaysZero) {
    h.deltaPicOrderCnt[0] = r.se();
    if (p.bottomFieldPicOrderInFramePresent && !h.fieldPic) h.deltaPicOrderCnt[1] = r.se();
  }
  if (p.redundantPicCntPresent) h.redundantPicCnt = r.ue();
  if (t == SliceType::kB) h.directSpatialMvPred = r.flag();
  // The PPS defaults go in first, so the header holds the counts in force whether or not the slice
  // overrides them. listViolation depends on that.
  h.numRefIdxL0ActiveMinus1 = p.numRefIdxL0DefaultActiveMinus1;
  h.numRefIdxL1ActiveMinus1 = p.numRefIdxL1DefaultActiveMinus1;
  if (isPredicted(t)) {
    h.numRefIdxActiveOverride = r.flag();
    if (h.numRefIdxActiveOverride) {
      h.numRefIdxL0ActiveMinus1 = r.ue();
      if (t == SliceType::kB) h.numRefIdxL1ActiveMinus1 = r.ue();
    }
  }
  if (hasModificationL0(t)) {
    h.refPicListModificationL0 = r.flag();
    if (h.refPicListModificationL0) parseModifications(r, h.modificationsL0);
  }
  if (t == SliceType::kB) {
    h.refPicListModificationL1 = r.flag();
    if (h.refPicListModificationL1) parseModifications(r, h.modificationsL1);
  }
  // The weight table lies between here and the marking; as it is not parsed, the rest of the
  // header cannot be found.
  if (hasWeights(h, p)) {
    r.fail("pred_weight_table: weighted prediction is not read");
    return std::nullopt;
  }
  if (nal.refIdc != 0) {
    if (nal.isIdr()) {
      h.noOutputOfPriorPics = r.flag();
      h.longTermReference = r.flag();
    } else {
      h.adaptiveRefPicMarkingMode = r.flag();
      if (h.adaptiveRefPicMarkingMode) parseMarking(r, h.memoryManagement);
    }
  }
  if (p.entropyCodingMode && t != SliceType::kI && t != SliceType::kSi) h.cabacInitIdc = r.ue();
  h.sliceQpDelta = r.se();
  if (t == SliceType::kSp || t == SliceType::kSi) {
    if (t == SliceType::kSp) h.spForSwitch = r.flag();
    h.sliceQsDelta = r.se();
  }
  if (p.deblockingFilterControlPresent) {
    h.disableDeblockingFilterIdc = r.ue();
    // With 1 the filter is off and no offsets are coded; they keep the defaults of SliceHeader.
    if (h.disableDeblockingFilterIdc != 1) {
      h.sliceAlphaC0OffsetDiv2 = r.se();
      h.sliceBetaOffsetDiv2 = r.se();
    }
  }
  if (!r.ok()) return std::nullopt;
  if (auto v = violation(h, nal, s, p)) {
    r.fail(*v);
    return std::nullopt;
  }
  return h;
}

bool writeSliceHeader(const SliceHeader& h, NalHeader nal, const Sps& s, const Pps& p, BitWriter& w) {
  // Nothing is written for a header that is refused. The slice data and the trailing bits are not
  // part of this; appendRestatedSlice adds them.
  if (violation(h, nal, s, p)) return false;
  const SliceType t = h.type();
  w.ue(h.firstMbInSlice);
  w.ue(h.sliceType);
  w.ue(h.picParameterSetId);
  if (s.separateColourPlane) w.bits(h.colourPlaneId, 2);
  w.bits(h.frameNum, s.log2MaxFrameNum());
  if (!s.frameMbsOnly) {
    w.flag(h.fieldPic);
    if (h.fieldPic) w.flag(h.bottomField);
  }
  if (nal.isIdr()) w.ue(h.idrPicId);
  if (s.picOrderCntType == 0) {
    w.bits(h.picOrderCntLsb, static_cast<int>(s.log2MaxPicOrderCntLsbMinus4) + 4);
    if (p.bottomFieldPicOrderInFramePresent && !h.fieldPic) w.se(h.deltaPicOrderCntBottom);
  }
  if (s.picOrderCntType == 1 && !s.deltaPicOrderAlwaysZero) {
    w.se(h.deltaPicOrderCnt[0]);
    if (p.bottomFieldPicOrderInFramePresent && !h.fieldPic) w.se(h.deltaPicOrderCnt[1]);
  }
  if (p.redundantPicCntPresent) w.ue(h.redundantPicCnt);
  if (t == SliceType::kB) w.flag(h.directSpatialMvPred);
  if (isPredicted(t)) {
    // The counts are written only with the flag set. One that differs from the PPS default needs
    // `numRefIdxActiveOverride`, or a reader will use the default.
    w.flag(h.numRefIdxActiveOverride);
    if (h.numRefIdxActiveOverride) {
      w.ue(h.numRefIdxL0ActiveMinus1);
      if (t == SliceType::kB) w.ue(h.numRefIdxL1ActiveMinus1);
    }
  }
  if (hasModificationL0(t)) {
    w.flag(h.refPicListModificationL0);
    if (h.refPicListModificationL0) writeModifications(w, h.modificationsL0);
  }
  if (t == SliceType::kB) {
    w.flag(h.refPicListModificationL1);
    if (h.refPicListModificationL1) writeModifications(w, h.modificationsL1);
  }
  // Presence follows the NAL header passed in, so restating a slice with another nal_ref_idc adds
  // or removes these bits.
  if (nal.refIdc != 0) {
    if (nal.isIdr()) {
      w.flag(h.noOutputOfPriorPics);
      w.flag(h.longTermReference);
    } else {
      w.flag(h.adaptiveRefPicMarkingMode);
      if (h.adaptiveRefPicMarkingMode) writeMarking(w, h.memoryManagement);
    }
  }
  if (p.entropyCodingMode && t != SliceType::kI && t != SliceType::kSi) w.ue(h.cabacInitIdc);
  w.se(h.sliceQpDelta);
  if (t == SliceType::kSp || t == SliceType::kSi) {
    if (t == SliceType::kSp) w.flag(h.spForSwitch);
    w.se(h.sliceQsDelta);
  }
  if (p.deblockingFilterControlPresent) {
    w.ue(h.disableDeblockingFilterIdc);
    if (h.disableDeblockingFilterIdc != 1) {
      w.se(h.sliceAlphaC0OffsetDiv2);
      w.se(h.sliceBetaOffsetDiv2);
    }
  }
  return true;
}

// --- NAL units ---

namespace {

template <class Parse>
auto readUnit(std::span<const std::uint8_t> nal, NalType type, std::string* error, Parse parse)
    -> decltype(parse(std::declval<BitReader&>())) {
  // The emptiness check in nalHeaderOf also covers subspan(1) below, which needs at least one
  // byte.
  const auto header = nalHeaderOf(nal);
  if (!header || header->type != type) {
    if (error) *error = "not the NAL unit type expected (Table 7-1)";
    return std::nullopt;
  }
  // The reader works on this local copy, so what `parse` returns must own its data; Sps keeps its
  // VUI as bytes of its own for that reason.
  const std::vector<std::uint8_t> rbsp = unescape(nal.subspan(1));
  BitReader r(rbsp);
  auto parsed = parse(r);
  if (!parsed && error) *error = r.error();
  return parsed;
}

}  // namespace

std::optional<Sps> readSps(std::span<const std::uint8_t> nal, std::string* error) {
  return readUnit(nal, NalType::kSps, error, [](BitReader& r) { return parseSps(r); });
}

std::optional<Pps> readPps(std::span<const std::uint8_t> nal, const Sps& sps, std::string* error) {
  return readUnit(nal, NalType::kPps, error, [&](BitReader& r) { return parsePps(r, sps); });
}

// `rbsp` must already end with its trailing bits, as BitWriter::finish() leaves it; only escaping
// is added here.
void appendNalUnit(NalHeader header, std::span<const std::uint8_t> rbsp, std::vector<std::uint8_t>& out) {
  out.insert(out.end(), {0, 0, 0, 1, header.byte()});
  appendEscaped(rbsp, out);
}

std::optional<ParameterSets> readParameterSets(std::span<const std::uint8_t> annexB, std::string* error) {
  std::optional<Sps> sps;
  std::optional<Pps> pps;
  std::string why = "no SPS";
  forEachNalUnit(annexB, [&](std::span<const std::uint8_t> nal) {
    // Relies on forEachNalUnit passing on no empty unit.
    const NalType type = NalHeader::of(nal[0]).type;
    // Takes the first SPS that parses: after a failure `sps` is still empty and the next one is
    // tried.
    if (type == NalType::kSps && !sps) {
      sps = readSps(nal, &why);
      if (!sps) why = "SPS: " + why;
    } else if (type == NalType::kPps && sps && !pps) {
      pps = readPps(nal, *sps, &why);
      if (!pps) why = "PPS: " + why;
    }
  });
  // readSps leaves `why` alone on success, so the initial text still being there means that no
  // parameter set failed and no PPS came up at all.
  if (sps && !pps && why == "no SPS") why = "no PPS after the SPS";
  if (!sps || !pps) {
    if (error) *error = why;
    return std::nullopt;
  }
  return ParameterSets{std::move(*sps), *pps};
}

namespace {

// Unescapes `payload`, or its first `limit` bytes, noting where each RBSP byte ended in it.
void unescapeNoting(std::span<const std::uint8_t> payload, std::size_t limit, SliceUnit& unit) {
  // The limit counts escaped bytes, so `rbsp` may end up shorter than it.
  const std::size_t end = std::min(limit, payload.size());
  unit.rbsp.clear();
  unit.ends.clear();
  unit.rbsp.reserve(end);
  unit.ends.reserve(end);
  int zeros = 0;
  for (std::size_t i = 0; i < end; ++i) {
    const std::uint8_t b = payload[i];
    if (zeros >= 2 && b == Escaper::kEmulationPrevention) {
      zeros = 0;
      continue;
    }
    unit.rbsp.push_back(b);
    // The offset just past this byte in the escaped payload. For 00 00 03 01 the RBSP is 00 00 01
    // and the ends are 1, 2 and 4. appendPatched resumes copying the payload from such an offset.
    unit.ends.push_back(i + 1);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  // True also when the limit happens to cover the entire payload; readSlice then need not try
  // again.
  unit.whole = end == payload.size();
}

bool readSliceFrom(SliceUnit& unit, const Sps& sps, const Pps& pps, std::string* error) {
  BitReader r(unit.rbsp);
  auto header = parseSliceHeader(r, unit.nal, sps, pps);
  if (!header) {
    if (error) *error = r.error();
    return false;
  }
  // The header and `dataBit` are set only on success; `unit.nal` and `unit.rbsp` must be filled in
  // before the call.
  unit.header = std::move(*header);
  unit.dataBit = r.position();
  return true;
}

}  // namespace

std::optional<SliceUnit> readSlice(std::span<const std::uint8_t> nal, const Sps& sps, const Pps& pps, bool whole,
                                   std::string* error) {
  const auto header = nalHeaderOf(nal);
  if (!header || !header->isSlice()) {
    if (error) *error = "not a slice NAL unit (Table 7-1)";
    return std::nullopt;
  }
  SliceUnit unit;
  unit.nal = *header;
  const auto payload = nal.subspan(1);
  if (!whole) {
    unescapeNoting(payload, kSliceHeaderPrefix, unit);
    // This may set `error` even though the second attempt succeeds, so its text counts only when
    // none is returned.
    if (readSliceFrom(unit, sps, pps, error)) return unit;
    // The whole unit has been read already and a second attempt would fail in the same way.
    if (unit.whole) return std::nullopt;
    // The header runs past the part read.
  }
  unit.rbsp = unescape(payload);
  // Unlike unescapeNoting, unescape() notes no ends. Leaving them empty makes appendRestatedSlice
  // skip appendPatched, which needs them.
  unit.ends.clear();
  unit.whole = true;
  if (readSliceFrom(unit, sps, pps, error)) return unit;
  return std::nullopt;
}

namespace {

// The new header's bits over the old one's in the RBSP bytes read, where both
// are as long: the bytes are escaped anew only up to a non-zero byte past the
// changed ones, where the old and the new escaping agree (no zeros pending),
// and the rest of the payload is copied as it was. Going over a whole slice
// for a few bits cost a few percent. False, leaving `out` as it was, when the
// bytes read hold no such byte.
bool appendPatched(std::span<const std::uint8_t> payload, const SliceUnit& from, const std::vector<std::uint8_t>& head,
                   std::size_t headBits, std::vector<std::uint8_t>& out) {
  const std::size_t size = out.size();
  // `headBits` must be at least 1. With 21 bits the last byte touched is byte 2.
  const std::size_t lastChanged = (headBits - 1) / 8;
  Escaper esc(out);
  for (std::size_t i = 0; i < from.rbsp.size(); ++i) {
    std::uint8_t b = from.rbsp[i];
    if (i <= lastChanged) {
      // Bits of the new header replace the old ones; the rest of the byte stays.
      const int kept = i == lastChanged ? static_cast<int>((8 - headBits % 8) % 8) : 0;
      // A mask for the old bits that share the last byte with the header. With 21 bits `kept` is 3
      // and the mask 00000111, so five bits come from the new header and three from the slice
      // data; with 24 bits the mask is 0 and the whole byte is new.
      const auto low = static_cast<std::uint8_t>((1u << kept) - 1);
      b = static_cast<std::uint8_t>((head[i] & ~low) | (b & low));
    }
    esc.put(b);
    if (i > lastChanged && b != 0) {
      // The escaped payload goes on from just after this byte, taking in the part that was never
      // unescaped.
      out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(from.ends[i]), payload.end());
      return true;
    }
  }
  // The loop reached the end without such a byte, but `rbsp` was the whole payload, so everything
  // is written already.
  if (from.whole) {
    esc.finish();
    return true;
  }
  // Only a prefix was read and the rest is still to come. The attempt is undone down to the NAL
  // header, so that the caller can take the slower way.
  out.resize(size);
  return false;
}

}  // namespace

bool appendRestatedSlice(std::span<const std::uint8_t> nal, const SliceUnit& from, NalHeader nalHeader,
                         const SliceHeader& header, const Sps& sps, const Pps& pps, bool startCode,
                         std::vector<std::uint8_t>& out) {
  BitWriter w;
  // Comes before anything is added to `out`, so a refused header leaves it unchanged. `nal` must
  // be the unit `from` was read from, as its offsets are applied to it.
  if (!writeSliceHeader(header, nalHeader, sps, pps, w)) return false;
  // Taken ahead of the start code, so a failure further down removes that and the header byte too.
  const std::size_t size = out.size();
  if (startCode) out.insert(out.end(), {0, 0, 0, 1});
  out.push_back(nalHeader.byte());
  const auto payload = nal.subspan(1);
  // Only a header of the same length leaves the slice data at its old bit positions, which
  // patching needs. From 30 bits to 33, say, every data bit moves by three and the slice has to be
  // written out again.
  if (w.position() == from.dataBit && !from.ends.empty() &&
      appendPatched(payload, from, w.written(), w.position(), out))
    return true;

  // Unescapes only when `from` holds just a prefix. The vector has to live as long as `rbsp`,
  // which may view it.
  const std::vector<std::uint8_t> whole = from.whole ? std::vector<std::uint8_t>{} : unescape(payload);
  const std::span<const std::uint8_t> rbsp = from.whole ? std::span<const std::uint8_t>(from.rbsp) : whole;
  const auto stop = rbspStopBit(rbsp);
  // A stop bit inside the header would mean that there is no slice data to copy.
  if (!stop || *stop < from.dataBit) {
    out.resize(size);
    return false;
  }
  // The old stop bit is left out, and finish() adds a new one with the alignment that the new
  // length needs.
  w.copyBits(rbsp, from.dataBit, *stop);
  appendEscaped(w.finish(), out);
  return true;
}

}  // namespace dovrin::writer::h264
