// SPDX-License-Identifier: GPL-2.0-or-later
#include "writer/h264/slice_motion.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string_view>

namespace dovrin::writer {
namespace {

// Reads the macroblock layer of a CAVLC-coded H.264 P slice to find each macroblock's motion
// vector and coded luma blocks, then works out which reference lines and columns those vectors
// touch. readSliceMotion checks the header and hands the slice data to a SliceReader, which walks
// macroblocks in address order. CAVLC data carries no lengths to jump by, so the residual is
// decoded too, though its values are dropped. Vectors and code tables depend on the macroblocks to
// the left and above, so state is kept per macroblock and filled strictly in order. rowsRead and
// columnsRead then turn the resulting vectors into one range each.
struct CoeffTokenCode {
  // The code as the characters 0 and 1, first bit of the stream leftmost.
  const char* bits;
  int totalCoeff;
  int trailingOnes;
};

// coeff_token codes by table, as (bits, TotalCoeff, TrailingOnes).
constexpr CoeffTokenCode kCoeffTokens[5][62] = {
    {
        // nC 0 to 1
        {"1", 0, 0},
        {"000101", 1, 0},
        {"01", 1, 1},
        {"00000111", 2, 0},
        {"000100", 2, 1},
        {"001", 2, 2},
        {"000000111", 3, 0},
        {"00000110", 3, 1},
        {"0000101", 3, 2},
        {"00011", 3, 3},
        {"0000000111", 4, 0},
        {"000000110", 4, 1},
        {"00000101", 4, 2},
        {"000011", 4, 3},
        {"00000000111", 5, 0},
        {"0000000110", 5, 1},
        {"000000101", 5, 2},
        {"0000100", 5, 3},
        {"0000000001111", 6, 0},
        {"00000000110", 6, 1},
        {"0000000101", 6, 2},
        {"00000100", 6, 3},
        {"0000000001011", 7, 0},
        {"0000000001110", 7, 1},
        {"00000000101", 7, 2},
        {"000000100", 7, 3},
        {"0000000001000", 8, 0},
        {"0000000001010", 8, 1},
        {"0000000001101", 8, 2},
        {"0000000100", 8, 3},
        {"00000000001111", 9, 0},
        {"00000000001110", 9, 1},
        {"0000000001001", 9, 2},
        {"00000000100", 9, 3},
        {"00000000001011", 10, 0},
        {"00000000001010", 10, 1},
        {"00000000001101", 10, 2},
        {"0000000001100", 10, 3},
        {"000000000001111", 11, 0},
        {"000000000001110", 11, 1},
        {"00000000001001", 11, 2},
        {"00000000001100", 11, 3},
        {"000000000001011", 12, 0},
        {"000000000001010", 12, 1},
        {"000000000001101", 12, 2},
        {"00000000001000", 12, 3},
        {"0000000000001111", 13, 0},
        {"000000000000001", 13, 1},
        {"000000000001001", 13, 2},
        {"000000000001100", 13, 3},
        {"0000000000001011", 14, 0},
        {"0000000000001110", 14, 1},
        {"0000000000001101", 14, 2},
        {"000000000001000", 14, 3},
        {"0000000000000111", 15, 0},
        {"0000000000001010", 15, 1},
        {"0000000000001001", 15, 2},
        {"0000000000001100", 15, 3},
        {"0000000000000100", 16, 0},
        {"0000000000000110", 16, 1},
        {"0000000000000101", 16, 2},
        {"0000000000001000", 16, 3},
    },
    {
        // nC 2 to 3
        {"11", 0, 0},
        {"001011", 1, 0},
        {"10", 1, 1},
        {"000111", 2, 0},
        {"00111", 2, 1},
        {"011", 2, 2},
        {"0000111", 3, 0},
        {"001010", 3, 1},
        {"001001", 3, 2},
        {"0101", 3, 3},
        {"00000111", 4, 0},
        {"000110", 4, 1},
        {"000101", 4, 2},
        {"0100", 4, 3},
        {"00000100", 5, 0},
        {"0000110", 5, 1},
        {"0000101", 5, 2},
        {"00110", 5, 3},
        {"000000111", 6, 0},
        {"00000110", 6, 1},
        {"00000101", 6, 2},
        {"001000", 6, 3},
        {"00000001111", 7, 0},
        {"000000110", 7, 1},
        {"000000101", 7, 2},
        {"000100", 7, 3},
        {"00000001011", 8, 0},
        {"00000001110", 8, 1},
        {"00000001101", 8, 2},
        {"0000100", 8, 3},
        {"000000001111", 9, 0},
        {"00000001010", 9, 1},
        {"00000001001", 9, 2},
        {"000000100", 9, 3},
        {"000000001011", 10, 0},
        {"000000001110", 10, 1},
        {"000000001101", 10, 2},
        {"00000001100", 10, 3},
        {"000000001000", 11, 0},
        {"000000001010", 11, 1},
        {"000000001001", 11, 2},
        {"00000001000", 11, 3},
        {"0000000001111", 12, 0},
        {"0000000001110", 12, 1},
        {"0000000001101", 12, 2},
        {"000000001100", 12, 3},
        {"0000000001011", 13, 0},
        {"0000000001010", 13, 1},
        {"0000000001001", 13, 2},
        {"0000000001100", 13, 3},
        {"0000000000111", 14, 0},
        {"00000000001011", 14, 1},
        {"0000000000110", 14, 2},
        {"0000000001000", 14, 3},
        {"00000000001001", 15, 0},
        {"00000000001000", 15, 1},
        {"00000000001010", 15, 2},
        {"0000000000001", 15, 3},
        {"00000000000111", 16, 0},
        {"00000000000110", 16, 1},
        {"00000000000101", 16, 2},
        {"00000000000100", 16, 3},
    },
    {
        // nC 4 to 7
        {"1111", 0, 0},        {"001111", 1, 0},      {"1110", 1, 1},        {"001011", 2, 0},
        {"01111", 2, 1},       {"1101", 2, 2},        {"001000", 3, 0},      {"01100", 3, 1},
        {"01110", 3, 2},       {"1100", 3, 3},        {"0001111", 4, 0},     {"01010", 4, 1},
        {"01011", 4, 2},       {"1011", 4, 3},        {"0001011", 5, 0},     {"01000", 5, 1},
        {"01001", 5, 2},       {"1010", 5, 3},        {"0001001", 6, 0},     {"001110", 6, 1},
        {"001101", 6, 2},      {"1001", 6, 3},        {"0001000", 7, 0},     {"001010", 7, 1},
        {"001001", 7, 2},      {"1000", 7, 3},        {"00001111", 8, 0},    {"0001110", 8, 1},
        {"0001101", 8, 2},     {"01101", 8, 3},       {"00001011", 9, 0},    {"00001110", 9, 1},
        {"0001010", 9, 2},     {"001100", 9, 3},      {"000001111", 10, 0},  {"00001010", 10, 1},
        {"00001101", 10, 2},   {"0001100", 10, 3},    {"000001011", 11, 0},  {"000001110", 11, 1},
        {"00001001", 11, 2},   {"00001100", 11, 3},   {"000001000", 12, 0},  {"000001010", 12, 1},
        {"000001101", 12, 2},  {"00001000", 12, 3},   {"0000001101", 13, 0}, {"000000111", 13, 1},
        {"000001001", 13, 2},  {"000001100", 13, 3},  {"0000001001", 14, 0}, {"0000001100", 14, 1},
        {"0000001011", 14, 2}, {"0000001010", 14, 3}, {"0000000101", 15, 0}, {"0000001000", 15, 1},
        {"0000000111", 15, 2}, {"0000000110", 15, 3}, {"0000000001", 16, 0}, {"0000000100", 16, 1},
        {"0000000011", 16, 2}, {"0000000010", 16, 3},
    },
    {
        // nC 8 and up
        {"000011", 0, 0},  {"000000", 1, 0},  {"000001", 1, 1},  {"000100", 2, 0},  {"000101", 2, 1},
        {"000110", 2, 2},  {"001000", 3, 0},  {"001001", 3, 1},  {"001010", 3, 2},  {"001011", 3, 3},
        {"001100", 4, 0},  {"001101", 4, 1},  {"001110", 4, 2},  {"001111", 4, 3},  {"010000", 5, 0},
        {"010001", 5, 1},  {"010010", 5, 2},  {"010011", 5, 3},  {"010100", 6, 0},  {"010101", 6, 1},
        {"010110", 6, 2},  {"010111", 6, 3},  {"011000", 7, 0},  {"011001", 7, 1},  {"011010", 7, 2},
        {"011011", 7, 3},  {"011100", 8, 0},  {"011101", 8, 1},  {"011110", 8, 2},  {"011111", 8, 3},
        {"100000", 9, 0},  {"100001", 9, 1},  {"100010", 9, 2},  {"100011", 9, 3},  {"100100", 10, 0},
        {"100101", 10, 1}, {"100110", 10, 2}, {"100111", 10, 3}, {"101000", 11, 0}, {"101001", 11, 1},
        {"101010", 11, 2}, {"101011", 11, 3}, {"101100", 12, 0}, {"101101", 12, 1}, {"101110", 12, 2},
        {"101111", 12, 3}, {"110000", 13, 0}, {"110001", 13, 1}, {"110010", 13, 2}, {"110011", 13, 3},
        {"110100", 14, 0}, {"110101", 14, 1}, {"110110", 14, 2}, {"110111", 14, 3}, {"111000", 15, 0},
        {"111001", 15, 1}, {"111010", 15, 2}, {"111011", 15, 3}, {"111100", 16, 0}, {"111101", 16, 1},
        {"111110", 16, 2}, {"111111", 16, 3},
    },
    {
        // chroma DC (nC -1)
        {"01", 0, 0},     {"000111", 1, 0},   {"1", 1, 1},        {"000100", 2, 0},  {"000110", 2, 1},
        {"001", 2, 2},    {"000011", 3, 0},   {"0000011", 3, 1},  {"0000010", 3, 2}, {"000101", 3, 3},
        {"000010", 4, 0}, {"00000011", 4, 1}, {"00000010", 4, 2}, {"0000000", 4, 3}, {"", 0, 0},
        {"", 0, 0},       {"", 0, 0},         {"", 0, 0},         {"", 0, 0},        {"", 0, 0},
        {"", 0, 0},       {"", 0, 0},         {"", 0, 0},         {"", 0, 0},        {"", 0, 0},
        {"", 0, 0},       {"", 0, 0},         {"", 0, 0},         {"", 0, 0},        {"", 0, 0},
        {"", 0, 0},       {"", 0, 0},         {"", 0, 0},         {"", 0, 0},        {"", 0, 0},
        {"", 0, 0},       {"", 0, 0},         {"", 0, 0},         {"", 0, 0},        {"", 0, 0},
        {"", 0, 0},       {"", 0, 0},         {"", 0, 0},         {"", 0, 0},        {"", 0, 0},
        {"", 0, 0},       {"", 0, 0},         {"", 0, 0},         {"", 0, 0},        {"", 0, 0},
        {"", 0, 0},       {"", 0, 0},         {"", 0, 0},         {"", 0, 0},        {"", 0, 0},
        {"", 0, 0},       {"", 0, 0},         {"", 0, 0},         {"", 0, 0},        {"", 0, 0},
        {"", 0, 0},       {"", 0, 0},
    },
};
// total_zeros codes of 4x4 blocks by TotalCoeff − 1, then total_zeros.
constexpr const char* kTotalZeros[15][16] = {
    {"1", "011", "010", "0011", "0010", "00011", "00010", "000011", "000010", "0000011", "0000010", "00000011",
     "00000010", "000000011", "000000010", "000000001"},
    {"111", "110", "101", "100", "011", "0101", "0100", "0011", "0010", "00011", "00010", "000011", "000010", "000001",
     "000000"},
    {"0101", "111", "110", "101", "0100", "0011", "100", "011", "0010", "00011", "00010", "000001", "00001", "000000"},
    {"00011", "111", "0101", "0100", "110", "101", "100", "0011", "011", "0010", "00010", "00001", "00000"},
    {"0101", "0100", "0011", "111", "110", "101", "100", "011", "0010", "00001", "0001", "00000"},
    {"000001", "00001", "111", "110", "101", "100", "011", "010", "0001", "001", "000000"},
    {"000001", "00001", "101", "100", "011", "11", "010", "0001", "001", "000000"},
    {"000001", "0001", "00001", "011", "11", "10", "010", "001", "000000"},
    {"000001", "000000", "0001", "11", "10", "001", "01", "00001"},
    {"00001", "00000", "001", "11", "10", "01", "0001"},
    {"0000", "0001", "001", "010", "1", "011"},
    {"0000", "0001", "01", "1", "001"},
    {"000", "001", "1", "01"},
    {"00", "01", "1"},
    {"0", "1"},
};
// total_zeros codes of 2x2 chroma DC blocks by TotalCoeff − 1, then total_zeros.
constexpr const char* kTotalZerosChromaDc[3][4] = {
    {"1", "01", "001", "000"},
    {"1", "01", "00"},
    {"1", "0"},
};
// run_before codes by min(zerosLeft, 7) − 1, then run_before.
constexpr const char* kRunBefore[7][15] = {
    {"1", "0"},
    {"1", "01", "00"},
    {"11", "10", "01", "00"},
    {"11", "10", "01", "001", "000"},
    {"11", "10", "011", "010", "001", "000"},
    {"11", "000", "001", "011", "010", "101", "100"},
    {"111", "110", "101", "100", "011", "010", "001", "0001", "00001", "000001", "0000001", "00000001", "000000001",
     "0000000001", "00000000001"},
};

// The inter coded_block_pattern of each codeNum, then the intra one (4:2:0).
constexpr std::uint8_t kInterPattern[48] = {0,  16, 1,  2,  4,  8,  32, 3,  5,  10, 12, 15, 47, 7,  11, 13,
                                            14, 6,  9,  31, 35, 37, 42, 44, 33, 34, 36, 40, 39, 43, 45, 46,
                                            17, 18, 20, 24, 19, 21, 26, 28, 23, 27, 29, 30, 22, 25, 38, 41};
// Used for I_NxN macroblocks alone, as I_16x16 carries its pattern in the macroblock type. The low
// four bits stand for the 8 × 8 luma blocks, the rest is 0 for no chroma, 1 for its DC and 2 for
// DC and AC: codeNum 0 gives 47, which is luma 15 and chroma 2.
constexpr std::uint8_t kIntraPattern[48] = {47, 31, 15, 0,  23, 27, 29, 30, 7,  11, 13, 14, 39, 43, 45, 46,
                                            16, 3,  5,  10, 12, 19, 21, 26, 28, 35, 37, 42, 44, 1,  2,  4,
                                            8,  17, 18, 20, 24, 6,  9,  22, 25, 32, 33, 34, 36, 40, 38, 41};

// An mb_type of 5 is therefore intra type 0 (I_NxN), and 30 is intra type 25, raw samples.
constexpr std::uint32_t kIntraTypes = 5;  // P slices number the intra types from 5
constexpr std::uint32_t kIntraPcm = 25;
// The samples of a 4:2:0 macroblock at 8 bits: 256 of luma and 64 for each of the two chroma
// components.
constexpr int kPcmBits = 384 * 8;

// A table of variable-length codes, looked up in two steps: by how many
// zeros the next bits start with, then by the few bits after the first one.
class VlcTable {
 public:
  // What a lookup gives: the decoded value and how many bits its code takes, which is how far the
  // reader must move.
  struct Entry {
    std::uint16_t value = 0;
    std::uint8_t length = 0;  // 0: no code starts this way
  };
  // Only files the code under its count of leading zeros; match finds it once build has run. The
  // view is kept until then, so the characters must live that long, as the string literals of the
  // tables do.
  void add(std::string_view bits, std::uint16_t value) {
    if (bits.empty()) return;
    const auto zeros = bits.find('1');
    // A code without a 1 has no bit to split at, and zeros that follow it in the stream would blur
    // its length, so it is kept apart and compared by length.
    if (zeros == std::string_view::npos) {
      allZero_.push_back({value, static_cast<std::uint8_t>(bits.size())});
      return;
    }
    Group& g = byZeros_[zeros];
    const auto suffix = bits.substr(zeros + 1);
    g.pending.push_back({suffix, {value, static_cast<std::uint8_t>(bits.size())}});
    // The longest suffix sets the size of the group's slot table, so shorter ones have to be
    // spread over several slots.
    g.suffixBits = std::max(g.suffixBits, static_cast<int>(suffix.size()));
  }
  // Spreads each code over the slots of every suffix that starts with it.
  void build() {
    for (Group& g : byZeros_) {
      // A group without codes gets one slot of length 0, so match can index it like any other.
      g.slots.assign(std::size_t{1} << g.suffixBits, Entry{});
      for (const auto& [suffix, entry] : g.pending) {
        std::size_t first = 0;
        for (const char c : suffix) first = first << 1 | (c == '1');
        const int spare = g.suffixBits - static_cast<int>(suffix.size());
        // The unused low bits are free, so a short suffix owns a run of slots. In the second row
        // of kTotalZeros the codes 0100, 0101 and 011 share one leading zero: their suffixes 00
        // and 01 take slots 0 and 1, and the suffix 1, with one bit to spare, takes slots 2 and 3.
        first <<= spare;
        for (std::size_t i = 0; i < std::size_t{1} << spare; ++i) g.slots[first + i] = entry;
      }
      g.pending.clear();
    }
  }
  // The code the 16 bits `next` (first bit highest) start with.
  Entry match(std::uint16_t next) const {
    // Counted within 16 bits, so the result is 0 to 16; 16 means there is no 1 to index a group
    // by.
    const int zeros = std::countl_zero(next);
    if (zeros < 16) {
      const Group& g = byZeros_[static_cast<std::size_t>(zeros)];
      // Drops the zeros and the first 1, and the mask clears what moved above bit 15, so the
      // suffix starts at the highest of the 16 bits.
      const std::uint32_t after = static_cast<std::uint32_t>(next) << (zeros + 1) & 0xffffu;
      // With no suffix bits the shift is by 16 and gives slot 0, the only one there is.
      const Entry e = g.slots[after >> (16 - g.suffixBits)];
      if (e.length) return e;
    }
    // Reached when no code with a 1 fits. The zeros seen may outnumber those of the code, as the
    // next code can begin with zeros too: 0000001 under nC 8 and up has six zeros, finds no group
    // entry, and matches 000000.
    for (const auto& e : allZero_)
      if (e.length <= zeros) return e;
    return {};
  }

 private:
  // The codes that share one count of leading zeros. They wait in pending until suffixBits is
  // final, then move to slots, indexed by the suffixBits bits after the first 1.
  struct Group {
    int suffixBits = 0;
    std::vector<Entry> slots{1};
    std::vector<std::pair<std::string_view, Entry>> pending;
  };
  // Indexed by leading zeros, 0 to 15, which is why match must not look here when all 16 bits are
  // zero.
  std::array<Group, 16> byZeros_;
  std::vector<Entry> allZero_;
};

// The lookup form of the code strings above. Which table applies depends on what has been decoded
// so far, so the arrays are indexed by context: nC class, TotalCoeff − 1, or zeros left.
struct Tables {
  std::array<VlcTable, 5> coeffToken;  // value: TotalCoeff × 4 + TrailingOnes
  std::array<VlcTable, 15> totalZeros;
  std::array<VlcTable, 3> totalZerosChromaDc;
  std::array<VlcTable, 7> runBefore;

  Tables() {
    for (std::size_t t = 0; t < coeffToken.size(); ++t) {
      // Both numbers go into one value, which readBlock splits again by dividing by 4: 5
      // coefficients with 3 trailing ones become 23. TrailingOnes is at most 3, so the two cannot
      // mix.
      for (const auto& c : kCoeffTokens[t])
        if (c.bits) coeffToken[t].add(c.bits, static_cast<std::uint16_t>(c.totalCoeff * 4 + c.trailingOnes));
      coeffToken[t].build();
    }
    fill(totalZeros, kTotalZeros);
    fill(totalZerosChromaDc, kTotalZerosChromaDc);
    fill(runBefore, kRunBefore);
  }
  // The rows differ in length, and the places past the end of a row are null pointers, which are
  // passed over. The position of a code in its row is its value.
  template <std::size_t N, std::size_t M>
  static void fill(std::array<VlcTable, N>& tables, const char* const (&codes)[N][M]) {
    for (std::size_t t = 0; t < N; ++t) {
      for (std::size_t v = 0; v < M; ++v)
        if (codes[t][v]) tables[t].add(codes[t][v], static_cast<std::uint16_t>(v));
      tables[t].build();
    }
  }
};

// Built on the first call and shared by later ones; the language makes this first construction run
// once even when threads meet here, and the tables are not changed afterwards.
const Tables& tables() {
  static const Tables t;
  return t;
}

// The value of the code of `table` the next bits start with, read; none when no code does.
inline std::optional<std::uint16_t> readCode(h264::BitReader& r, const VlcTable& table) {
  // Sixteen bits are enough for any code, the longest coeff_token codes being that long. They are
  // only looked at here, so a failed match leaves the reader where it was.
  const auto e = table.match(static_cast<std::uint16_t>(r.peek(16)));
  if (!e.length) return std::nullopt;
  r.skip(e.length);
  return e.value;
}

// One macroblock as its neighbours see it.
struct Macroblock {
  // An intra macroblock, or one outside the slice, keeps the default motion it was created with.
  MacroblockMotion motion;
  // Starts at zero, and blocks that carry no residual stay so. That is the count their neighbours
  // must see when they choose a code table.
  std::array<std::uint8_t, 16> luma{};                  // TotalCoeff of each 4 × 4 block, raster order
  std::array<std::array<std::uint8_t, 4>, 2> chroma{};  // of each chroma AC block, per component
};

// Being unavailable and being intra are kept apart, though both have ref -1 and a zero vector:
// only a missing neighbour calls for a substitute in predictedVector or a zero vector in
// skipVector.
struct Neighbour {
  bool available = false;
  int ref = -1;  // 0 for an inter macroblock, -1 for intra or none
  std::int32_t x = 0, y = 0;
};

// The middle of the three: for 3, -1 and 7 the smaller of the first pair is -1, the larger capped
// by 7 is 3, and the result is 3.
std::int32_t median(std::int32_t a, std::int32_t b, std::int32_t c) {
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// Decodes one slice in a single pass. The macroblocks are held by their address in the picture,
// and a macroblock's entry is complete before a later one looks at it.
class SliceReader {
 public:
  // Keeps a reference to the reader, which must outlive this object and already stand at the first
  // bit of the slice data.
  SliceReader(h264::BitReader& bits, std::uint32_t firstMb, std::uint32_t total, int mbWidth)
      : r_(bits), firstMb_(firstMb), width_(static_cast<std::uint32_t>(mbWidth)), mbs_(total) {}

  // Alternates between a run of skipped macroblocks and one coded macroblock until the stop bit is
  // reached. False means that the data broke the syntax or used something not handled, and what
  // was gathered is then incomplete.
  bool readData() {
    const std::size_t stop = h264::rbspStopBit(r_.bytes()).value_or(0);
    std::uint32_t addr = firstMb_;
    bool more = true;
    while (more) {
      const std::uint32_t run = r_.ue();
      // The run is compared with the macroblocks left, because adding a large run to the address
      // could wrap around in 32 bits.
      if (!r_.ok() || run > mbs_.size() - addr) return false;
      // Skipped macroblocks carry no vector but still have one, derived from their neighbours.
      // They must be filled in address order, as each may be the left neighbour of the next.
      for (std::uint32_t i = 0; i < run; ++i, ++addr) mbs_[addr].motion = skipVector(addr);
      // A slice may end with skipped macroblocks, so the end is looked for after a run. A run of 0
      // promises a coded macroblock, and no check is made.
      if (run > 0) more = r_.position() < stop;
      if (!more) break;
      if (addr >= mbs_.size() || !readMacroblock(addr)) return false;
      ++addr;
      more = r_.position() < stop;
    }
    return r_.ok();
  }

  // One entry per macroblock of the picture, in address order, also for those before or after the
  // slice.
  std::vector<MacroblockMotion> motion() const {
    std::vector<MacroblockMotion> out;
    out.reserve(mbs_.size());
    for (const auto& mb : mbs_) out.push_back(mb.motion);
    return out;
  }

 private:
  // Prediction does not cross slices, so a neighbour counts from the slice's first macroblock on,
  // and only when it has been decoded before this one.
  bool available(std::uint32_t addr, std::uint32_t neighbour) const {
    return neighbour >= firstMb_ && neighbour < addr;
  }
  std::optional<std::uint32_t> left(std::uint32_t addr) const {
    // The column test comes first: at the left edge, address − 1 is the end of the row above, or
    // wraps around at address 0.
    if (addr % width_ == 0 || !available(addr, addr - 1)) return std::nullopt;
    return addr - 1;
  }
  std::optional<std::uint32_t> above(std::uint32_t addr) const {
    if (addr < width_ || !available(addr, addr - width_)) return std::nullopt;
    return addr - width_;
  }

  // `at` is signed and wide so that a position before the picture is negative and not a huge
  // address. `exists` carries the caller's test for the picture's edges, which an address alone
  // cannot show.
  Neighbour neighbour(std::uint32_t addr, bool exists, std::int64_t at) const {
    if (!exists || at < 0 || !available(addr, static_cast<std::uint32_t>(at))) return {};
    const MacroblockMotion& m = mbs_[static_cast<std::size_t>(at)].motion;
    return m.inter ? Neighbour{true, 0, m.x, m.y} : Neighbour{true, -1, 0, 0};
  }
  Neighbour neighbourA(std::uint32_t addr) const { return neighbour(addr, addr % width_ != 0, std::int64_t{addr} - 1); }
  Neighbour neighbourB(std::uint32_t addr) const {
    return neighbour(addr, addr >= width_, std::int64_t{addr} - width_);
  }

  // The predicted vector of a 16 × 16 partition with reference 0.
  MacroblockMotion predictedVector(std::uint32_t addr) const {
    const bool top = addr >= width_, leftEdge = addr % width_ == 0, rightEdge = addr % width_ == width_ - 1;
    Neighbour a = neighbourA(addr), b = neighbourB(addr);
    Neighbour c = neighbour(addr, top && !rightEdge, std::int64_t{addr} - width_ + 1);
    // Above right is missing at the right edge or outside the slice; above left then takes its
    // place.
    if (!c.available) c = neighbour(addr, top && !leftEdge, std::int64_t{addr} - width_ - 1);
    // In the first row of a slice the left macroblock may be all there is. Copying it to the other
    // two makes the median its own vector, where zeros would have pulled it to 0.
    if (!b.available && !c.available && a.available) b = c = a;
    const int matching = (a.ref == 0) + (b.ref == 0) + (c.ref == 0);
    // A single neighbour that uses the reference decides alone. Otherwise the median is taken with
    // zeros for intra or missing ones: (4, 0), intra and (8, -4) give (4, 0).
    if (matching == 1) {
      const Neighbour& only = a.ref == 0 ? a : b.ref == 0 ? b : c;
      return {true, only.x, only.y};
    }
    return {true, median(a.x, b.x, c.x), median(a.y, b.y, c.y)};
  }

  MacroblockMotion skipVector(std::uint32_t addr) const {
    const Neighbour a = neighbourA(addr), b = neighbourB(addr);
    const auto still = [](const Neighbour& n) { return n.ref == 0 && n.x == 0 && n.y == 0; };
    // A skipped macroblock stands still at the slice's edge or beside a neighbour that stands
    // still. An intra neighbour is not still, as its ref is -1, so it leads on to the ordinary
    // prediction.
    if (!a.available || !b.available || still(a) || still(b)) return {true, 0, 0};
    return predictedVector(addr);
  }

  // Reads one macroblock that is not skipped, up to its last residual bit. The syntax elements
  // have to be taken in exactly this order even where the value is not needed, or all that follows
  // is misread.
  bool readMacroblock(std::uint32_t addr) {
    Macroblock& mb = mbs_[addr];
    const std::uint32_t type = r_.ue();
    int lumaPattern = 0, chromaPattern = 0;
    bool intra16 = false;
    if (type < kIntraTypes) {
      if (type != 0) return false;  // P_L0_16x16 alone
      // The vector's difference follows the type directly: with a single reference, which
      // readSliceMotion insists on, no reference index is coded.
      const std::int32_t dx = r_.se(), dy = r_.se();
      const MacroblockMotion p = predictedVector(addr);
      mb.motion = {true, p.x + dx, p.y + dy};
      const std::uint32_t code = r_.ue();
      // The pattern tables have 48 entries, and a ue code can be larger.
      if (code >= 48) return false;
      lumaPattern = kInterPattern[code] & 15;
      chromaPattern = kInterPattern[code] >> 4;
    } else {
      const std::uint32_t intraType = type - kIntraTypes;
      if (intraType == kIntraPcm) {
        // Raw samples start at a byte boundary. They have no coefficient counts, and the standard
        // has neighbours treat each block as if it had 16.
        r_.align();
        r_.skip(kPcmBits);
        mb.luma.fill(16);
        for (auto& c : mb.chroma) c.fill(16);
        return r_.ok();
      }
      if (intraType > kIntraPcm) return false;
      if (intraType == 0) {  // I_NxN: a predicted or a coded mode for each 4 × 4 block
        // A flag of 1 takes the predicted mode; after a 0, three more bits name the mode.
        for (int i = 0; i < 16; ++i)
          if (!r_.bit()) r_.skip(3);
        r_.ue();  // intra_chroma_pred_mode
        const std::uint32_t code = r_.ue();
        if (code >= 48) return false;
        lumaPattern = kIntraPattern[code] & 15;
        chromaPattern = kIntraPattern[code] >> 4;
      } else {
        intra16 = true;
        r_.ue();  // intra_chroma_pred_mode
        // Types 1 to 24 fold prediction mode, chroma pattern and luma pattern into one number.
        // Type 18 gives luma 15, and 17 / 4 % 3 = 1, so chroma has DC only.
        lumaPattern = intraType >= 13 ? 15 : 0;
        chromaPattern = static_cast<int>((intraType - 1) / 4 % 3);
      }
    }
    // Without residual there is no mb_qp_delta either, so nothing more may be read. I_16x16 is the
    // exception: it codes both even when its patterns are 0, for its luma DC block.
    if (lumaPattern == 0 && chromaPattern == 0 && !intra16) return r_.ok();
    r_.se();  // mb_qp_delta
    return readResidual(addr, lumaPattern, chromaPattern, intra16) && r_.ok();
  }

  // nC of a block from the TotalCoeff of the blocks left of and above it.
  static int averaged(std::optional<int> a, std::optional<int> b) {
    // Rounds up: 3 and 4 give 4. With one neighbour its count is taken as it is, and with none the
    // result is 0.
    if (a && b) return (*a + *b + 1) >> 1;
    return a ? *a : b ? *b : 0;
  }
  // At the macroblock's own left or top edge the count comes from the last column of the
  // macroblock to the left or the bottom row of the one above, if these are in the slice.
  int lumaContext(std::uint32_t addr, int bx, int by) const {
    const Macroblock& mb = mbs_[addr];
    std::optional<int> a, b;
    if (bx > 0)
      a = mb.luma[static_cast<std::size_t>(bx - 1 + 4 * by)];
    else if (auto l = left(addr))
      a = mbs_[*l].luma[static_cast<std::size_t>(3 + 4 * by)];
    if (by > 0)
      b = mb.luma[static_cast<std::size_t>(bx + 4 * (by - 1))];
    else if (auto t = above(addr))
      b = mbs_[*t].luma[static_cast<std::size_t>(bx + 12)];
    return averaged(a, b);
  }
  // As for luma, but on the 2 × 2 AC blocks of one component: Cb and Cr do not lend each other
  // counts.
  int chromaContext(std::uint32_t addr, std::size_t component, int bx, int by) const {
    const auto& own = mbs_[addr].chroma[component];
    std::optional<int> a, b;
    if (bx > 0)
      a = own[static_cast<std::size_t>(2 * by)];
    else if (auto l = left(addr))
      a = mbs_[*l].chroma[component][static_cast<std::size_t>(1 + 2 * by)];
    if (by > 0)
      b = own[static_cast<std::size_t>(bx)];
    else if (auto t = above(addr))
      b = mbs_[*t].chroma[component][static_cast<std::size_t>(bx + 2)];
    return averaged(a, b);
  }

  // Takes the blocks in stream order: luma DC, luma, the DC of both chroma components, then their
  // AC. Counts are stored at once, because the next block's context may need them.
  bool readResidual(std::uint32_t addr, int lumaPattern, int chromaPattern, bool intra16) {
    Macroblock& mb = mbs_[addr];
    // The DC block borrows the context of block 0, and its count is not kept: neighbours see the
    // AC counts, and codedBlocks gets no bit for a block with DC alone.
    if (intra16 && readBlock(lumaContext(addr, 0, 0), 16) < 0) return false;
    for (int i8 = 0; i8 < 4; ++i8) {
      if (!(lumaPattern & 1 << i8)) continue;
      for (int i4 = 0; i4 < 4; ++i4) {
        // Blocks come in groups of four per 8 × 8 quarter but are stored in raster order: i8 = 1
        // and i4 = 2 is column 2, row 1, index 6.
        const int bx = i8 % 2 * 2 + i4 % 2, by = i8 / 2 * 2 + i4 / 2;
        const int n = readBlock(lumaContext(addr, bx, by), intra16 ? 15 : 16);
        if (n < 0) return false;
        mb.luma[static_cast<std::size_t>(bx + 4 * by)] = static_cast<std::uint8_t>(n);
        if (n > 0) mb.motion.codedBlocks |= static_cast<std::uint16_t>(1u << (bx + 4 * by));
      }
    }
    // Pattern 1 or 2 brings the DC blocks of both components; only 2 brings AC as well.
    if (chromaPattern & 3)
      for (int c = 0; c < 2; ++c)
        if (readBlock(-1, 4) < 0) return false;
    if (chromaPattern & 2)
      for (std::size_t c = 0; c < 2; ++c)
        for (int b = 0; b < 4; ++b) {
          const int n = readBlock(chromaContext(addr, c, b % 2, b / 2), 15);
          if (n < 0) return false;
          mb.chroma[c][static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(n);
        }
    return true;
  }

  // Reads residual_block_cavlc and gives its TotalCoeff, or -1.
  int readBlock(int nC, int maxCoeff) {
    const Tables& t = tables();
    // Turns nC into a row of kCoeffTokens: -1 marks chroma DC, and the others go by 0 to 1, 2 to
    // 3, 4 to 7, and 8 and up.
    const std::size_t table = nC < 0 ? 4 : nC < 2 ? 0 : nC < 4 ? 1 : nC < 8 ? 2 : 3;
    const auto token = readCode(r_, t.coeffToken[table]);
    if (!token) return -1;
    const int total = *token / 4, trailing = *token % 4;
    // AC blocks hold 15 coefficients and chroma DC 4, yet the tables can code more. Refusing that
    // here also keeps total − 1 inside the total_zeros tables below.
    if (total > maxCoeff) return -1;
    if (total == 0) return 0;
    // Blocks with many coefficients tend to have large levels, so theirs begin with a one-bit
    // suffix.
    int suffixLength = total > 10 && trailing < 3 ? 1 : 0;
    for (int i = 0; i < total; ++i) {
      if (i < trailing) {
        r_.skip(1);  // trailing_ones_sign_flag
        continue;
      }
      const int prefix = r_.leadingZeros();
      if (prefix < 0) return -1;
      // The level itself is not wanted, but its size decides how long the next one's suffix is, so
      // it has to be worked out in full.
      std::int64_t code = std::int64_t{std::min(15, prefix)} << suffixLength;
      const int suffixSize = prefix == 14 && suffixLength == 0 ? 4 : prefix >= 15 ? prefix - 3 : suffixLength;
      if (suffixSize > 0) code += r_.bits(suffixSize);
      if (prefix >= 15 && suffixLength == 0) code += 15;
      if (prefix >= 16) code += (std::int64_t{1} << (prefix - 3)) - 4096;
      // With fewer than three trailing ones, the first other level cannot be 1 or -1, since it
      // would have counted as one more; the code therefore leaves out those two values.
      if (i == trailing && trailing < 3) code += 2;
      const std::int64_t magnitude = code % 2 == 0 ? (code + 2) / 2 : (code + 1) / 2;
      if (suffixLength == 0) suffixLength = 1;
      // Suffixes grow with the levels, up to 6 bits. A first level with prefix 4, no suffix and no
      // trailing ones has code 4 + 2 = 6 and magnitude 4; suffixLength becomes 1, and as 4 is more
      // than 3, then 2.
      if (magnitude > (3 << (suffixLength - 1)) && suffixLength < 6) ++suffixLength;
    }
    int zerosLeft = 0;
    // A full block has no room for zeros, and no total_zeros is coded for it.
    if (total < maxCoeff) {
      const auto zeros = readCode(r_, maxCoeff == 4 ? t.totalZerosChromaDc[static_cast<std::size_t>(total - 1)]
                                                    : t.totalZeros[static_cast<std::size_t>(total - 1)]);
      // Blocks of 15 share the tables of blocks of 16, which can name one zero too many.
      if (!zeros || *zeros > maxCoeff - total) return -1;
      zerosLeft = *zeros;
    }
    // The last coefficient's run is never coded, as it takes the zeros that remain; with none
    // left, the other runs are not coded either.
    for (int i = 0; i < total - 1 && zerosLeft > 0; ++i) {
      const auto run = readCode(r_, t.runBefore[static_cast<std::size_t>(std::min(zerosLeft, 7) - 1)]);
      // The last table serves 7 zeros and more, so it can code a run longer than what is left.
      if (!run || *run > zerosLeft) return -1;
      zerosLeft -= *run;
    }
    return total;
  }

  h264::BitReader& r_;
  std::uint32_t firstMb_;
  std::uint32_t width_;
  std::vector<Macroblock> mbs_;
};

}  // namespace

// Gives the motion of a whole picture's macroblocks from one slice, or nothing when the slice
// cannot be read or uses a feature not handled here.
std::optional<std::vector<MacroblockMotion>> readSliceMotion(std::span<const std::uint8_t> nal,
                                                             const SkipLayout& layout, int mbWidth) {
  // The addresses are turned into rows and columns by this width, so the picture must consist of
  // whole rows.
  if (mbWidth <= 0 || layout.macroblocks % static_cast<std::uint32_t>(mbWidth) != 0) return std::nullopt;
  const auto slice = readSlice(nal, layout);
  if (!slice) return std::nullopt;
  const h264::SliceHeader& h = slice->header;
  if (h.type() == h264::SliceType::kI) return std::vector<MacroblockMotion>(layout.macroblocks);
  // One reference, no reordering, sliding window marking.
  if (h.type() != h264::SliceType::kP || h.numRefIdxL0ActiveMinus1 != 0 || h.refPicListModificationL0 ||
      h.adaptiveRefPicMarkingMode)
    return std::nullopt;
  h264::BitReader r(slice->rbsp);
  r.skip(slice->dataBit);
  SliceReader reader(r, h.firstMbInSlice, layout.macroblocks, mbWidth);
  if (!reader.readData()) return std::nullopt;
  return reader.motion();
}

namespace {

// The luma lines a macroblock starting at line `at` reads along an axis
// where its vector is `v` quarter samples. Six-tap luma filters reach two
// lines before and three after; chroma's bilinear one a line after.
LinesRead linesRead(std::int64_t at, std::int32_t v) {
  const std::int64_t lumaFirst = at + (v >> 2) - (v & 3 ? 2 : 0);
  const std::int64_t lumaLast = at + 15 + (v >> 2) + (v & 3 ? 3 : 0);
  const std::int64_t chromaFirst = at / 2 + (v >> 3), chromaLast = at / 2 + 7 + (v >> 3) + (v & 7 ? 1 : 0);
  // The range is not cut to the picture, so it may start below 0 or end past the last line.
  return {std::min(lumaFirst, 2 * chromaFirst), std::max(lumaLast, 2 * chromaLast + 1)};
}

// Joins the ranges that `read` gives for the inter macroblocks, skipped ones included, into one
// range, with any gaps between them. Nothing is returned when no macroblock is inter.
template <class Read>
std::optional<LinesRead> overInter(const std::vector<MacroblockMotion>& motion, int mbWidth, Read read) {
  std::optional<LinesRead> lines;
  if (mbWidth <= 0) return lines;
  for (std::size_t addr = 0; addr < motion.size(); ++addr) {
    const MacroblockMotion& m = motion[addr];
    if (!m.inter) continue;
    const auto width = static_cast<std::size_t>(mbWidth);
    const LinesRead r = read(static_cast<std::int64_t>(addr % width), static_cast<std::int64_t>(addr / width), m);
    lines = lines ? LinesRead{std::min(lines->first, r.first), std::max(lines->last, r.last)} : r;
  }
  return lines;
}

}  // namespace

std::optional<LinesRead> rowsRead(const std::vector<MacroblockMotion>& motion, int mbWidth) {
  return overInter(motion, mbWidth,
                   [](std::int64_t, std::int64_t row, const MacroblockMotion& m) { return linesRead(16 * row, m.y); });
}

// The filters reach equally far along both axes, and 4:2:0 halves the width as well as the height,
// so linesRead serves here with columns for lines.
std::optional<LinesRead> columnsRead(const std::vector<MacroblockMotion>& motion, int mbWidth) {
  return overInter(motion, mbWidth, [](std::int64_t column, std::int64_t, const MacroblockMotion& m) {
    return linesRead(16 * column, m.x);
  });
}

}  // namespace dovrin::writer
