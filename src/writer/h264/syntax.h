// SPDX-License-Identifier: GPL-2.0-or-later
// The H.264 syntax (ITU-T H.264 | ISO/IEC 14496-10) the writer reads and
// writes: bits and Exp-Golomb codes, emulation prevention, the Annex B byte
// stream, and the SPS, PPS and slice header, each parsed and written in one
// place with its value ranges checked. Clauses and tables are the standard's.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace dovrin::writer::h264 {

// nal_unit_type (Table 7-1).
enum class NalType : std::uint8_t {
  kUnspecified = 0,
  kSlice = 1,  // a slice of a picture that is not IDR
  kSliceDataA = 2,
  kSliceDataB = 3,
  kSliceDataC = 4,
  kSliceIdr = 5,
  kSei = 6,
  kSps = 7,
  kPps = 8,
  kAccessUnitDelimiter = 9,
  kEndOfSequence = 10,
  kEndOfStream = 11,
  kFiller = 12,
  kSpsExtension = 13,
  kPrefix = 14,
  kSubsetSps = 15,
  kAuxiliarySlice = 19,
  kSliceExtension = 20,
};

// nal_ref_idc values x264 gives (its NAL_PRIORITY_*): 0 for a picture no other refers to.
inline constexpr std::uint8_t kRefIdcDisposable = 0;
inline constexpr std::uint8_t kRefIdcHigh = 2;

// The NAL unit header byte (7.3.1): forbidden_zero_bit, nal_ref_idc, nal_unit_type.
struct NalHeader {
  std::uint8_t refIdc = 0;
  NalType type = NalType::kUnspecified;

  static NalHeader of(std::uint8_t byte) { return {static_cast<std::uint8_t>(byte >> 5 & 3), NalType(byte & 0x1f)}; }
  std::uint8_t byte() const { return static_cast<std::uint8_t>(refIdc << 5 | static_cast<std::uint8_t>(type)); }
  bool isSlice() const { return type == NalType::kSlice || type == NalType::kSliceIdr; }
  bool isIdr() const { return type == NalType::kSliceIdr; }  // IdrPicFlag (7.4.1)
};
// The header of a NAL unit without its start code; none when it is empty.
std::optional<NalHeader> nalHeaderOf(std::span<const std::uint8_t> nal);

// slice_type (Table 7-6); 5 to 9 are the same types, saying every slice of the picture has it.
enum class SliceType : std::uint32_t { kP = 0, kB = 1, kI = 2, kSp = 3, kSi = 4 };
inline constexpr std::uint32_t kSliceTypesOfPicture = 5;
inline SliceType sliceTypeOf(std::uint32_t sliceType) {
  return SliceType(sliceType % kSliceTypesOfPicture);
}

// Annex B (B.2): the NAL units of a byte stream, each without its start code
// and without the zero bytes before the next one, in order.
template <class Visit>
void forEachNalUnit(std::span<const std::uint8_t> annexB, Visit visit);
std::vector<std::span<const std::uint8_t>> splitNalUnits(std::span<const std::uint8_t> annexB);
// Where the next start code (00 00 01) at or after `from` begins; the end when none.
std::size_t nextStartCode(std::span<const std::uint8_t> s, std::size_t from);

// The RBSP of a NAL unit's payload: emulation_prevention_three_byte removed (7.3.1, 7.4.1).
std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> ebsp);
// The payload of an RBSP: a 03 put before any 00, 01, 02 or 03 that follows
// two zeros, and after a final zero (7.4.1), appended to `out`.
void appendEscaped(std::span<const std::uint8_t> rbsp, std::vector<std::uint8_t>& out);

// Where the stop bit of rbsp_trailing_bits (7.3.2.11) is: the last one bit.
std::optional<std::size_t> rbspStopBit(std::span<const std::uint8_t> rbsp);

// Reads an RBSP: fixed-width fields, Exp-Golomb codes (9.1). Reading past the
// end gives zeros and makes it fail; so does a rule broken, whose clause
// `error()` names.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> rbsp) : bytes_(rbsp) {}

  std::uint32_t bit() { return bits(1); }
  bool flag() { return bits(1) != 0; }
  // u(n), n ≤ 32.
  std::uint32_t bits(int n) {
    const std::uint32_t v = peek(n);
    pos_ += static_cast<std::size_t>(n);
    return v;
  }
  // The next n ≤ 32 bits without reading them.
  std::uint32_t peek(int n) const { return n == 0 ? 0 : static_cast<std::uint32_t>(window() >> (64 - n)); }
  void skip(std::size_t n) { pos_ += n; }
  // Zero bits up to the next one, which is read too; -1 (and failing) past 31.
  int leadingZeros() {
    const int zeros = std::countl_zero(window());
    if (zeros > 31) {
      pos_ = bytes_.size() * 8 + 1;
      return -1;
    }
    skip(static_cast<std::size_t>(zeros) + 1);
    return zeros;
  }
  // ue(v) (9.1)
  std::uint32_t ue() {
    const int zeros = leadingZeros();
    if (zeros < 0) return 0;
    return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + bits(zeros));
  }
  // se(v) (9.1.1)
  std::int32_t se() {
    const std::uint32_t k = ue();
    return k % 2 ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
  }
  void align() { pos_ = (pos_ + 7) / 8 * 8; }

  std::size_t position() const { return pos_; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  bool ranOut() const { return pos_ > bytes_.size() * 8; }
  bool ok() const { return !ranOut() && error_.empty(); }
  // Fails with the rule broken; the first one is kept.
  void fail(std::string what) {
    if (error_.empty()) error_ = std::move(what);
  }
  // The rule broken, or "cut short".
  std::string error() const { return error_.empty() && ranOut() ? "cut short" : error_; }

 private:
  // The next 57 or more bits, first bit highest; zeros past the end. Inline:
  // the motion reader reads every code of a slice through it.
  std::uint64_t window() const {
    const std::size_t at = pos_ / 8;
    std::uint64_t w = 0;
    if (at + sizeof w <= bytes_.size()) [[likely]] {
      std::memcpy(&w, bytes_.data() + at, sizeof w);
      if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    } else {
      for (std::size_t i = 0; i < sizeof w; ++i) w = w << 8 | (at + i < bytes_.size() ? bytes_[at + i] : 0);
    }
    return w << (pos_ % 8);
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::string error_;
};

// Writes an RBSP.
class BitWriter {
 public:
  void bit(std::uint32_t b);
  void flag(bool b) { bit(b ? 1 : 0); }
  void bits(std::uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bit(v >> i & 1);
  }
  void ue(std::uint32_t v);
  void se(std::int32_t v);
  // Bits [first, end) of `from`, most significant first.
  void copyBits(std::span<const std::uint8_t> from, std::size_t first, std::size_t end);
  // Zero bits to a byte boundary (pcm_alignment_zero_bit, 7.3.5), then whole bytes.
  void alignedBytes(std::span<const std::uint8_t> bytes);
  std::size_t position() const { return bytes_.size() * 8 - (fill_ == 0 ? 0 : 8 - static_cast<std::size_t>(fill_)); }
  // rbsp_trailing_bits (7.3.2.11): a one, then zeros to the byte boundary.
  std::vector<std::uint8_t> finish();
  // The bits written so far, the last byte padded with zeros.
  const std::vector<std::uint8_t>& written() const { return bytes_; }

 private:
  void byte(std::uint8_t b);

  std::vector<std::uint8_t> bytes_;
  int fill_ = 0;
};

// Bits kept as they were read: the VUI, which nothing here interprets.
struct RawBits {
  std::vector<std::uint8_t> bytes;
  std::size_t count = 0;
};

// seq_parameter_set_rbsp (7.3.2.1.1), fields in its order. Scaling matrices are refused.
struct Sps {
  std::uint32_t profileIdc = 0;
  bool constraintSet0 = false, constraintSet1 = false, constraintSet2 = false;
  bool constraintSet3 = false, constraintSet4 = false, constraintSet5 = false;
  std::uint32_t levelIdc = 0;
  std::uint32_t seqParameterSetId = 0;
  // Present for the profiles of 7.3.2.1.1 that carry them; inferred otherwise (7.4.2.1.1).
  std::uint32_t chromaFormatIdc = 1;
  bool separateColourPlane = false;
  std::uint32_t bitDepthLumaMinus8 = 0, bitDepthChromaMinus8 = 0;
  bool qpprimeYZeroTransformBypass = false;
  std::uint32_t log2MaxFrameNumMinus4 = 0;
  std::uint32_t picOrderCntType = 0;
  std::uint32_t log2MaxPicOrderCntLsbMinus4 = 0;  // type 0
  bool deltaPicOrderAlwaysZero = false;           // type 1
  std::int32_t offsetForNonRefPic = 0, offsetForTopToBottomField = 0;
  std::vector<std::int32_t> offsetForRefFrame;  // num_ref_frames_in_pic_order_cnt_cycle of them
  std::uint32_t maxNumRefFrames = 0;
  bool gapsInFrameNumValueAllowed = false;
  std::uint32_t picWidthInMbsMinus1 = 0, picHeightInMapUnitsMinus1 = 0;
  bool frameMbsOnly = true;
  bool mbAdaptiveFrameField = false;
  bool direct8x8Inference = false;
  bool frameCropping = false;
  std::uint32_t frameCropLeftOffset = 0, frameCropRightOffset = 0, frameCropTopOffset = 0, frameCropBottomOffset = 0;
  bool vuiParametersPresent = false;
  RawBits vui;  // vui_parameters (E.1.1), as read

  // Derived values of 7.4.2.1.1.
  int log2MaxFrameNum() const { return static_cast<int>(log2MaxFrameNumMinus4) + 4; }
  std::uint32_t maxFrameNum() const { return std::uint32_t{1} << log2MaxFrameNum(); }
  std::uint32_t widthInMbs() const { return picWidthInMbsMinus1 + 1; }
  std::uint32_t frameHeightInMbs() const { return (2 - (frameMbsOnly ? 1u : 0u)) * (picHeightInMapUnitsMinus1 + 1); }
  std::uint32_t frameSizeInMbs() const { return widthInMbs() * frameHeightInMbs(); }
  int qpBdOffsetY() const { return 6 * static_cast<int>(bitDepthLumaMinus8); }
};

// pic_parameter_set_rbsp (7.3.2.2), fields in its order. Slice groups and
// scaling matrices are refused.
struct Pps {
  std::uint32_t picParameterSetId = 0;
  std::uint32_t seqParameterSetId = 0;
  bool entropyCodingMode = false;  // CABAC
  bool bottomFieldPicOrderInFramePresent = false;
  std::uint32_t numSliceGroupsMinus1 = 0;
  std::uint32_t numRefIdxL0DefaultActiveMinus1 = 0, numRefIdxL1DefaultActiveMinus1 = 0;
  bool weightedPred = false;
  std::uint32_t weightedBipredIdc = 0;
  std::int32_t picInitQpMinus26 = 0, picInitQsMinus26 = 0;
  std::int32_t chromaQpIndexOffset = 0;
  bool deblockingFilterControlPresent = false;
  bool constrainedIntraPred = false;
  bool redundantPicCntPresent = false;
  // The fields after more_rbsp_data() (7.2), when present.
  bool hasTransformFields = false;
  bool transform8x8Mode = false;
  std::int32_t secondChromaQpIndexOffset = 0;  // chromaQpIndexOffset when absent
};

// One entry of ref_pic_list_modification (7.3.3.1).
struct RefPicListModification {
  std::uint32_t modificationOfPicNumsIdc = 0;  // 0 to 2; 3 ends the list and is not kept
  std::uint32_t absDiffPicNumMinus1 = 0;       // idc 0 or 1
  std::uint32_t longTermPicNum = 0;            // idc 2
  bool operator==(const RefPicListModification&) const = default;
};

// One memory_management_control_operation of dec_ref_pic_marking (7.3.3.3).
struct MemoryManagementOperation {
  std::uint32_t operation = 0;  // 1 to 6; 0 ends the list and is not kept
  std::uint32_t differenceOfPicNumsMinus1 = 0;
  std::uint32_t longTermPicNum = 0;
  std::uint32_t longTermFrameIdx = 0;
  std::uint32_t maxLongTermFrameIdxPlus1 = 0;
  bool operator==(const MemoryManagementOperation&) const = default;
};

// slice_header (7.3.3), fields in its order. pred_weight_table and
// slice_group_change_cycle are refused with their PPS flags.
struct SliceHeader {
  std::uint32_t firstMbInSlice = 0;
  std::uint32_t sliceType = 0;
  std::uint32_t picParameterSetId = 0;
  std::uint32_t colourPlaneId = 0;
  std::uint32_t frameNum = 0;
  bool fieldPic = false, bottomField = false;
  std::uint32_t idrPicId = 0;
  std::uint32_t picOrderCntLsb = 0;
  std::int32_t deltaPicOrderCntBottom = 0;
  std::array<std::int32_t, 2> deltaPicOrderCnt{};
  std::uint32_t redundantPicCnt = 0;
  bool directSpatialMvPred = false;
  bool numRefIdxActiveOverride = false;
  // The PPS's defaults when not overridden (7.4.3).
  std::uint32_t numRefIdxL0ActiveMinus1 = 0, numRefIdxL1ActiveMinus1 = 0;
  bool refPicListModificationL0 = false;
  std::vector<RefPicListModification> modificationsL0;
  bool refPicListModificationL1 = false;
  std::vector<RefPicListModification> modificationsL1;
  // dec_ref_pic_marking (7.3.3.3)
  bool noOutputOfPriorPics = false, longTermReference = false;  // IDR
  bool adaptiveRefPicMarkingMode = false;                       // other pictures
  std::vector<MemoryManagementOperation> memoryManagement;
  std::uint32_t cabacInitIdc = 0;
  std::int32_t sliceQpDelta = 0;
  bool spForSwitch = false;
  std::int32_t sliceQsDelta = 0;
  std::uint32_t disableDeblockingFilterIdc = 0;
  std::int32_t sliceAlphaC0OffsetDiv2 = 0, sliceBetaOffsetDiv2 = 0;

  SliceType type() const { return sliceTypeOf(sliceType); }
};

// Each parse reads one structure from `r`, which then stands after it (for a
// slice header, at slice_data), and checks it; none when a field breaks its
// semantics (`r.error()` says which) or the data runs out. Each write checks
// the same rules and writes nothing but false when one is broken.
std::optional<Sps> parseSps(BitReader& r);
bool writeSps(const Sps& sps, BitWriter& w);
std::optional<Pps> parsePps(BitReader& r, const Sps& sps);
bool writePps(const Pps& pps, const Sps& sps, BitWriter& w);
std::optional<SliceHeader> parseSliceHeader(BitReader& r, NalHeader nal, const Sps& sps, const Pps& pps);
bool writeSliceHeader(const SliceHeader& h, NalHeader nal, const Sps& sps, const Pps& pps, BitWriter& w);

// The rule of 7.4.2.1.1, 7.4.2.2 or 7.4.3 a structure breaks; none when it keeps them all.
std::optional<std::string> violation(const Sps& sps);
std::optional<std::string> violation(const Pps& pps, const Sps& sps);
std::optional<std::string> violation(const SliceHeader& h, NalHeader nal, const Sps& sps, const Pps& pps);

// The SPS or PPS NAL unit (without its start code) whose RBSP parses, or none.
std::optional<Sps> readSps(std::span<const std::uint8_t> nal, std::string* error = nullptr);
std::optional<Pps> readPps(std::span<const std::uint8_t> nal, const Sps& sps, std::string* error = nullptr);
// A whole NAL unit (header byte and escaped RBSP) of `rbsp`, appended to `out` after a four-byte start code.
void appendNalUnit(NalHeader header, std::span<const std::uint8_t> rbsp, std::vector<std::uint8_t>& out);

// The first SPS and the first PPS of an Annex B stream, which must refer to it.
struct ParameterSets {
  Sps sps;
  Pps pps;
};
std::optional<ParameterSets> readParameterSets(std::span<const std::uint8_t> annexB, std::string* error = nullptr);

// A slice NAL unit read up to its slice data.
struct SliceUnit {
  NalHeader nal;
  SliceHeader header;
  std::vector<std::uint8_t> rbsp;  // unescaped: all of it, or (`whole` false) a part that holds the header
  std::vector<std::size_t> ends;   // unless `whole` was asked: where in the payload each byte of `rbsp` ended
  std::size_t dataBit = 0;         // where slice_data() begins in `rbsp`
  bool whole = true;
};
// Reads the slice NAL unit `nal` (without its start code) of a stream with
// `sps` and `pps`; with `whole` false only as much as its header needs is
// unescaped. None when it is no slice or its header breaks a rule.
std::optional<SliceUnit> readSlice(std::span<const std::uint8_t> nal, const Sps& sps, const Pps& pps, bool whole,
                                   std::string* error = nullptr);
// Appends to `out` (after a four-byte start code when `startCode`) the slice
// `from` of `nal` with `nalHeader` and `header` in place of its own, as a
// slice of the stream with `sps` and `pps`: the slice data is kept bit for
// bit. False, appending nothing, when the header breaks a rule or the slice
// has no stop bit after its data.
bool appendRestatedSlice(std::span<const std::uint8_t> nal, const SliceUnit& from, NalHeader nalHeader,
                         const SliceHeader& header, const Sps& sps, const Pps& pps, bool startCode,
                         std::vector<std::uint8_t>& out);

template <class Visit>
void forEachNalUnit(std::span<const std::uint8_t> s, Visit visit) {
  std::size_t i = nextStartCode(s, 0);
  while (i < s.size()) {
    const std::size_t begin = i + 3;
    const std::size_t next = nextStartCode(s, begin);
    std::size_t end = next;
    while (end > begin && s[end - 1] == 0) --end;  // trailing_zero_8bits, or the next start code's zero_byte
    if (end > begin) visit(s.subspan(begin, end - begin));
    i = next;
  }
}

}  // namespace dovrin::writer::h264
