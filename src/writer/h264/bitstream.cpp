// SPDX-License-Identifier: GPL-2.0-or-later
#include "writer/h264/bitstream.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace dovrin::writer {
namespace {

constexpr int kNalSlice = 1;
constexpr int kNalSliceIdr = 5;
constexpr std::uint32_t kSliceTypeI = 2;
constexpr int kNalSps = 7;
constexpr int kNalPps = 8;
constexpr int kRefIdcHigh = 2;               // what x264 gives its P pictures
constexpr int kSliceTypeP = 5;               // P, and every slice of the picture is P
constexpr std::uint32_t kMbTypePcmInP = 30;  // I_PCM (intra type 25) as a P slice numbers it
// A slice header's fields up to frame_num: first_mb_in_slice (at most 31 bits
// for 8192 x 4320), slice_type, pic_parameter_set_id (17) and frame_num (16).
constexpr std::size_t kSliceHeaderBytes = 16;

// Adds emulation prevention bytes to an RBSP as it is written out.
class Escaper {
 public:
  explicit Escaper(std::vector<std::uint8_t>& out) : out_(out) {}
  void put(std::uint8_t b) {
    if (zeros_ >= 2 && b <= 3) {
      out_.push_back(3);
      zeros_ = 0;
    }
    out_.push_back(b);
    zeros_ = b == 0 ? zeros_ + 1 : 0;
  }
  // A NAL unit may not end in a zero byte.
  void finish() {
    if (zeros_ > 0) out_.push_back(3);
  }

 private:
  std::vector<std::uint8_t>& out_;
  int zeros_ = 0;
};

void escapeInto(std::span<const std::uint8_t> rbsp, std::vector<std::uint8_t>& out) {
  Escaper esc(out);
  for (const std::uint8_t b : rbsp) esc.put(b);
  if (!rbsp.empty()) esc.finish();
}

// The RBSP bytes of an escaped payload one by one, remembering where in the
// payload the first few ended.
class Unescaper {
 public:
  explicit Unescaper(std::span<const std::uint8_t> ebsp) : ebsp_(ebsp) {}
  bool done() {
    skipEscape();
    return pos_ >= ebsp_.size();
  }
  std::uint8_t next() {
    skipEscape();
    const std::uint8_t b = ebsp_[pos_++];
    zeros_ = b == 0 ? zeros_ + 1 : 0;
    if (count_ < ends_.size()) ends_[count_] = pos_;
    ++count_;
    return b;
  }
  // Where in the payload the bytes after RBSP byte `i` (one of the first few) begin.
  std::size_t escapedPositionAfter(std::size_t i) const { return ends_[i]; }
  std::size_t position() const { return pos_; }

 private:
  void skipEscape() {
    if (zeros_ >= 2 && pos_ < ebsp_.size() && ebsp_[pos_] == 3) {
      ++pos_;
      zeros_ = 0;
    }
  }

  std::span<const std::uint8_t> ebsp_;
  std::size_t pos_ = 0;
  int zeros_ = 0;
  std::array<std::size_t, kSliceHeaderBytes> ends_{};
  std::size_t count_ = 0;
};

class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint32_t bits(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 1 | bit();
    return v;
  }
  std::uint32_t ue() {
    int leading = 0;
    while (bit() == 0 && ok_) {
      if (++leading > 31) {
        ok_ = false;
        return 0;
      }
    }
    return (std::uint32_t{1} << leading) - 1 + bits(leading);
  }
  std::int32_t se() {
    const std::uint32_t k = ue();
    return k % 2 ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
  }
  std::size_t position() const { return pos_; }
  bool ok() const { return ok_; }

 private:
  std::uint32_t bit() {
    if (pos_ >= bytes_.size() * 8) {
      ok_ = false;
      return 0;
    }
    const std::uint32_t b = bytes_[pos_ / 8] >> (7 - pos_ % 8) & 1;
    ++pos_;
    return b;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

class BitWriter {
 public:
  void bits(std::uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bit(v >> i & 1);
  }
  void ue(std::uint32_t v) {
    const std::uint64_t code = std::uint64_t{v} + 1;
    int length = 0;
    while (code >> (length + 1)) ++length;
    bits(0, length);
    for (int i = length; i >= 0; --i) bit(static_cast<std::uint32_t>(code >> i & 1));
  }
  void se(std::int32_t v) {
    ue(v > 0 ? static_cast<std::uint32_t>(2 * static_cast<std::int64_t>(v) - 1)
             : static_cast<std::uint32_t>(-2 * static_cast<std::int64_t>(v)));
  }
  // Bits [first, end) of `from`, most significant first.
  void copyBits(std::span<const std::uint8_t> from, std::size_t first, std::size_t end) {
    std::size_t at = first;
    for (; at < end && at % 8 != 0; ++at) bit(from[at / 8] >> (7 - at % 8) & 1);
    // Whole bytes a byte at a time: a slice's data is most of it.
    for (; at + 8 <= end; at += 8) byte(from[at / 8]);
    for (; at < end; ++at) bit(from[at / 8] >> (7 - at % 8) & 1);
  }
  // pcm_alignment_zero_bits, then whole bytes.
  void alignedBytes(std::span<const std::uint8_t> bytes) {
    while (fill_ != 0) bit(0);
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  // rbsp_trailing_bits: a one, then zeros to the byte boundary.
  std::vector<std::uint8_t> finish() {
    bit(1);
    while (fill_ != 0) bit(0);
    return std::move(bytes_);
  }

 private:
  void bit(std::uint32_t b) {
    if (fill_ == 0) bytes_.push_back(0);
    bytes_.back() |= static_cast<std::uint8_t>(b << (7 - fill_));
    fill_ = (fill_ + 1) % 8;
  }
  void byte(std::uint8_t b) {
    if (fill_ == 0) {
      bytes_.push_back(b);
      return;
    }
    bytes_.back() |= static_cast<std::uint8_t>(b >> fill_);
    bytes_.push_back(static_cast<std::uint8_t>(b << (8 - fill_)));
  }

  std::vector<std::uint8_t> bytes_;
  int fill_ = 0;
};

struct Nal {
  int type;
  std::span<const std::uint8_t> payload;  // after the one-byte header
};

// The NAL units of an Annex B byte stream, by type.
std::vector<Nal> splitAnnexB(std::span<const std::uint8_t> s) {
  std::vector<Nal> nals;
  for (const auto nal : splitNalUnits(s)) nals.push_back({nal[0] & 0x1f, nal.subspan(1)});
  return nals;
}

bool hasChromaFormat(std::uint32_t profile) {
  for (const std::uint32_t p : {100u, 110u, 122u, 244u, 44u, 83u, 86u, 118u, 128u, 138u, 139u, 134u, 135u})
    if (profile == p) return true;
  return false;
}

std::optional<SequenceHeader> parseSps(std::span<const std::uint8_t> payload) {
  const auto rbsp = unescape(payload);
  BitReader r(rbsp);
  SequenceHeader sps;
  sps.profileIdc = r.bits(8);
  const std::uint32_t constraints = r.bits(8);
  sps.constraintSet1 = (constraints & 0x40) != 0;
  sps.constraintSet3 = (constraints & 0x10) != 0;
  sps.levelIdc = r.bits(8);
  r.ue();  // seq_parameter_set_id
  if (hasChromaFormat(sps.profileIdc)) {
    if (r.ue() != 1) return std::nullopt;  // 4:2:0 only
    r.ue();                                // bit depths
    r.ue();
    r.bits(1);
    if (r.bits(1)) return std::nullopt;  // scaling matrices
  }
  const std::uint32_t log2MaxFrameNumMinus4 = r.ue();
  if (log2MaxFrameNumMinus4 > 12) return std::nullopt;
  sps.log2MaxFrameNum = static_cast<int>(log2MaxFrameNumMinus4) + 4;
  sps.picOrderCntType = r.ue();
  if (sps.picOrderCntType == 0) {
    r.ue();  // log2_max_pic_order_cnt_lsb_minus4
  } else if (sps.picOrderCntType == 1) {
    r.bits(1);  // delta_pic_order_always_zero_flag
    r.se();     // offset_for_non_ref_pic
    r.se();     // offset_for_top_to_bottom_field
    const std::uint32_t cycle = r.ue();
    if (cycle > 255) return std::nullopt;
    for (std::uint32_t i = 0; i < cycle; ++i) r.se();
  } else if (sps.picOrderCntType != 2) {
    return std::nullopt;
  }
  sps.maxRefFrames = r.ue();
  sps.frameNumGapsAllowed = r.bits(1) != 0;
  const std::uint64_t widthInMbs = std::uint64_t{r.ue()} + 1;
  const std::uint64_t heightInMapUnits = std::uint64_t{r.ue()} + 1;
  sps.frameMbsOnly = r.bits(1) != 0;
  if (!r.ok() || widthInMbs > 65536 || heightInMapUnits > 65536) return std::nullopt;
  sps.widthInMbs = static_cast<std::uint32_t>(widthInMbs);
  sps.heightInMbs = static_cast<std::uint32_t>(heightInMapUnits * (sps.frameMbsOnly ? 1 : 2));
  return sps;
}

bool readSps(std::span<const std::uint8_t> payload, SkipLayout& layout) {
  const auto sps = parseSps(payload);
  if (!sps) return false;
  layout.picOrderCntType = sps->picOrderCntType;
  layout.frameMbsOnly = sps->frameMbsOnly;
  layout.log2MaxFrameNum = sps->log2MaxFrameNum;
  layout.referenceFrames = sps->maxRefFrames;
  layout.macroblocks = sps->widthInMbs * sps->heightInMbs;
  return true;
}

std::optional<std::size_t> stopBit(std::span<const std::uint8_t> rbsp);

bool readPps(std::span<const std::uint8_t> payload, SkipLayout& layout) {
  const auto rbsp = unescape(payload);
  BitReader r(rbsp);
  layout.ppsId = static_cast<int>(r.ue());
  r.ue();  // seq_parameter_set_id
  layout.cabac = r.bits(1) != 0;
  r.bits(1);                      // bottom_field_pic_order_in_frame_present_flag
  if (r.ue() != 0) return false;  // slice groups
  layout.defaultActiveReferences = r.ue() + 1;
  r.ue();  // num_ref_idx_l1_default_active_minus1
  layout.weightedPrediction = r.bits(1) != 0;
  layout.weightedBipredIdc = r.bits(2);
  layout.picInitQp = 26 + r.se();
  layout.picInitQs = 26 + r.se();
  layout.chromaQpOffset = r.se();
  layout.deblockingControl = r.bits(1) != 0;
  layout.constrainedIntra = r.bits(1) != 0;
  layout.redundantPicCount = r.bits(1) != 0;
  layout.secondChromaQpOffset = layout.chromaQpOffset;
  // more_rbsp_data() (7.2): the fields of 7.3.2.2 after it are there when bits come before the stop bit.
  const auto stop = stopBit(rbsp);
  if (r.ok() && stop && r.position() < *stop) {
    layout.transform8x8 = r.bits(1) != 0;
    if (r.bits(1)) return false;  // scaling matrices
    layout.secondChromaQpOffset = r.se();
  }
  return r.ok() && layout.ppsId <= 255;
}

// The position of frame_num in a non-IDR slice's RBSP.
std::optional<std::size_t> frameNumPosition(std::span<const std::uint8_t> rbsp) {
  BitReader r(rbsp);
  r.ue();  // first_mb_in_slice
  r.ue();  // slice_type
  r.ue();  // pic_parameter_set_id
  if (!r.ok()) return std::nullopt;
  return r.position();
}

}  // namespace

std::vector<std::span<const std::uint8_t>> splitNalUnits(std::span<const std::uint8_t> s) {
  std::vector<std::size_t> starts;  // first byte after each start code
  for (std::size_t i = 0; i + 3 <= s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  std::vector<std::span<const std::uint8_t>> nals;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
    while (end > starts[k] && s[end - 1] == 0) --end;  // the next start code's leading zero
    if (end > starts[k]) nals.push_back(s.subspan(starts[k], end - starts[k]));
  }
  return nals;
}

std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> ebsp) {
  std::vector<std::uint8_t> rbsp;
  rbsp.reserve(ebsp.size());
  int zeros = 0;
  for (const std::uint8_t b : ebsp) {
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    rbsp.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return rbsp;
}

std::optional<SequenceHeader> readSequenceHeader(std::span<const std::uint8_t> annexB) {
  for (const Nal& nal : splitAnnexB(annexB))
    if (nal.type == kNalSps) return parseSps(nal.payload);
  return std::nullopt;
}

std::optional<SliceHeader> readSliceHeader(std::span<const std::uint8_t> nal, const SequenceHeader& sps) {
  if (nal.size() < 2) return std::nullopt;
  SliceHeader h;
  h.nalType = nal[0] & 0x1f;
  h.refIdc = nal[0] >> 5 & 3;
  if (h.nalType != kNalSlice && h.nalType != kNalSliceIdr) return std::nullopt;
  // The fields up to idr_pic_id take at most 16 bytes after unescaping; a few more are read in case of escapes.
  const auto rbsp = unescape(nal.subspan(1, std::min<std::size_t>(nal.size() - 1, 2 * kSliceHeaderBytes)));
  BitReader r(rbsp);
  h.firstMb = r.ue();
  h.sliceType = r.ue();
  h.ppsId = r.ue();
  h.frameNum = r.bits(sps.log2MaxFrameNum);
  if (!sps.frameMbsOnly && r.bits(1)) r.bits(1);  // field_pic_flag, bottom_field_flag
  if (h.nalType == kNalSliceIdr) h.idrPicId = r.ue();
  if (!r.ok()) return std::nullopt;
  return h;
}

std::optional<SkipLayout> readSkipLayout(std::span<const std::uint8_t> annexB) {
  auto layout = readParameterSets(annexB);
  // One reference frame, so that a repeat can stand in for it; picture order
  // count from frame_num, progressive frames, CAVLC, and none of the tools
  // that would put more into a slice than the pictures written here carry.
  if (!layout || layout->referenceFrames != 1 || layout->picOrderCntType != 2 || !layout->frameMbsOnly ||
      layout->cabac || layout->weightedPrediction || layout->redundantPicCount)
    return std::nullopt;
  return layout;
}

std::optional<SkipLayout> readParameterSets(std::span<const std::uint8_t> annexB) {
  SkipLayout layout;
  int found = 0;
  for (const Nal& nal : splitAnnexB(annexB)) {
    if (nal.type == kNalSps) {
      if (!readSps(nal.payload, layout)) return std::nullopt;
      found |= 1;
    } else if (nal.type == kNalPps) {
      if (!readPps(nal.payload, layout)) return std::nullopt;
      found |= 2;
    }
  }
  if (found != 3 || layout.macroblocks == 0) return std::nullopt;
  return layout;
}

void appendPatchedPicture(const SkipLayout& layout, std::uint32_t frameNum, std::span<const std::uint32_t> addresses,
                          std::span<const std::uint8_t> samples, std::vector<std::uint8_t>& out) {
  BitWriter w;
  w.ue(0);  // first_mb_in_slice
  w.ue(kSliceTypeP);
  w.ue(static_cast<std::uint32_t>(layout.ppsId));
  w.bits(frameNum, layout.log2MaxFrameNum);
  w.bits(1, 1);  // num_ref_idx_active_override_flag: one reference
  w.ue(0);
  w.bits(0, 1);                           // ref_pic_list_modification_flag_l0
  w.bits(0, 1);                           // adaptive_ref_pic_marking_mode_flag: sliding window
  w.ue(0);                                // slice_qp_delta (se 0 codes as ue 0)
  if (layout.deblockingControl) w.ue(1);  // no loop filter: copies and raw samples stay exact
  std::uint32_t next = 0;                 // the first macroblock not written yet
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    w.ue(addresses[i] - next);  // mb_skip_run up to it
    w.ue(kMbTypePcmInP);
    w.alignedBytes(samples.subspan(i * kRawMacroblockBytes, kRawMacroblockBytes));
    next = addresses[i] + 1;
  }
  if (next < layout.macroblocks) w.ue(layout.macroblocks - next);  // the rest skipped
  const std::vector<std::uint8_t> rbsp = w.finish();

  out.insert(out.end(), {0, 0, 0, 1, static_cast<std::uint8_t>(kRefIdcHigh << 5 | kNalSlice)});
  escapeInto(rbsp, out);
}

std::optional<std::uint32_t> sliceFirstMacroblock(std::span<const std::uint8_t> nal) {
  const int type = nal.empty() ? 0 : nal[0] & 0x1f;
  if (type != kNalSlice && type != kNalSliceIdr) return std::nullopt;
  // first_mb_in_slice takes at most 63 bits: the first 16 bytes hold it escaped or not.
  const auto rbsp = unescape(nal.subspan(1, std::min<std::size_t>(nal.size() - 1, 16)));
  BitReader r(rbsp);
  const std::uint32_t first = r.ue();
  if (!r.ok()) return std::nullopt;
  return first;
}

std::optional<std::uint32_t> sliceFrameNum(std::span<const std::uint8_t> nal, const SkipLayout& layout) {
  if (nal.size() < 2 || (nal[0] & 0x1f) != kNalSlice) return std::nullopt;
  // The header fields sit in the first few bytes; unescaping those is enough.
  const auto rbsp = unescape(nal.subspan(1, std::min<std::size_t>(nal.size() - 1, 16)));
  const auto at = frameNumPosition(rbsp);
  if (!at) return std::nullopt;
  BitReader r(rbsp);
  r.bits(static_cast<int>(*at));
  const std::uint32_t frameNum = r.bits(layout.log2MaxFrameNum);
  if (!r.ok()) return std::nullopt;
  return frameNum;
}

bool renumberSlice(std::span<const std::uint8_t> nal, const SkipLayout& layout, std::uint32_t frameNum,
                   std::vector<std::uint8_t>& out) {
  if (nal.size() < 2 || (nal[0] & 0x1f) != kNalSlice) return false;
  // Only the header bytes are unescaped and rewritten: a slice is most of a
  // picture, and going over all of it twice for a few bits cost a few percent.
  const auto payload = nal.subspan(1);
  Unescaper in(payload);
  std::array<std::uint8_t, kSliceHeaderBytes> head{};
  std::size_t headSize = 0;
  while (headSize < head.size() && !in.done()) head[headSize++] = in.next();
  const std::span<const std::uint8_t> headBytes(head.data(), headSize);
  const auto at = frameNumPosition(headBytes);
  const auto bits = static_cast<std::size_t>(layout.log2MaxFrameNum);
  if (!at || *at + bits > headSize * 8) return false;
  for (std::size_t i = 0; i < bits; ++i) {
    const std::size_t bit = *at + i;
    const auto mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
    if (frameNum >> (bits - 1 - i) & 1)
      head[bit / 8] |= mask;
    else
      head[bit / 8] &= static_cast<std::uint8_t>(~mask);
  }
  out.push_back(nal[0]);
  // Escapes depend on the zeros before a byte, so the bytes are escaped anew
  // up to a non-zero byte past the changed ones: there the old and the new
  // escaping agree (no zeros pending), and the rest is copied as it was.
  const std::size_t lastChanged = (*at + bits - 1) / 8;
  Escaper esc(out);
  for (std::size_t i = 0;; ++i) {
    if (i >= headSize && in.done()) break;
    const std::uint8_t b = i < headSize ? head[i] : in.next();
    esc.put(b);
    if (i > lastChanged && b != 0) {
      const std::size_t rest = i < headSize ? in.escapedPositionAfter(i) : in.position();
      out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(rest), payload.end());
      return true;
    }
  }
  esc.finish();
  return true;
}

namespace {

// A slice header's loop filter fields.
struct Deblocking {
  std::uint32_t idc = 0;
  std::int32_t alpha = 0, beta = 0;
};

Deblocking readDeblocking(BitReader& r, const SkipLayout& from) {
  Deblocking d;
  if (!from.deblockingControl) return d;
  d.idc = r.ue();
  if (d.idc != 1) {
    d.alpha = r.se();
    d.beta = r.se();
  }
  return d;
}

void writeDeblocking(BitWriter& w, const SkipLayout& to, const Deblocking& d) {
  if (!to.deblockingControl) return;
  w.ue(d.idc);
  if (d.idc != 1) {
    w.se(d.alpha);
    w.se(d.beta);
  }
}

// Where the last one bit of an RBSP is: its stop bit.
std::optional<std::size_t> stopBit(std::span<const std::uint8_t> rbsp) {
  for (std::size_t i = rbsp.size(); i-- > 0;)
    if (rbsp[i] != 0)
      for (int b = 0; b < 8; ++b)
        if (rbsp[i] >> b & 1) return i * 8 + static_cast<std::size_t>(7 - b);
  return std::nullopt;
}

// Appends the NAL unit with header byte `header` whose RBSP is the slice
// header in `w` followed by the slice data of `rbsp`, from where `r` stopped
// reading its old header; false when `r` ran out or there is no stop bit.
bool appendMovedSlice(BitWriter& w, std::span<const std::uint8_t> rbsp, const BitReader& r, std::uint8_t header,
                      std::vector<std::uint8_t>& out) {
  const auto end = stopBit(rbsp);
  if (!r.ok() || !end || *end < r.position()) return false;
  w.copyBits(rbsp, r.position(), *end);
  const std::vector<std::uint8_t> moved = w.finish();
  out.insert(out.end(), {0, 0, 0, 1, header});
  escapeInto(moved, out);
  return true;
}

}  // namespace

std::optional<int> keySliceQp(std::span<const std::uint8_t> nal, const SkipLayout& layout) {
  if (nal.size() < 2 || (nal[0] & 0x1f) != kNalSliceIdr) return std::nullopt;
  const auto rbsp = unescape(nal.subspan(1, std::min<std::size_t>(nal.size() - 1, 2 * kSliceHeaderBytes)));
  BitReader r(rbsp);
  r.ue();  // first_mb_in_slice
  r.ue();  // slice_type
  r.ue();  // pic_parameter_set_id
  r.bits(layout.log2MaxFrameNum);
  r.ue();     // idr_pic_id
  r.bits(2);  // no_output_of_prior_pics_flag, long_term_reference_flag
  const int qp = layout.picInitQp + r.se();
  if (!r.ok()) return std::nullopt;
  return qp;
}

bool moveKeySlice(std::span<const std::uint8_t> nal, const SkipLayout& from, const SkipLayout& to,
                  std::uint32_t firstMb, std::uint32_t idrPicId, std::vector<std::uint8_t>& out) {
  if (nal.size() < 2 || (nal[0] & 0x1f) != kNalSliceIdr || from.deblockingControl != to.deblockingControl ||
      from.chromaQpOffset != to.chromaQpOffset)
    return false;
  const std::vector<std::uint8_t> rbsp = unescape(nal.subspan(1));
  BitReader r(rbsp);
  r.ue();  // first_mb_in_slice
  const std::uint32_t sliceType = r.ue();
  if (sliceType % 5 != kSliceTypeI) return false;
  r.ue();  // pic_parameter_set_id
  r.bits(from.log2MaxFrameNum);
  r.ue();                                    // idr_pic_id
  const std::uint32_t noOutput = r.bits(1);  // no_output_of_prior_pics_flag
  const std::uint32_t longTerm = r.bits(1);  // long_term_reference_flag
  const std::int32_t qp = from.picInitQp + r.se();
  const Deblocking deblocking = readDeblocking(r, from);

  BitWriter w;
  w.ue(firstMb);
  w.ue(sliceType);
  w.ue(static_cast<std::uint32_t>(to.ppsId));
  w.bits(0, to.log2MaxFrameNum);  // frame_num of a key picture
  w.ue(idrPicId);
  w.bits(noOutput, 1);
  w.bits(longTerm, 1);
  w.se(qp - to.picInitQp);
  writeDeblocking(w, to, deblocking);
  return appendMovedSlice(w, rbsp, r, nal[0], out);
}

bool moveInterSlice(std::span<const std::uint8_t> nal, const SkipLayout& from, const SkipLayout& to,
                    std::uint32_t firstMb, std::vector<std::uint8_t>& out, std::optional<std::uint32_t> deblockingIdc) {
  if (nal.size() < 2 || from.deblockingControl != to.deblockingControl || from.chromaQpOffset != to.chromaQpOffset ||
      !to.deblockingControl)
    return false;
  const int type = nal[0] & 0x1f;
  const bool idr = type == kNalSliceIdr;
  if (!idr && type != kNalSlice) return false;
  const int refIdc = nal[0] >> 5 & 3;
  const std::vector<std::uint8_t> rbsp = unescape(nal.subspan(1));
  BitReader r(rbsp);
  r.ue();  // first_mb_in_slice
  const std::uint32_t sliceType = r.ue();
  const bool predicted = sliceType % 5 == kSliceTypeP % 5;
  if ((idr || !predicted) && sliceType % 5 != kSliceTypeI) return false;
  r.ue();  // pic_parameter_set_id
  r.bits(from.log2MaxFrameNum);
  if (idr) {
    r.ue();                       // idr_pic_id
    r.bits(1);                    // no_output_of_prior_pics_flag
    if (r.bits(1)) return false;  // long_term_reference_flag
  }
  if (predicted) {
    std::uint32_t active = from.defaultActiveReferences;
    if (r.bits(1)) active = r.ue() + 1;
    if (active != 1 || r.bits(1)) return false;  // one reference, no reordering
  }
  if (!idr && refIdc != 0 && r.bits(1)) return false;  // sliding window marking
  const std::int32_t qp = from.picInitQp + r.se();
  Deblocking deblocking = readDeblocking(r, from);
  if (deblockingIdc) deblocking.idc = *deblockingIdc;

  BitWriter w;
  w.ue(firstMb);
  w.ue(sliceType % 5);  // the picture may mix I and P slices
  w.ue(static_cast<std::uint32_t>(to.ppsId));
  w.bits(0, to.log2MaxFrameNum);
  if (predicted) {
    w.bits(1, 1);  // num_ref_idx_active_override_flag: one reference, whatever `to`'s default
    w.ue(0);
    w.bits(0, 1);  // ref_pic_list_modification_flag_l0
  }
  if (refIdc != 0) w.bits(0, 1);  // adaptive_ref_pic_marking_mode_flag: sliding window
  w.se(qp - to.picInitQp);
  writeDeblocking(w, to, deblocking);
  return appendMovedSlice(w, rbsp, r, static_cast<std::uint8_t>((nal[0] & 0xe0) | kNalSlice), out);
}

void appendSkippedSlice(const SkipLayout& layout, std::uint32_t frameNum, std::uint32_t firstMb, std::uint32_t count,
                        std::vector<std::uint8_t>& out) {
  BitWriter w;
  w.ue(firstMb);
  w.ue(kSliceTypeP % 5);  // the picture may hold I slices too
  w.ue(static_cast<std::uint32_t>(layout.ppsId));
  w.bits(frameNum, layout.log2MaxFrameNum);
  w.bits(1, 1);  // num_ref_idx_active_override_flag: one reference
  w.ue(0);
  w.bits(0, 1);  // ref_pic_list_modification_flag_l0
  w.bits(0, 1);  // adaptive_ref_pic_marking_mode_flag: sliding window
  w.ue(0);       // slice_qp_delta
  if (layout.deblockingControl) w.ue(1);
  w.ue(count);  // mb_skip_run
  const std::vector<std::uint8_t> rbsp = w.finish();
  out.insert(out.end(), {0, 0, 0, 1, static_cast<std::uint8_t>(kRefIdcHigh << 5 | kNalSlice)});
  escapeInto(rbsp, out);
}

}  // namespace dovrin::writer
