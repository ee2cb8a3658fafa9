// SPDX-License-Identifier: GPL-2.0-or-later
// Files written by the real encoder and read back with ffprobe and ffmpeg.
#include <gtest/gtest.h>
#include <libyuv/convert.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "media_files.h"
#include "platform/picture_history.h"
#include "support/h264_stream_check.h"
#include "writer/h264/encoder_tuning.h"
#include "writer/h264/macroblocks.h"
#include "writer/h264/syntax.h"

namespace dovrin::platform {
namespace {

using test::Track;

struct Packet {
  std::int64_t pts = 0, dts = 0;
  bool key = false;
};

struct ProbedFile {
  nlohmann::json format;
  std::vector<nlohmann::json> streams;
  std::vector<Packet> packets;
  std::vector<std::string> pictTypes;
};

ProbedFile readBack(const std::filesystem::path& file) {
  const nlohmann::json j = test::probe(file);
  ProbedFile p;
  p.format = j.at("format");
  for (const auto& s : j.at("streams")) p.streams.push_back(s);
  // With both packets and frames asked for, ffprobe lists them together.
  const auto& items = j.contains("packets_and_frames") ? j.at("packets_and_frames") : j.at("packets");
  for (const auto& it : items) {
    const std::string type = it.value("type", "packet");
    if (type == "packet")
      p.packets.push_back({it.at("pts").get<std::int64_t>(), it.at("dts").get<std::int64_t>(),
                           it.at("flags").get<std::string>().find('K') != std::string::npos});
    else
      p.pictTypes.push_back(it.at("pict_type").get<std::string>());
  }
  if (j.contains("frames"))
    for (const auto& f : j.at("frames")) p.pictTypes.push_back(f.at("pict_type").get<std::string>());
  return p;
}

std::int64_t denominator(const std::string& rational) {
  return std::atoll(rational.substr(rational.find('/') + 1).c_str());
}

// What the stream signals (its level) and the numbering of its pictures
// must hold of every picture, x264's and those written here alike.
void expectStreamKeepsItsLevel(const std::filesystem::path& file) {
  const auto check = dovrin::test::checkH264File(file);
  EXPECT_TRUE(check.faults.empty()) << dovrin::test::describe(check);
}

struct FileCase {
  const char* name;
  std::int64_t w, h, fps, frames;
  writer::PictureMode pictures = writer::PictureMode::own;
};

class WrittenFile : public ::testing::TestWithParam<FileCase> {
 protected:
  test::TempDir dir;
};

// Catches any departure of the file from its format: codec, profile, size,
// rate, frame count, exact timing, coding order, key-frame spacing, damage.
TEST_P(WrittenFile, IsConstrainedBaselineWithExactTimingAndDecodesCleanly) {
  const FileCase c = GetParam();
  const auto path = dir / "out.mp4";
  auto made = test::makeMedia(test::inMode(c.pictures))->assetWriter(path);
  ASSERT_TRUE(made) << made.error().description;
  Track t = test::makeTrack(made.value(), c.w, c.h, c.fps);
  ASSERT_TRUE(test::start(t)) << t.writer->error()->description;
  auto pool = t.adaptor->pixelBufferPool();
  ASSERT_TRUE(pool);
  for (std::int64_t k = 0; k < c.frames; ++k) {
    PixelBufferRef frame = pool->createPixelBuffer();
    ASSERT_TRUE(frame);
    test::drawGradient(*frame, k);
    ASSERT_TRUE(test::appendWhenReady(t, frame, k)) << "frame " << k;
  }
  const auto done = test::finish(t);
  ASSERT_TRUE(done.called);
  ASSERT_EQ(done.status, WriterStatus::completed) << (done.error ? done.error->description : "");
  EXPECT_FALSE(done.error);
  expectStreamKeepsItsLevel(path);

  const ProbedFile f = readBack(path);
  ASSERT_EQ(f.format.at("nb_streams").get<int>(), 1);
  ASSERT_EQ(f.streams.size(), 1u);
  const auto& s = f.streams[0];
  EXPECT_EQ(s.at("codec_type"), "video");
  EXPECT_EQ(s.at("codec_name"), "h264");
  EXPECT_EQ(s.at("profile"), "Constrained Baseline");
  EXPECT_EQ(s.at("width").get<std::int64_t>(), c.w);
  EXPECT_EQ(s.at("height").get<std::int64_t>(), c.h);
  const std::string rate = std::to_string(c.fps) + "/1";
  EXPECT_EQ(s.at("r_frame_rate"), rate);
  EXPECT_EQ(s.at("avg_frame_rate"), rate);
  EXPECT_EQ(s.at("has_b_frames").get<int>(), 0);
  EXPECT_EQ(std::atoll(s.at("nb_frames").get<std::string>().c_str()), c.frames);

  // Frame k at exactly k / fps: the track timescale is a multiple of fps.
  const std::int64_t timescale = denominator(s.at("time_base").get<std::string>());
  ASSERT_EQ(timescale % c.fps, 0) << "timescale " << timescale;
  ASSERT_EQ(static_cast<std::int64_t>(f.packets.size()), c.frames);
  std::int64_t lastKey = 0;
  for (std::int64_t k = 0; k < c.frames; ++k) {
    const Packet& p = f.packets[static_cast<std::size_t>(k)];
    EXPECT_EQ(p.pts * c.fps, k * timescale) << "frame " << k;
    EXPECT_EQ(p.dts, p.pts) << "frame " << k << " is reordered";
    if (k == 0) {
      EXPECT_TRUE(p.key);
    }
    if (p.key) {
      EXPECT_LE(k - lastKey, 2 * c.fps) << "key frames " << lastKey << " and " << k;
      lastKey = k;
    }
  }
  EXPECT_LE(c.frames - lastKey, 2 * c.fps) << "no key frame after " << lastKey;

  ASSERT_EQ(static_cast<std::int64_t>(f.pictTypes.size()), c.frames);
  for (const auto& type : f.pictTypes) EXPECT_NE(type, "B");

  const auto decoded = test::runShell("ffmpeg -v error -i " + test::quoted(path) + " -f null -");
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.out, "");
}

INSTANTIATE_TEST_SUITE_P(Formats, WrittenFile,
                         ::testing::ValuesIn(test::inBothModes<FileCase>({{"Hd30", 640, 360, 30, 70},
                                                                          {"Tiny1fps", 16, 16, 1, 7},
                                                                          {"Tiny60fps", 16, 16, 60, 125},
                                                                          {"Odd1918x1248at60", 1918, 1248, 60, 125},
                                                                          {"Odd1918x1248at1", 1918, 1248, 1, 5}})),
                         test::CaseName{});

struct RateCase {
  const char* name;
  std::int64_t w, h, fps;
  std::int64_t expected;  // the target the recorder's rule gives
  writer::PictureMode pictures = writer::PictureMode::own;
};

class BitRate : public ::testing::TestWithParam<RateCase> {
 protected:
  test::TempDir dir;
};

// Catches a bit rate that is not handed to the encoder as its average target.
TEST_P(BitRate, MovingContentComesWithinOneFifthOfTheTarget) {
  const RateCase c = GetParam();
  ASSERT_EQ(test::averageBitRate(c.w, c.h, c.fps), c.expected);
  const auto path = dir / "rate.mp4";
  auto made = test::makeMedia(test::inMode(c.pictures))->assetWriter(path);
  ASSERT_TRUE(made);
  Track t = test::makeTrack(made.value(), c.w, c.h, c.fps);
  ASSERT_TRUE(test::start(t));
  auto pool = t.adaptor->pixelBufferPool();
  const std::int64_t frames = c.fps * 4;
  for (std::int64_t k = 0; k < frames; ++k) {
    PixelBufferRef frame = pool->createPixelBuffer();
    test::drawNoise(*frame, k);
    ASSERT_TRUE(test::appendWhenReady(t, frame, k));
  }
  ASSERT_EQ(test::finish(t).status, WriterStatus::completed);
  const double seconds = static_cast<double>(frames) / static_cast<double>(c.fps);
  const double rate = static_cast<double>(std::filesystem::file_size(path)) * 8 / seconds;
  RecordProperty("bits_per_second", std::to_string(static_cast<std::int64_t>(rate)));
  EXPECT_NEAR(rate, static_cast<double>(c.expected), 0.2 * static_cast<double>(c.expected));
  expectStreamKeepsItsLevel(path);
}

INSTANTIATE_TEST_SUITE_P(Targets, BitRate,
                         ::testing::ValuesIn(test::inBothModes<RateCase>({{"FloorAt640x360", 640, 360, 30, 1500000},
                                                                          {"Rule1280x720", 1280, 720, 30, 3317760}})),
                         test::CaseName{});

struct RepeatCase {
  const char* name;
  writer::EncoderTuning tuning;
  bool exactRepeats;  // repeats written as skipped pictures, not refined by the encoder (not in the plain mode)
  writer::PictureMode pictures = writer::PictureMode::own;
};

class RepeatedFrames : public ::testing::TestWithParam<RepeatCase> {
 protected:
  test::TempDir dir;
};

// The mean difference per colour channel between two decoded pictures.
double meanDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); i += 4)
    for (std::size_t c = 0; c < 3; ++c) sum += std::abs(int{a[i + c]} - int{b[i + c]});
  return sum / static_cast<double>(a.size() / 4 * 3);
}

// The frame_num of each picture's slices, from FFmpeg's trace of the stream's headers.
struct FrameNumbers {
  int log2Max = 0;
  std::vector<std::int64_t> ofPicture;  // -1 where a picture's slices disagree
  std::vector<bool> idr;
};

std::int64_t tracedValue(const std::string& line) {
  return std::atoll(line.substr(line.rfind('=') + 1).c_str());
}

FrameNumbers frameNumbers(const std::filesystem::path& file) {
  const auto trace = test::runShell("ffmpeg -hide_banner -v info -i " + test::quoted(file) +
                                    " -c copy -bsf:v trace_headers -f null -");
  FrameNumbers n;
  std::int64_t nalType = 0, firstMb = 0;
  std::istringstream lines(trace.out);
  for (std::string line; std::getline(lines, line);) {
    const auto has = [&](const char* field) { return line.find(std::string(" ") + field + " ") != std::string::npos; };
    if (has("nal_unit_type")) nalType = tracedValue(line);
    if (has("log2_max_frame_num_minus4")) n.log2Max = static_cast<int>(tracedValue(line)) + 4;
    if (has("first_mb_in_slice")) firstMb = tracedValue(line);
    if (!has("frame_num")) continue;
    if (firstMb == 0) {
      n.ofPicture.push_back(tracedValue(line));
      n.idr.push_back(nalType == static_cast<std::int64_t>(writer::h264::NalType::kSliceIdr));
    } else if (!n.ofPicture.empty() && n.ofPicture.back() != tracedValue(line)) {
      n.ofPicture.back() = -1;
    }
  }
  return n;
}

// Every picture is a reference picture: frame_num counts up by one from each IDR.
void expectFrameNumsCountFromEachKey(const FrameNumbers& numbers, std::size_t pictures) {
  ASSERT_GT(numbers.log2Max, 0);
  ASSERT_EQ(numbers.ofPicture.size(), pictures);
  std::int64_t expected = 0;
  for (std::size_t i = 0; i < numbers.ofPicture.size(); ++i) {
    if (numbers.idr[i]) expected = 0;
    ASSERT_EQ(numbers.ofPicture[i], expected) << "frame_num of frame " << i;
    expected = (expected + 1) % (std::int64_t{1} << numbers.log2Max);
  }
}

// FFmpeg's decoding of `file` into raw I420 pictures at `into`.
bool decodeI420(const std::filesystem::path& file, const std::filesystem::path& into) {
  return test::runShell("ffmpeg -v error -i " + test::quoted(file) + " -f rawvideo -pix_fmt yuv420p " +
                        test::quoted(into))
             .status == 0;
}

// A decoder that shares no code with FFmpeg must see the very same pictures:
// the stream, not one decoder's tolerance, is what is right. Skips the test
// when OpenH264 is missing.
void expectOpenH264DecodesAsFfmpeg(const std::filesystem::path& file, const std::filesystem::path& ffmpegI420,
                                   const test::TempDir& dir) {
  if (test::runShell("gst-inspect-1.0 openh264dec").status != 0)
    GTEST_SKIP() << "OpenH264 for GStreamer is not installed (scripts/test installs it)";
  const auto other = dir / "openh264.yuv";
  ASSERT_EQ(test::runShell("gst-launch-1.0 -q filesrc location=" + test::quoted(file) +
                           " ! qtdemux ! h264parse ! openh264dec ! video/x-raw,format=I420 ! filesink location=" +
                           test::quoted(other))
                .status,
            0);
  EXPECT_EQ(test::runShell("cmp " + test::quoted(ffmpegI420) + " " + test::quoted(other)).status, 0)
      << "OpenH264 decodes the file to other pictures than FFmpeg";
}

// Catches repeats of one buffer (a still screen) that come out as anything but
// that picture: a skipped repeat that does not copy its reference exactly, a
// new picture after a run of repeats that decodes against the wrong picture or
// breaks the stream, timing or key picture spacing lost over a long run.
TEST_P(RepeatedFrames, LongRunsDecodeToTheSamePictureWithExactTiming) {
  const RepeatCase c = GetParam();
  constexpr std::int64_t w = 200, h = 120, fps = 30;  // not a whole number of macroblocks
  const auto path = dir / "still.mp4";
  auto made = test::makeMedia(test::inMode(c.pictures, c.tuning))->assetWriter(path);
  ASSERT_TRUE(made) << made.error().description;
  Track t = test::makeTrack(made.value(), w, h, fps);
  ASSERT_TRUE(test::start(t)) << t.writer->error()->description;
  auto pool = t.adaptor->pixelBufferPool();

  // Runs of one buffer each; the first outlasts two key picture intervals.
  struct Run {
    int picture;
    std::int64_t frames;
  };
  const std::vector<Run> runs = {{0, 150}, {1, 3}, {2, 1}, {3, 2}, {4, 70}};
  std::vector<std::vector<std::uint8_t>> sources;
  std::vector<std::size_t> sourceOf;  // per frame
  std::int64_t k = 0;
  for (const Run& run : runs) {
    PixelBufferRef frame = pool->createPixelBuffer();
    test::drawGradient(*frame, run.picture * 20);
    auto& rows = sources.emplace_back();
    for (std::int64_t y = 0; y < h; ++y) {
      const std::uint8_t* row = frame->baseAddress() + y * frame->bytesPerRow();
      rows.insert(rows.end(), row, row + w * 4);
    }
    for (std::int64_t i = 0; i < run.frames; ++i, ++k) {
      ASSERT_TRUE(test::appendWhenReady(t, frame, k)) << "frame " << k;
      sourceOf.push_back(sources.size() - 1);
    }
  }
  const std::int64_t frames = k;
  const auto done = test::finish(t);
  ASSERT_EQ(done.status, WriterStatus::completed) << (done.error ? done.error->description : "");

  const ProbedFile f = readBack(path);
  ASSERT_EQ(static_cast<std::int64_t>(f.packets.size()), frames);
  const std::int64_t timescale = denominator(f.streams.at(0).at("time_base").get<std::string>());
  std::int64_t lastKey = 0;
  for (std::int64_t i = 0; i < frames; ++i) {
    const Packet& p = f.packets[static_cast<std::size_t>(i)];
    ASSERT_EQ(p.pts * fps, i * timescale) << "frame " << i;
    ASSERT_EQ(p.dts, p.pts) << "frame " << i;
    if (p.key) {
      EXPECT_LE(i - lastKey, 2 * fps) << "key frames " << lastKey << " and " << i;
      lastKey = i;
    }
  }
  EXPECT_LE(frames - lastKey, 2 * fps) << "no key frame after " << lastKey;
  const auto decoded = test::runShell("ffmpeg -v error -i " + test::quoted(path) + " -f null -");
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.out, "");

  ASSERT_NO_FATAL_FAILURE(expectFrameNumsCountFromEachKey(frameNumbers(path), static_cast<std::size_t>(frames)));

  const auto pictures = test::decodeBgra(path, w, h);
  ASSERT_EQ(static_cast<std::int64_t>(pictures.size()), frames);
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const std::size_t source = sourceOf[i];
    EXPECT_LT(meanDifference(pictures[i], sources[source]), 6.0) << "frame " << i << " is not its picture";
    // From the second repeat on, a repeat coded as a P picture shows exactly
    // what the frame before it showed (the first may refine the picture).
    if (c.exactRepeats && c.pictures == writer::PictureMode::own && i > 1 && sourceOf[i - 2] == source &&
        sourceOf[i - 1] == source && !f.packets[i].key) {
      EXPECT_EQ(pictures[i], pictures[i - 1]) << "repeat " << i << " differs from the frame before it";
    }
  }

  expectStreamKeepsItsLevel(path);
  const auto raw = dir / "ffmpeg.yuv";
  ASSERT_TRUE(decodeI420(path, raw));
  expectOpenH264DecodesAsFfmpeg(path, raw, dir);
}

INSTANTIATE_TEST_SUITE_P(Tunings, RepeatedFrames,
                         ::testing::ValuesIn(test::inBothModes<RepeatCase>({
                             {"FrameThreads", {"superfast", 2, false}, true},
                             {"SlicedThreads", {"superfast", 2, true}, true},
                             {"OneThread", {"superfast", 1, false}, true},
                             // Two reference frames: repeats go through the encoder, marked unchanged.
                             {"TwoReferences", {"faster", 2, false}, false},
                         })),
                         test::CaseName{});

namespace changes {

// A screen that changes in a few places at a time, as a desktop does. Width
// and height are not whole macroblocks, so the edge macroblocks are cut.
constexpr std::int64_t kW = 328, kH = 232, kFps = 30;

// Areas painted anew, or the whole screen scrolled up by `scroll` rows, then shown for `frames` frames.
struct Step {
  const char* what;
  std::vector<PixelRect> areas;
  std::int64_t frames;
  int scroll = 0;
};

std::vector<Step> steps() {
  std::vector<Step> s = {
      {"one macroblock", {{16, 16, 16, 16}}, 3},
      {"the cut corner", {{312, 216, 16, 16}}, 2},
      {"two areas in two rows", {{40, 40, 30, 20}, {200, 100, 9, 40}}, 1},
      // Coded by motion from the picture before, which x264 must have seen as the file shows it.
      {"scrolled, right after raw macroblocks", {{0, 0, kW, kH}}, 2, 8},
      // Past a key picture interval, a change in another row, then past the next key picture.
      {"small change, then still", {{100, 150, 8, 8}}, 100},
      {"another row, then still", {{250, 40, 12, 12}}, 50},
      {"everything", {{0, 0, kW, kH}}, 2},
      {"small change after a large one", {{64, 64, 16, 16}}, 3},
  };
  // A small area redrawn every frame, moving along a row.
  for (int i = 0; i < 20; ++i) s.push_back({"moving caret", {{8 + 16 * i, 180, 4, 16}}, 1});
  // An area too large to be written raw frame after frame.
  for (int i = 0; i < 12; ++i) s.push_back({"busy area", {{0, 0, 160, 96}}, 1});
  s.push_back({"small change after a busy spell", {{290, 10, 20, 20}}, 10});
  return s;
}

// Paints an area in a colour with a gentle ramp on it: a picture coded against
// the wrong picture before it cannot come out right by chance, as a flat one can.
void paintArea(PixelBuffer& b, const PixelRect& r, std::uint32_t bgra) {
  for (std::int64_t y = r.y; y < std::min(r.bottom(), b.height()); ++y) {
    auto* row = b.baseAddress() + y * b.bytesPerRow();
    for (std::int64_t x = r.x; x < std::min(r.right(), b.width()); ++x)
      for (int c = 0; c < 4; ++c)
        row[4 * x + c] = c == 3 ? 255 : static_cast<std::uint8_t>((bgra >> (8 * c) & 0xBF) + (x + 2 * y) % 64);
  }
}

// The I420 picture the writer converts a BGRA one to.
std::vector<std::uint8_t> toI420(const PixelBuffer& b) {
  const int w = static_cast<int>(b.width()), h = static_cast<int>(b.height());
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2)));
  std::uint8_t* u = out.data() + w * h;
  std::uint8_t* v = u + ((w + 1) / 2) * ((h + 1) / 2);
  libyuv::ARGBToI420(b.baseAddress(), static_cast<int>(b.bytesPerRow()), out.data(), w, u, (w + 1) / 2, v, (w + 1) / 2,
                     w, h);
  return out;
}

// The largest difference between two I420 pictures over the luma of one macroblock: exact is 0.
struct MacroblockDiff {
  int largest = 0;
  double mean = 0;
};
MacroblockDiff lumaDiff(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, int column, int row,
                        int width = kW, int height = kH) {
  MacroblockDiff d;
  int n = 0;
  for (int y = row * 16; y < std::min(row * 16 + 16, height); ++y)
    for (int x = column * 16; x < std::min(column * 16 + 16, width); ++x, ++n) {
      const int diff =
          std::abs(int{a[static_cast<std::size_t>(y * width + x)]} - int{b[static_cast<std::size_t>(y * width + x)]});
      d.largest = std::max(d.largest, diff);
      d.mean += diff;
    }
  d.mean /= n;
  return d;
}

// A buffer of `pool` holding `screen`'s pixels (the pool's rows may be longer).
PixelBufferRef copyOfScreen(PixelBufferPool& pool, const PixelBuffer& screen) {
  PixelBufferRef frame = pool.createPixelBuffer();
  for (std::int64_t y = 0; y < screen.height(); ++y)
    std::memcpy(frame->baseAddress() + y * frame->bytesPerRow(), screen.baseAddress() + y * screen.bytesPerRow(),
                static_cast<std::size_t>(screen.width() * 4));
  return frame;
}

struct ModeCase {
  const char* name;
  writer::PictureMode pictures = writer::PictureMode::own;
};

class ChangedAreas : public ::testing::TestWithParam<ModeCase> {
 protected:
  test::TempDir dir;
};

// Catches a changed area that the file shows stale, torn or in the wrong
// place (a raw macroblock written at the wrong address, cut edge macroblocks
// taken from the wrong samples), a picture x264 codes against a picture the
// file never showed (after raw macroblocks or a repeated key picture), and a
// stream that one decoder takes and another does not. Small changes come out
// exact: they are written raw.
TEST_P(ChangedAreas, DecodeToWhatTheScreenShowedWithBothDecoders) {
  const bool own = GetParam().pictures == writer::PictureMode::own;
  const auto path = dir / "desktop.mp4";
  auto made = test::makeMedia(test::inMode(GetParam().pictures))->assetWriter(path);
  ASSERT_TRUE(made) << made.error().description;
  Track t = test::makeTrack(made.value(), kW, kH, kFps);
  ASSERT_TRUE(test::start(t)) << t.writer->error()->description;
  auto pool = t.adaptor->pixelBufferPool();

  auto screen = PixelBuffer::allocate(kW, kH);
  test::drawGradient(*screen, 0);
  std::vector<std::vector<std::uint8_t>> shown;   // per frame, as I420
  std::vector<std::vector<PixelRect>> changedAt;  // per frame: the areas drawn for it, none on a repeat
  std::uint64_t picture = 1;
  std::int64_t k = 0;
  auto show = [&](const std::vector<PixelRect>& areas, std::int64_t frames, const char* what) {
    PixelBufferRef frame = copyOfScreen(*pool, *screen);
    frame->setStamp(
        {7, picture, kW, kH, picture == 1 ? std::vector<PictureDelta>{} : std::vector{PictureDelta{picture, areas}}});
    ++picture;
    const auto i420 = toI420(*frame);
    for (std::int64_t i = 0; i < frames; ++i, ++k) {
      ASSERT_TRUE(test::appendWhenReady(t, frame, k)) << what << ", frame " << k;
      shown.push_back(i420);
      changedAt.push_back(i == 0 ? areas : std::vector<PixelRect>{});
    }
  };
  show({}, 5, "first picture");
  std::uint32_t colour = 0xFF204080;
  for (const Step& step : steps()) {
    colour = (colour * 1664525u + 1013904223u) | 0xFF000000u;  // a new colour for each step
    if (step.scroll > 0)
      std::memmove(screen->baseAddress(), screen->baseAddress() + step.scroll * screen->bytesPerRow(),
                   static_cast<std::size_t>((kH - step.scroll) * screen->bytesPerRow()));
    else
      for (const PixelRect& r : step.areas) paintArea(*screen, r, colour);
    show(step.areas, step.frames, step.what);
    if (HasFatalFailure()) return;
  }
  const auto done = test::finish(t);
  ASSERT_EQ(done.status, WriterStatus::completed) << (done.error ? done.error->description : "");
  expectStreamKeepsItsLevel(path);

  const auto raw = dir / "ffmpeg.yuv";
  ASSERT_TRUE(decodeI420(path, raw));
  std::ifstream in(raw, std::ios::binary);
  const std::vector<std::uint8_t> decoded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t pictureBytes = shown.front().size();
  ASSERT_EQ(decoded.size(), pictureBytes * shown.size());

  int exactAreas = 0;
  for (std::size_t f = 0; f < shown.size(); ++f) {
    const std::vector<std::uint8_t> out(decoded.begin() + static_cast<std::ptrdiff_t>(f * pictureBytes),
                                        decoded.begin() + static_cast<std::ptrdiff_t>((f + 1) * pictureBytes));
    const auto touched = writer::MacroblockMap::touchedBy(changedAt[f], kW, kH);
    const bool small = !changedAt[f].empty() && touched.count() <= 8;
    bool exact = small;
    for (int row = 0; row < touched.rows(); ++row)
      for (int column = 0; column < touched.columns(); ++column) {
        const MacroblockDiff d = lumaDiff(out, shown[f], column, row);
        // A stale or misplaced macroblock shows another colour: tens of levels off.
        EXPECT_LT(d.mean, 4.0) << "frame " << f << ", macroblock " << column << "," << row;
        if (touched.changed(column, row)) exact = exact && d.largest == 0;
      }
    exactAreas += exact ? 1 : 0;
  }
  // The one-macroblock, corner, two-area, small and caret changes.
  if (own) {
    EXPECT_GE(exactAreas, 20) << "small changes were not written raw";
  }

  const auto numbers = frameNumbers(path);
  ASSERT_NO_FATAL_FAILURE(expectFrameNumsCountFromEachKey(numbers, shown.size()));
  std::int64_t lastKey = 0;
  for (std::size_t i = 0; i < numbers.idr.size(); ++i) {
    if (!numbers.idr[i]) continue;
    EXPECT_LE(static_cast<std::int64_t>(i) - lastKey, 2 * kFps) << "key pictures " << lastKey << " and " << i;
    lastKey = static_cast<std::int64_t>(i);
  }

  expectOpenH264DecodesAsFfmpeg(path, raw, dir);
}

INSTANTIATE_TEST_SUITE_P(Modes, ChangedAreas, ::testing::ValuesIn(test::inBothModes<ModeCase>({{"Own"}})),
                         test::CaseName{});

void fill(PixelBuffer& b, const PixelRect& r, std::uint32_t bgra) {
  for (std::int64_t y = r.y; y < r.bottom(); ++y)
    for (std::int64_t x = r.x; x < r.right(); ++x) std::memcpy(b.baseAddress() + y * b.bytesPerRow() + x * 4, &bgra, 4);
}

struct WindowCase {
  const char* name;
  std::int64_t passOverEvery;  // every so many captured pictures one is replaced before it is taken; 0: none
  bool changeOutside;          // late on, a change outside the window ends the band
  writer::PictureMode pictures = writer::PictureMode::own;
};

class VideoInAWindow : public ::testing::TestWithParam<WindowCase> {
 protected:
  test::TempDir dir;
};

// A video playing in a window of a taller screen: its rows go to a coder of
// their own once they have kept changing for a while. Catches the band's
// slices or a key picture around them put together wrong (the two decoders
// must agree, and neither may drift), a wrong way back to x264 when the band
// refuses a picture (it does here, for vectors a quarter sample past its top
// edge) or a change falls outside it, and the band given up (for x264 and a
// key picture) when a writer behind passes captured pictures over.
TEST_P(VideoInAWindow, DecodesRightAroundAndInsideIt) {
  const auto& c = GetParam();
  constexpr std::int64_t kTallH = 600, kFrames = 100;  // past a key picture in band mode
  const PixelRect window{96, 200, 128, 64};
  const auto path = dir / "window.mp4";
  auto made = test::makeMedia(test::inMode(c.pictures))->assetWriter(path);
  ASSERT_TRUE(made) << made.error().description;
  Track t = test::makeTrack(made.value(), kW, kTallH, kFps);
  ASSERT_TRUE(test::start(t)) << t.writer->error()->description;
  auto pool = t.adaptor->pixelBufferPool();
  // A smooth desktop, with stripes just past the band (rows 9 to 20 with its margins).
  auto screen = PixelBuffer::allocate(kW, kTallH);
  test::drawGradient(*screen, 0);
  for (std::int64_t y : {std::int64_t{112}, std::int64_t{336}})
    for (std::int64_t i = 0; i < 32; ++i) fill(*screen, {0, y + i, kW, 1}, i / 4 % 2 ? 0xFFE0E0E0 : 0xFF202020);
  auto video = PixelBuffer::allocate(kW, kTallH);
  std::vector<std::vector<std::uint8_t>> shown;
  PictureHistory captured(16);
  for (std::int64_t p = 0, k = 0; k < kFrames; ++p) {
    // Moving noise in the window, up and down by turns: motion reaches towards the band's edges.
    test::drawNoise(*video, p % 20 < 10 ? p : 20 - p);
    for (std::int64_t y = window.y; y < window.bottom(); ++y)
      std::memcpy(screen->baseAddress() + y * screen->bytesPerRow() + window.x * 4,
                  video->baseAddress() + ((y + 3 * p) % kTallH) * video->bytesPerRow() + window.x * 4,
                  static_cast<std::size_t>(window.width * 4));
    std::vector<PixelRect> areas{window};
    if (c.changeOutside && k == kFrames - 10) {
      paintArea(*screen, {8, 500, 40, 40}, 0xFF3060C0);
      areas.push_back({8, 500, 40, 40});
    }
    captured.add(static_cast<std::uint64_t>(p + 1), p == 0 ? std::nullopt : std::optional(areas));
    if (c.passOverEvery > 0 && p % c.passOverEvery == c.passOverEvery - 1) continue;
    PixelBufferRef frame = copyOfScreen(*pool, *screen);
    frame->setStamp(captured.stamp(9, kW, kTallH));
    ASSERT_TRUE(test::appendWhenReady(t, frame, k)) << "frame " << k;
    shown.push_back(toI420(*frame));
    ++k;
  }
  const auto done = test::finish(t);
  ASSERT_EQ(done.status, WriterStatus::completed) << (done.error ? done.error->description : "");
  expectStreamKeepsItsLevel(path);

  const auto raw = dir / "ffmpeg.yuv";
  ASSERT_TRUE(decodeI420(path, raw));
  std::ifstream in(raw, std::ios::binary);
  const std::vector<std::uint8_t> decoded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t pictureBytes = shown.front().size();
  ASSERT_EQ(decoded.size(), pictureBytes * shown.size());
  // A picture predicted from rows the decoder does not have drifts: tens of levels off, and more each picture.
  for (std::size_t f = 0; f < shown.size(); ++f) {
    const std::vector<std::uint8_t> out(decoded.begin() + static_cast<std::ptrdiff_t>(f * pictureBytes),
                                        decoded.begin() + static_cast<std::ptrdiff_t>((f + 1) * pictureBytes));
    for (int row = 0; row < static_cast<int>((kTallH + 15) / 16); ++row)
      for (int column = 0; column < static_cast<int>((kW + 15) / 16); ++column)
        ASSERT_LT(lumaDiff(out, shown[f], column, row, kW, kTallH).mean, 6.0)
            << "frame " << f << ", macroblock " << column << "," << row;
  }
  const auto numbers = frameNumbers(path);
  ASSERT_NO_FATAL_FAILURE(expectFrameNumsCountFromEachKey(numbers, shown.size()));
  if (!c.changeOutside && c.pictures == writer::PictureMode::own) {
    // The band stays: once x264 has taken over from raw macroblocks, key pictures come when due, and only then.
    std::vector<std::size_t> keys;
    for (std::size_t i = 0; i < numbers.idr.size(); ++i)
      if (numbers.idr[i]) keys.push_back(i);
    ASSERT_GE(keys.size(), 2u);
    for (std::size_t j = 2; j < keys.size(); ++j)
      EXPECT_EQ(keys[j] - keys[j - 1], static_cast<std::size_t>(2 * kFps))
          << "key pictures at " << keys[j - 1] << " and " << keys[j];
  }
  expectOpenH264DecodesAsFfmpeg(path, raw, dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, VideoInAWindow,
                         testing::ValuesIn(test::inBothModes<WindowCase>(
                             {{"AChangeOutsideEndsTheBand", 0, true}, {"PassedOverPicturesKeepTheBand", 3, false}})),
                         test::CaseName{});

struct LevelCase {
  const char* name;
  std::int64_t w, h, fps;
  PixelRect video;  // where a video plays; none: a still screen, changed in a few macroblocks now and then
  std::optional<std::uint32_t> sliceLimit;  // at the level x264 signals for this size and rate (A.3.3 b)
  writer::PictureMode pictures = writer::PictureMode::own;
};

class LevelLimits : public ::testing::TestWithParam<LevelCase> {
 protected:
  test::TempDir dir;
};

// A moving checkerboard over a gradient, as a video plays: x264 predicts it by motion.
void paintVideo(PixelBuffer& b, const PixelRect& r, std::int64_t k) {
  for (std::int64_t y = r.y; y < r.bottom(); ++y) {
    auto* row = b.baseAddress() + y * b.bytesPerRow();
    for (std::int64_t x = r.x; x < r.right(); ++x) {
      const auto level = static_cast<std::uint8_t>(60 + (x + 2 * y) % 96 + ((x + 5 * k) / 12 + y / 12) % 2 * 40);
      row[4 * x + 0] = level;
      row[4 * x + 1] = static_cast<std::uint8_t>(255 - level);
      row[4 * x + 2] = static_cast<std::uint8_t>(level / 2 + 60);
      row[4 * x + 3] = 255;
    }
  }
}

// Screens whose pictures the writer puts together itself: key pictures of a
// tall still screen made of its rows (one slice a row would pass the limit),
// and a video in a window coded as a band (a slice for each band row and
// one between each two would pass it at 720p and in a tall window at
// 1080p30). Catches any picture with more slices than its level allows,
// rows grouped into slices wrongly (in the wrong place, or padded wrongly
// where the last row is cut), and any other fault the stream check finds.
TEST_P(LevelLimits, EveryPictureKeepsToItsLevelAndDecodesRight) {
  const LevelCase& c = GetParam();
  const auto path = dir / "level.mp4";
  auto made = test::makeMedia(test::inMode(c.pictures))->assetWriter(path);
  ASSERT_TRUE(made) << made.error().description;
  Track t = test::makeTrack(made.value(), c.w, c.h, c.fps);
  ASSERT_TRUE(test::start(t)) << t.writer->error()->description;
  auto pool = t.adaptor->pixelBufferPool();
  auto screen = PixelBuffer::allocate(c.w, c.h);
  test::drawGradient(*screen, 0);
  // Past the key picture that comes two seconds in, with a few pictures after it.
  const std::int64_t frames = 2 * c.fps + 4;
  PictureHistory captured(16);
  std::map<std::int64_t, std::vector<std::uint8_t>> sampled;  // the I420 pictures of some frames
  for (std::int64_t k = 0; k < frames; ++k) {
    std::vector<PixelRect> areas;
    if (!c.video.empty()) {
      paintVideo(*screen, c.video, k);
      areas.push_back(c.video);
    } else if (k % 7 == 3) {  // a caret blinking on a still screen, moving down a row each time
      const PixelRect caret{40, 16 * (k / 7 % (c.h / 16)), 4, 16};
      paintArea(*screen, caret, k % 2 ? 0xFF102030 : 0xFFE0E0F0);
      areas.push_back(caret);
    }
    captured.add(static_cast<std::uint64_t>(k + 1), k == 0 ? std::nullopt : std::optional(areas));
    PixelBufferRef frame = copyOfScreen(*pool, *screen);
    frame->setStamp(captured.stamp(9, c.w, c.h));
    ASSERT_TRUE(test::appendWhenReady(t, frame, k)) << "frame " << k;
    if (k % 3 == 0 || k >= 2 * c.fps - 1) sampled[k] = toI420(*frame);
  }
  const auto done = test::finish(t);
  ASSERT_EQ(done.status, WriterStatus::completed) << (done.error ? done.error->description : "");

  const auto check = dovrin::test::checkH264File(path);
  EXPECT_TRUE(check.faults.empty()) << dovrin::test::describe(check);
  EXPECT_EQ(check.pictures, static_cast<std::size_t>(frames));
  EXPECT_EQ(check.sliceLimit, c.sliceLimit) << "x264 chose another level: the case no longer tests what it says";
  RecordProperty("most_slices", std::to_string(check.mostSlices));

  const auto raw = dir / "ffmpeg.yuv";
  ASSERT_TRUE(decodeI420(path, raw));
  std::ifstream in(raw, std::ios::binary);
  const std::size_t pictureBytes = sampled.begin()->second.size();
  std::vector<std::uint8_t> out(pictureBytes);
  const int w = static_cast<int>(c.w), h = static_cast<int>(c.h);
  for (std::int64_t k = 0; k < frames; ++k) {
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(pictureBytes)))
        << "FFmpeg decoded " << k << " pictures";
    const auto source = sampled.find(k);
    if (source == sampled.end()) continue;
    // Rows in the wrong place or stale are tens of levels off; the video's sharp edges cost a little more than
    // the desktop.
    const auto touched = writer::MacroblockMap::touchedBy({c.video}, c.w, c.h);
    for (int row = 0; row < touched.rows(); ++row)
      for (int column = 0; column < touched.columns(); ++column)
        ASSERT_LT(lumaDiff(out, source->second, column, row, w, h).mean, touched.changed(column, row) ? 10.0 : 6.0)
            << "frame " << k << ", macroblock " << column << "," << row;
  }
  in.close();
  expectOpenH264DecodesAsFfmpeg(path, raw, dir);
}

// Level 3.1 at 30 fps and 3.2 at 60 allow 60 slices a picture, 4 at 30 fps 136, 4.2 at 60 fps 362.
INSTANTIATE_TEST_SUITE_P(Screens, LevelLimits,
                         ::testing::ValuesIn(test::inBothModes<LevelCase>({
                             {"PortraitStill30", 720, 1280, 30, {}, 60},
                             {"PortraitStill60", 720, 1280, 60, {}, 60},
                             // 69 macroblock rows, the last cut short.
                             {"TallWindow30", 800, 1090, 30, {}, 60},
                             {"TallWindow60", 800, 1090, 60, {}, 60},
                             {"Video720p30", 1280, 720, 30, {320, 160, 640, 400}, 60},
                             {"Video720p60", 1280, 720, 60, {320, 160, 640, 400}, 60},
                             {"TallVideo1080p30", 1920, 1080, 30, {640, 40, 640, 1000}, 136},
                             {"TallVideo1080p60", 1920, 1080, 60, {640, 40, 640, 1000}, 362},
                         })),
                         test::CaseName{});

}  // namespace changes

}  // namespace
}  // namespace dovrin::platform
