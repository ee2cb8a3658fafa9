// SPDX-License-Identifier: GPL-2.0-or-later
// The MP4 boxes against layouts worked out by hand, and the muxer's file at
// every moment a crash could leave it, read back with ffprobe and ffmpeg.
#include "writer/mp4/muxer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "media_files.h"
#include "writer/h264/syntax.h"
#include "writer/mp4/boxes.h"

namespace dovrin::platform {
namespace {

namespace mp4 = writer::mp4;
namespace h264 = writer::h264;
using Bytes = std::vector<std::uint8_t>;

Bytes hex(std::string_view text) {
  Bytes out;
  std::string digits;
  for (const char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

std::string hexText(const Bytes& b) {
  std::string out;
  char two[3];
  for (std::size_t i = 0; i < b.size(); ++i) {
    std::snprintf(two, sizeof two, "%02x", b[i]);
    out += two;
    if (i % 4 == 3) out += ' ';
  }
  return out;
}

// The box of `type` anywhere inside `boxes` (a search for its size and type), whole.
Bytes findBox(const Bytes& boxes, std::string_view type) {
  for (std::size_t i = 4; i + 4 <= boxes.size(); ++i) {
    if (std::string_view(reinterpret_cast<const char*>(&boxes[i]), 4) != type) continue;
    const std::size_t size = std::size_t{boxes[i - 4]} << 24 | std::size_t{boxes[i - 3]} << 16 |
                             std::size_t{boxes[i - 2]} << 8 | boxes[i - 1];
    if (size >= 8 && i - 4 + size <= boxes.size())
      return Bytes(boxes.begin() + static_cast<std::ptrdiff_t>(i - 4),
                   boxes.begin() + static_cast<std::ptrdiff_t>(i - 4 + size));
  }
  return {};
}

mp4::TrackFormat smallFormat() {
  mp4::TrackFormat f;
  f.width = 320;
  f.height = 240;
  f.fps = 30;
  f.timescale = 15360;
  f.avcC = hex("01 42 c0 0d ff e1 0004 6742c00d e1 01 0002 68ce");
  return f;
}

mp4::SampleTable smallTable(std::uint64_t secondChunkAt) {
  mp4::SampleTable t;
  t.sizes = {100, 20, 30};
  t.durations = {512, 512, 1024};
  t.syncSamples = {1};
  t.chunks = {{100, 2}, {secondChunkAt, 1}};
  return t;
}

struct LayoutCase {
  const char* name;
  std::function<Bytes()> make;
  const char* expected;
};

class BoxLayout : public ::testing::TestWithParam<LayoutCase> {};

// Catches a box whose fields, sizes or byte order differ from the MP4 layout.
TEST_P(BoxLayout, MatchesTheHandWrittenBytes) {
  EXPECT_EQ(hexText(GetParam().make()), hexText(hex(GetParam().expected)));
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, BoxLayout,
    ::testing::Values(
        LayoutCase{"FileTypeAsFfmpegWritesIt", [] { return mp4::fileTypeBox(); },
                   "00000020 66747970 69736f6d 00000200 69736f6d 69736f32 61766331 6d703431"},
        LayoutCase{"MediaDataHeader", [] { return mp4::mediaDataHeader(100); }, "0000006c 6d646174"},
        LayoutCase{"MediaDataHeaderOver4GiB", [] { return mp4::mediaDataHeader(0x100000000); },
                   "00000001 6d646174 00000001 00000010"},
        LayoutCase{"FreeBox", [] { return mp4::freeBoxHeader(667); }, "0000029b 66726565"},
        LayoutCase{"FreeBoxOver4GiB", [] { return mp4::freeBoxHeader(0x100000000); },
                   "00000001 66726565 00000001 00000000"},
        LayoutCase{"DecoderConfigurationFromAnnexB",
                   [] { return *mp4::avcConfiguration(hex("00000001 6742c00d 00000001 68ce 000001 0605ff")); },
                   "01 42 c0 0d ff e1 0004 6742c00d 01 0002 68ce"},
        LayoutCase{"LengthPrefixedFromThreeAndFourByteStartCodes",
                   [] {
                     Bytes out;
                     mp4::appendLengthPrefixed(hex("00000001 0605ff80 000001 6588 84 00 000001 0188"), out);
                     return out;
                   },
                   // the zero before a start code belongs to the start code, not to the NAL before it
                   "00000004 0605ff80 00000003 658884 00000002 0188"},
        LayoutCase{"FragmentOfAKeyFrameAndAnother",
                   [] {
                     mp4::Fragment f;
                     f.sequence = 3;
                     f.decodeTime = 1024;
                     f.sizes = {100, 20};
                     f.durations = {512, 512};
                     f.keys = {true, false};
                     return mp4::fragmentBox(f, 8);
                   },
                   "00000070 6d6f6f66"
                   " 00000010 6d666864 00000000 00000003"
                   " 00000058 74726166"
                   "  00000010 74666864 00020000 00000001"
                   "  00000014 74666474 01000000 00000000 00000400"
                   "  0000002c 7472756e 00000701 00000002 00000078"
                   "   00000200 00000064 02000000"
                   "   00000200 00000014 01010000"},
        LayoutCase{"TimeToSampleRuns",
                   [] { return findBox(mp4::finishedMovieBox(smallFormat(), smallTable(300)), "stts"); },
                   "00000020 73747473 00000000 00000002 00000002 00000200 00000001 00000400"},
        LayoutCase{"SampleToChunkRuns",
                   [] { return findBox(mp4::finishedMovieBox(smallFormat(), smallTable(300)), "stsc"); },
                   "00000028 73747363 00000000 00000002 00000001 00000002 00000001 00000002 00000001 00000001"},
        LayoutCase{"SyncSamples", [] { return findBox(mp4::finishedMovieBox(smallFormat(), smallTable(300)), "stss"); },
                   "00000014 73747373 00000000 00000001 00000001"},
        LayoutCase{"ChunkOffsets",
                   [] { return findBox(mp4::finishedMovieBox(smallFormat(), smallTable(300)), "stco"); },
                   "00000018 7374636f 00000000 00000002 00000064 0000012c"},
        LayoutCase{"ChunkOffsetsPast4GiB",
                   [] { return findBox(mp4::finishedMovieBox(smallFormat(), smallTable(0x100000000)), "co64"); },
                   "00000020 636f3634 00000000 00000002 00000000 00000064 00000001 00000000"},
        LayoutCase{"MediaHeaderInTrackTime",  // 2048 / 15360 s
                   [] { return findBox(mp4::finishedMovieBox(smallFormat(), smallTable(300)), "mdhd"); },
                   "00000020 6d646864 00000000 00000000 00000000 00003c00 00000800 55c40000"},
        LayoutCase{"EditListInMilliseconds",  // 2048 / 15360 s is 133.3 ms, rounded up
                   [] { return findBox(mp4::finishedMovieBox(smallFormat(), smallTable(300)), "elst"); },
                   "0000001c 656c7374 00000000 00000001 00000086 00000000 00010000"},
        LayoutCase{"FragmentsAnnounced", [] { return findBox(mp4::fragmentedMovieBox(smallFormat()), "mvex"); },
                   "00000028 6d766578 00000020 74726578 00000000 00000001 00000001 00000000 00000000 00000000"}),
    dovrin::test::CaseName{});

// Catches a timescale other than the one FFmpeg's muxer chose for the same frame rate.
TEST(TrackTimescale, FrameRateDoubledPast10000) {
  EXPECT_EQ(mp4::trackTimescale(30), 15360u);
  EXPECT_EQ(mp4::trackTimescale(60), 15360u);
  EXPECT_EQ(mp4::trackTimescale(25), 12800u);
  EXPECT_EQ(mp4::trackTimescale(1), 16384u);
}

// Real H.264 pictures (x264 through the ffmpeg command line), one Annex B access unit each.
struct Encoded {
  Bytes headers;              // SPS and PPS
  std::vector<Bytes> frames;  // SEI (first frame only) and one slice
  std::vector<bool> keys;
};

Encoded encode(int frames, int fps, int keyInterval) {
  test::TempDir dir;
  const auto file = dir / "frames.h264";
  const auto r =
      test::runShell("ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=" + std::to_string(fps) + " -frames:v " +
                     std::to_string(frames) + " -c:v libx264 -profile:v baseline -preset superfast -threads 1 -g " +
                     std::to_string(keyInterval) + " -f h264 " + test::quoted(file));
  if (r.status != 0) throw std::runtime_error(r.out);
  std::ifstream in(file, std::ios::binary);
  const Bytes s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Encoded e;
  Bytes current;
  // Each NAL with its start code; a slice ends its picture.
  h264::forEachNalUnit(s, [&](std::span<const std::uint8_t> nal) {
    const auto header = h264::NalHeader::of(nal[0]);
    auto& into = header.type == h264::NalType::kSps || header.type == h264::NalType::kPps ? e.headers : current;
    into.insert(into.end(), {0, 0, 0, 1});
    into.insert(into.end(), nal.begin(), nal.end());
    if (header.isSlice()) {
      e.frames.push_back(std::move(current));
      e.keys.push_back(header.isIdr());
      current.clear();
    }
  });
  return e;
}

// A file in memory that keeps a copy of itself after every change, and
// halfway through every append, as a crash would leave it.
class RecordingFile : public OutputFile {
 public:
  struct State {
    Bytes bytes;
    int handed;  // pictures the muxer had taken when the state was left
    std::string moment;
  };

  std::optional<Error> append(std::span<const std::span<const std::uint8_t>> parts) override {
    for (const auto& p : parts) {
      bytes_.insert(bytes_.end(), p.begin(), p.begin() + static_cast<std::ptrdiff_t>(p.size() / 2));
      keep("halfway through an append");
      bytes_.insert(bytes_.end(), p.begin() + static_cast<std::ptrdiff_t>(p.size() / 2), p.end());
    }
    keep("after an append");
    return std::nullopt;
  }
  std::optional<Error> overwrite(std::uint64_t offset, std::span<const std::uint8_t> b) override {
    std::copy(b.begin(), b.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
    keep("after rewriting a box type");
    return std::nullopt;
  }
  std::optional<Error> sync() override { return std::nullopt; }
  std::optional<Error> close() override { return std::nullopt; }
  const std::filesystem::path& path() const override { return path_; }

  int handed = 0;
  const std::vector<State>& states() const { return states_; }

 private:
  void keep(const char* moment) { states_.push_back({bytes_, handed, moment}); }
  Bytes bytes_;
  std::vector<State> states_;
  const std::filesystem::path path_ = "x.mp4";
};

// ffprobe's packets of the file: pts and flags of each, in file order.
nlohmann::json packetsOf(const std::filesystem::path& file) {
  const auto r =
      test::runShell("ffprobe -v error -of json -show_entries packet=pts,flags -show_packets " + test::quoted(file));
  if (r.status != 0) return nullptr;
  return nlohmann::json::parse(r.out, nullptr, false).value("packets", nlohmann::json::array());
}

int topLevelBoxes(const Bytes& file, std::string_view type) {
  int count = 0;
  for (std::size_t at = 0; at + 8 <= file.size();) {
    const std::uint64_t size = std::uint64_t{file[at]} << 24 | std::uint64_t{file[at + 1]} << 16 |
                               std::uint64_t{file[at + 2]} << 8 | file[at + 3];
    if (std::string_view(reinterpret_cast<const char*>(&file[at + 4]), 4) == type) ++count;
    if (size < 8) break;
    at += size;
  }
  return count;
}

mp4::TrackFormat formatFor(const Encoded& e, std::uint32_t fps) {
  mp4::TrackFormat format;
  format.width = 320;
  format.height = 240;
  format.fps = fps;
  format.avcC = *mp4::avcConfiguration(e.headers);
  return format;
}

// Catches a moment, while recording or while finishing, at which a crash
// would leave a file that does not open, does not decode cleanly, loses
// more than one fragment, or shows pictures at the wrong times.
TEST(MuxerCrash, EveryStateTheFilePassesThroughIsPlayable) {
  constexpr int kFps = 30, kFrames = 75, kKeyInterval = 40;
  const Encoded e = encode(kFrames, kFps, kKeyInterval);
  ASSERT_EQ(e.frames.size(), static_cast<std::size_t>(kFrames));
  RecordingFile file;
  auto muxer = writer::Mp4Muxer::open(file, formatFor(e, kFps));
  ASSERT_TRUE(muxer) << muxer.error().description;
  for (int k = 0; k < kFrames; ++k) {
    ASSERT_FALSE(
        muxer.value()->writeSample(e.frames[static_cast<std::size_t>(k)], k, e.keys[static_cast<std::size_t>(k)]));
    file.handed = k + 1;
  }
  ASSERT_FALSE(muxer.value()->finish());

  test::TempDir dir;
  int before = 0;
  // From the first whole header on: a file cut inside its first 700 bytes holds no picture anyway.
  std::size_t first = 0;
  while (first < file.states().size() && file.states()[first].moment != std::string("after an append")) ++first;
  for (std::size_t s = first; s < file.states().size(); ++s) {
    const auto& state = file.states()[s];
    SCOPED_TRACE("state " + std::to_string(s) + ", " + state.moment + ", " + std::to_string(state.handed) +
                 " pictures in");
    const auto path = dir / ("state" + std::to_string(s) + ".mp4");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(state.bytes.data()), static_cast<std::streamsize>(state.bytes.size()));
    const auto packets = packetsOf(path);
    ASSERT_TRUE(packets.is_array()) << "ffprobe cannot open the file";
    const int held = static_cast<int>(packets.size());
    if (held > 0) {  // ffmpeg refuses a stream without a picture, whatever the container
      const auto decoded = test::runShell("ffmpeg -v error -i " + test::quoted(path) + " -f null -");
      EXPECT_EQ(decoded.status, 0) << decoded.out;
      EXPECT_EQ(decoded.out, "") << "the file does not decode cleanly";
    }
    EXPECT_GE(held, before) << "a later state holds fewer pictures";
    EXPECT_GE(held, state.handed - kFps) << "more than one fragment lost";
    if (state.handed >= 2) {
      EXPECT_GE(held, 1) << "the first picture waits for a whole fragment";
    }
    for (int k = 0; k < held; ++k) {
      ASSERT_EQ(packets[static_cast<std::size_t>(k)]["pts"].get<std::int64_t>(), k * 512) << "picture " << k;
      ASSERT_EQ(packets[static_cast<std::size_t>(k)]["flags"].get<std::string>()[0] == 'K',
                e.keys[static_cast<std::size_t>(k)])
          << "picture " << k;
    }
    before = held;
  }
  const Bytes& last = file.states().back().bytes;
  EXPECT_EQ(before, kFrames);
  EXPECT_EQ(topLevelBoxes(last, "moov"), 1);
  EXPECT_EQ(topLevelBoxes(last, "moof"), 0);
  EXPECT_GE(topLevelBoxes(last, "mdat"), 3);
}

// A file whose writes fail from some point on, as on a full disk.
class FillingFile : public OutputFile {
 public:
  explicit FillingFile(std::size_t room) : room_(room) {}
  std::optional<Error> append(std::span<const std::span<const std::uint8_t>> parts) override {
    for (const auto& p : parts) {
      const std::size_t fits = std::min(p.size(), room_ - bytes.size());
      bytes.insert(bytes.end(), p.begin(), p.begin() + static_cast<std::ptrdiff_t>(fits));
      if (fits < p.size()) return Error{"cannot write x.mp4: No space left on device"};
    }
    return std::nullopt;
  }
  std::optional<Error> overwrite(std::uint64_t offset, std::span<const std::uint8_t> b) override {
    std::copy(b.begin(), b.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    return std::nullopt;
  }
  std::optional<Error> sync() override { return std::nullopt; }
  std::optional<Error> close() override { return std::nullopt; }
  const std::filesystem::path& path() const override { return path_; }
  Bytes bytes;

 private:
  std::size_t room_;
  const std::filesystem::path path_ = "x.mp4";
};

// Catches a muxer that goes on after a failed write (a later fragment after
// a gap, an index over missing samples) or that finishes as if nothing failed.
TEST(MuxerCrash, FullDiskKeepsWhatWasWrittenAndFinishesNothing) {
  constexpr int kFps = 30, kFrames = 75;
  const Encoded e = encode(kFrames, kFps, 250);
  Bytes whole;
  {
    FillingFile roomy(1 << 30);
    auto muxer = writer::Mp4Muxer::open(roomy, formatFor(e, kFps));
    for (int k = 0; k < 45; ++k)
      ASSERT_FALSE(
          muxer.value()->writeSample(e.frames[static_cast<std::size_t>(k)], k, e.keys[static_cast<std::size_t>(k)]));
    whole = roomy.bytes;  // the header, the first picture and the second after it
  }
  FillingFile file(whole.size() + 500);  // the third fragment does not fit
  auto muxer = writer::Mp4Muxer::open(file, formatFor(e, kFps));
  ASSERT_TRUE(muxer);
  std::optional<Error> failed;
  int k = 0;
  for (; k < kFrames && !failed; ++k)
    failed = muxer.value()->writeSample(e.frames[static_cast<std::size_t>(k)], k, e.keys[static_cast<std::size_t>(k)]);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->description, "cannot write x.mp4: No space left on device");
  EXPECT_TRUE(muxer.value()->writeSample(e.frames[0], kFrames + 1, true)) << "a sample taken after a failure";
  const auto finished = muxer.value()->finish();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->description, "cannot write x.mp4: No space left on device");

  test::TempDir dir;
  const auto path = dir / "full.mp4";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.bytes.data()), static_cast<std::streamsize>(file.bytes.size()));
  const auto decoded = test::runShell("ffmpeg -v error -i " + test::quoted(path) + " -f null -");
  EXPECT_EQ(decoded.status, 0) << decoded.out;
  EXPECT_EQ(decoded.out, "");
  EXPECT_EQ(packetsOf(path).size(), static_cast<std::size_t>(1 + kFps));
}

}  // namespace
}  // namespace dovrin::platform
