// SPDX-License-Identifier: GPL-2.0-or-later
#include "media_files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/linux/file/file_output.h"
#include "writer/x264_media.h"

namespace dovrin::platform::test {

// mkdtemp rewrites the trailing X characters in place, so the pattern has to be a writable string,
// and path_ is taken from it only after the call succeeds. Each instance gets a directory of its
// own.
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "dovrin-ffmpeg-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports failure here instead of throwing, as an exception leaving a
  // destructor would end the test program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

writer::EncoderTuning inMode(writer::PictureMode mode, writer::EncoderTuning tuning) {
  tuning.pictures = mode;
  return tuning;
}

const char* plainName(const char* name) {
  // Case tables name their cases with string literals; these names live as long.
  static std::deque<std::string> names;
  // A deque never moves its elements when it grows at the end, so pointers handed out earlier stay
  // valid. A vector would relocate short strings along with their characters.
  return names.emplace_back(std::string(name) + "Plain").c_str();
}

std::shared_ptr<Media> makeMedia(const writer::EncoderTuning& tuning) {
  return writer::makeMedia(file::FileOutput::create, tuning);
}

// The input is configured and given its adaptor before it joins the writer, and all of this comes
// before start(). The key frame interval is two seconds of frames, so 60 at 30 fps.
Track makeTrack(std::shared_ptr<AssetWriter> writer, std::int64_t w, std::int64_t h, std::int64_t fps, bool realTime) {
  Track t;
  t.writer = std::move(writer);
  t.w = w;
  t.h = h;
  t.fps = fps;
  VideoSettings s;
  s.width = w;
  s.height = h;
  s.averageBitRate = averageBitRate(w, h, fps);
  s.expectedSourceFrameRate = fps;
  s.maxKeyFrameInterval = fps * 2;
  s.allowFrameReordering = false;
  t.input = t.writer->videoInput(s);
  t.input->setExpectsMediaDataInRealTime(realTime);
  t.adaptor = t.writer->pixelBufferAdaptor(t.input, SourcePixelBufferAttributes{kPixelFormatBGRA, w, h});
  t.writer->addInput(t.input);
  return t;
}

bool start(Track& t) {
  if (!t.writer->startWriting()) return false;
  // The session starts at zero on a timescale of fps, the same one appendWhenReady stamps with, so
  // frame 45 at 30 fps lands at 1.5 s.
  t.writer->startSessionAtSourceTime(MediaTime{0, static_cast<std::int32_t>(t.fps)});
  return true;
}

bool appendWhenReady(Track& t, const PixelBufferRef& frame, std::int64_t k, std::chrono::milliseconds deadline) {
  // The input has no readiness signal, so poll it, as the recorder's timer does, until the deadline.
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!t.input->isReadyForMoreMediaData()) {
    // Checked only while the input is not ready, so a ready input gets its frame even with a zero
    // deadline. A writer that has left the writing state ends the wait at once.
    if (std::chrono::steady_clock::now() > until || t.writer->status() != WriterStatus::writing) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return t.adaptor->appendPixelBuffer(frame, MediaTime{k, static_cast<std::int32_t>(t.fps)});
}

FinishOutcome finish(Track& t, std::chrono::seconds deadline) {
  FinishOutcome o;
  // The counter and the promise are shared with the callback, which may still run after a timeout
  // has made this function return.
  o.calls = std::make_shared<int>(0);
  auto done = std::make_shared<std::promise<bool>>();
  const auto caller = std::this_thread::get_id();
  t.input->markAsFinished();
  t.writer->finishWriting([done, calls = o.calls, caller] {
    // Only the first call fulfils the promise, because a second set_value would throw; later calls
    // still show in the count.
    if (++*calls == 1) done->set_value(std::this_thread::get_id() == caller);
  });
  auto future = done->get_future();
  if (future.wait_for(deadline) != std::future_status::ready) return o;
  o.called = true;
  o.onCallerThread = future.get();
  o.status = t.writer->status();
  o.error = t.writer->error();
  return o;
}

void drawGradient(PixelBuffer& b, std::int64_t k) {
  for (std::int64_t y = 0; y < b.height(); ++y) {
    auto* row = b.baseAddress() + y * b.bytesPerRow();
    for (std::int64_t x = 0; x < b.width(); ++x) {
      // Values wrap at 256, and k shifts each channel by a different step, so consecutive frames
      // differ everywhere. At x=10, y=4, k=2 the bytes are 40, 14, 28.
      row[4 * x + 0] = static_cast<std::uint8_t>(x * 3 + k * 5);
      row[4 * x + 1] = static_cast<std::uint8_t>(y * 2 + k * 3);
      row[4 * x + 2] = static_cast<std::uint8_t>((x + y) + k * 7);
      row[4 * x + 3] = 255;
    }
  }
}

void drawNoise(PixelBuffer& b, std::int64_t k) {
  // A fixed noise field that slides by 5 pixels a frame, with a little fresh noise on top.
  std::uint32_t fresh = static_cast<std::uint32_t>(k) * 2654435761u + 1;
  for (std::int64_t y = 0; y < b.height(); ++y) {
    auto* row = b.baseAddress() + y * b.bytesPerRow();
    for (std::int64_t x = 0; x < b.width(); ++x) {
      // The hash depends on x + 5k, so the field moves left: frame k+1 shows at x what frame k had
      // at x + 5.
      std::uint32_t v = static_cast<std::uint32_t>((x + 5 * k) * 73856093) ^ static_cast<std::uint32_t>(y * 19349663);
      v *= 2246822519u;
      v ^= v >> 15;
      fresh = fresh * 1664525u + 1013904223u;
      // Four bits, 0 to 15, so the XOR disturbs only the low half of each channel. The sequence is
      // seeded from k, making every frame reproducible.
      const auto jitter = static_cast<std::uint8_t>((fresh >> 24) & 0x0f);
      row[4 * x + 0] = static_cast<std::uint8_t>(v) ^ jitter;
      row[4 * x + 1] = static_cast<std::uint8_t>(v >> 8) ^ jitter;
      row[4 * x + 2] = static_cast<std::uint8_t>(v >> 16) ^ jitter;
      row[4 * x + 3] = 255;
    }
  }
}

void fill(PixelBuffer& b, std::uint32_t bgra) {
  for (std::int64_t y = 0; y < b.height(); ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(b.baseAddress() + y * b.bytesPerRow());
    for (std::int64_t x = 0; x < b.width(); ++x) row[x] = bgra;
  }
}

std::string quoted(const std::filesystem::path& p) {
  std::string q = "'";
  // A quote cannot be escaped inside single quotes, so it closes the string, adds an escaped quote
  // and reopens it: it's becomes 'it'\''s'.
  for (char c : p.string()) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

nlohmann::json probe(const std::filesystem::path& file) {
  const auto r = runShell(
      "ffprobe -v error -of json -show_entries "
      "format=nb_streams:stream=codec_type,codec_name,profile,width,height,r_frame_rate,avg_frame_rate,time_base,"
      "nb_frames,has_b_frames,bit_rate,duration:packet=pts,dts,flags:frame=pict_type "
      "-show_packets -show_frames " +
      quoted(file));
  if (r.status != 0) throw std::runtime_error("ffprobe failed: " + r.out);
  return nlohmann::json::parse(r.out);
}

// The output is cut purely by size, so w and h must be positive and match the video. The exit
// status is not examined; a failed decode shows as missing frames.
std::vector<std::vector<std::uint8_t>> decodeBgra(const std::filesystem::path& file, int w, int h) {
  // Standard error stays apart here: only whole frames are wanted.
  const auto r =
      dovrin::test::runToEnd({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "rawvideo", "-pix_fmt", "bgra", "-"},
                             {}, std::chrono::minutes(5));
  std::vector<std::vector<std::uint8_t>> frames;
  const std::size_t size = static_cast<std::size_t>(w) * h * 4;
  // A frame of 320x192 takes 245760 bytes; a shorter remainder at the end is dropped.
  for (std::size_t at = 0; at + size <= r.out.size(); at += size)
    frames.emplace_back(r.out.begin() + static_cast<std::ptrdiff_t>(at),
                        r.out.begin() + static_cast<std::ptrdiff_t>(at + size));
  return frames;
}

}  // namespace dovrin::platform::test
