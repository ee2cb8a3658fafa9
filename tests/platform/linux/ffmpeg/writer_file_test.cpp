// Files written by the real encoder and read back with ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <cstdlib>

#include "media_files.h"
#include "platform/linux/ffmpeg/media.h"

namespace dovrin::platform {
namespace {

using test::Track;

// Times are in ticks of the stream's time_base, not in seconds.
struct Packet {
  std::int64_t pts = 0, dts = 0;
  bool key = false;
};

// What ffprobe reports: packets and pictTypes each keep the order of its listing, so entry k
// stands for frame k when nothing is reordered.
struct ProbedFile {
  nlohmann::json format;
  std::vector<nlohmann::json> streams;
  std::vector<Packet> packets;
  std::vector<std::string> pictTypes;
};

// Fields are read with at(), which throws when one is missing, so a packet without a pts or dts
// fails the test instead of passing as 0.
ProbedFile readBack(const std::filesystem::path& file) {
  const nlohmann::json j = test::probe(file);
  ProbedFile p;
  p.format = j.at("format");
  for (const auto& s : j.at("streams")) p.streams.push_back(s);
  // With both packets and frames asked for, ffprobe lists them together.
  const auto& items = j.contains("packets_and_frames") ? j.at("packets_and_frames") : j.at("packets");
  for (const auto& it : items) {
    // Entries of the plain "packets" list may carry no type, so a missing one counts as a packet.
    const std::string type = it.value("type", "packet");
    if (type == "packet")
      p.packets.push_back({it.at("pts").get<std::int64_t>(), it.at("dts").get<std::int64_t>(),
                           it.at("flags").get<std::string>().find('K') != std::string::npos});
    else
      p.pictTypes.push_back(it.at("pict_type").get<std::string>());
  }
  // Frames come in a list of their own when ffprobe did not mix them with the packets.
  if (j.contains("frames"))
    for (const auto& f : j.at("frames")) p.pictTypes.push_back(f.at("pict_type").get<std::string>());
  return p;
}

// "1/15360" gives 15360. Without a slash, npos + 1 wraps to 0 and the whole text is read as the
// number.
std::int64_t denominator(const std::string& rational) {
  return std::atoll(rational.substr(rational.find('/') + 1).c_str());
}

struct FileCase {
  const char* name;
  std::int64_t w, h, fps, frames;
};

class WrittenFile : public ::testing::TestWithParam<FileCase> {
 protected:
  test::TempDir dir;
  std::shared_ptr<Media> media = ffmpeg::makeMedia();
};

// Catches any departure of the file from its format: codec, profile, size,
// rate, frame count, exact timing, coding order, key-frame spacing, damage.
TEST_P(WrittenFile, IsConstrainedBaselineWithExactTimingAndDecodesCleanly) {
  const FileCase c = GetParam();
  const auto path = dir / "out.mp4";
  auto made = media->assetWriter(path);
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

  const ProbedFile f = readBack(path);
  ASSERT_EQ(f.format.at("nb_streams").get<int>(), 1);
  ASSERT_EQ(f.streams.size(), 1u);
  const auto& s = f.streams[0];
  EXPECT_EQ(s.at("codec_type"), "video");
  EXPECT_EQ(s.at("codec_name"), "h264");
  EXPECT_EQ(s.at("profile"), "Constrained Baseline");
  // 1918 is not a multiple of 16, so H.264 codes 1920 columns and crops; the size reported must be
  // the cropped one.
  EXPECT_EQ(s.at("width").get<std::int64_t>(), c.w);
  EXPECT_EQ(s.at("height").get<std::int64_t>(), c.h);
  const std::string rate = std::to_string(c.fps) + "/1";
  EXPECT_EQ(s.at("r_frame_rate"), rate);
  EXPECT_EQ(s.at("avg_frame_rate"), rate);
  EXPECT_EQ(s.at("has_b_frames").get<int>(), 0);
  // ffprobe writes nb_frames as a string, hence the conversion.
  EXPECT_EQ(std::atoll(s.at("nb_frames").get<std::string>().c_str()), c.frames);

  // Frame k at exactly k / fps: the track timescale is a multiple of fps.
  const std::int64_t timescale = denominator(s.at("time_base").get<std::string>());
  // Needed for exact times: at 30 fps a timescale of 15360 puts frame k at tick 512 * k, while one
  // that 30 does not divide would force rounding.
  ASSERT_EQ(timescale % c.fps, 0) << "timescale " << timescale;
  // Stops here on a wrong count, because the loop indexes the packets by frame number.
  ASSERT_EQ(static_cast<std::int64_t>(f.packets.size()), c.frames);
  std::int64_t lastKey = 0;
  for (std::int64_t k = 0; k < c.frames; ++k) {
    const Packet& p = f.packets[static_cast<std::size_t>(k)];
    // Multiplied out rather than divided, so that no rounding can hide a tick of error.
    EXPECT_EQ(p.pts * c.fps, k * timescale) << "frame " << k;
    EXPECT_EQ(p.dts, p.pts) << "frame " << k << " is reordered";
    if (k == 0) {
      EXPECT_TRUE(p.key);
    }
    if (p.key) {
      // Key frames may be at most two seconds apart, 60 frames at 30 fps.
      EXPECT_LE(k - lastKey, 2 * c.fps) << "key frames " << lastKey << " and " << k;
      lastKey = k;
    }
  }
  // The stretch after the last key frame counts too. Every case runs longer than two seconds (70
  // frames against 60, 125 against 120), so a file whose only key frame is the first fails here.
  EXPECT_LE(c.frames - lastKey, 2 * c.fps) << "no key frame after " << lastKey;

  ASSERT_EQ(static_cast<std::int64_t>(f.pictTypes.size()), c.frames);
  for (const auto& type : f.pictTypes) EXPECT_NE(type, "B");

  // With -v error ffmpeg prints nothing but errors, and the null output decodes every frame
  // without writing a file.
  const auto decoded = test::run("ffmpeg -v error -i " + test::quoted(path) + " -f null -");
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.output, "");
}

INSTANTIATE_TEST_SUITE_P(Formats, WrittenFile,
                         ::testing::Values(FileCase{"Hd30", 640, 360, 30, 70}, FileCase{"Tiny1fps", 16, 16, 1, 7},
                                           FileCase{"Tiny60fps", 16, 16, 60, 125},
                                           FileCase{"Odd1918x1248at60", 1918, 1248, 60, 125},
                                           FileCase{"Odd1918x1248at1", 1918, 1248, 1, 5}),
                         test::caseName<::testing::TestParamInfo<FileCase>>);

struct RateCase {
  const char* name;
  std::int64_t w, h, fps;
  std::int64_t expected;  // the target the recorder's rule gives
};

class BitRate : public ::testing::TestWithParam<RateCase> {
 protected:
  test::TempDir dir;
  std::shared_ptr<Media> media = ffmpeg::makeMedia();
};

// Catches a bit rate that is not handed to the encoder as its average target.
TEST_P(BitRate, MovingContentComesWithinOneFifthOfTheTarget) {
  const RateCase c = GetParam();
  // Pins the target itself before measuring against it. 1280 * 720 * 30 * 0.12 is 3317760; the
  // same product for 640x360 is 829440, below the 1500000 expected there.
  ASSERT_EQ(test::averageBitRate(c.w, c.h, c.fps), c.expected);
  const auto path = dir / "rate.mp4";
  auto made = media->assetWriter(path);
  ASSERT_TRUE(made);
  Track t = test::makeTrack(made.value(), c.w, c.h, c.fps);
  ASSERT_TRUE(test::start(t));
  auto pool = t.adaptor->pixelBufferPool();
  // Four seconds of video, so that the average has time to settle.
  const std::int64_t frames = c.fps * 4;
  for (std::int64_t k = 0; k < frames; ++k) {
    PixelBufferRef frame = pool->createPixelBuffer();
    // Noise hardly compresses, so the target is what limits the size; an easy picture could stay
    // far below it.
    test::drawNoise(*frame, k);
    ASSERT_TRUE(test::appendWhenReady(t, frame, k));
  }
  ASSERT_EQ(test::finish(t).status, WriterStatus::completed);
  const double seconds = static_cast<double>(frames) / static_cast<double>(c.fps);
  // Taken from the whole file, container included. At 1500000 bits per second, four seconds come
  // to 750000 bytes, and anything from 600000 to 900000 is accepted.
  const double rate = static_cast<double>(std::filesystem::file_size(path)) * 8 / seconds;
  RecordProperty("bits_per_second", std::to_string(static_cast<std::int64_t>(rate)));
  EXPECT_NEAR(rate, static_cast<double>(c.expected), 0.2 * static_cast<double>(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Targets, BitRate,
                         ::testing::Values(RateCase{"FloorAt640x360", 640, 360, 30, 1500000},
                                           RateCase{"Rule1280x720", 1280, 720, 30, 3317760}),
                         test::caseName<::testing::TestParamInfo<RateCase>>);

}  // namespace
}  // namespace dovrin::platform
