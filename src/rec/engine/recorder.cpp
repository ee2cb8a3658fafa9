// SPDX-License-Identifier: GPL-2.0-or-later
#include "rec/engine/recorder.h"

#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

namespace dovrin::rec {

using namespace platform;

std::int64_t averageBitRate(std::int64_t w, std::int64_t h, std::int64_t fps) {
  // Sizes far beyond what the encoder takes still get a rate; it refuses them later.
  std::int64_t pixelRate;
  if (__builtin_mul_overflow(w, h, &pixelRate) || __builtin_mul_overflow(pixelRate, fps, &pixelRate))
    pixelRate = std::numeric_limits<std::int64_t>::max();
  const auto rate = static_cast<std::int64_t>(static_cast<double>(pixelRate) * 0.12);
  return rate >= 1500001 ? rate : 1500000;
}

std::chrono::milliseconds timerInterval(std::int64_t fps) {
  const std::int64_t frameMs = 1000 / fps;
  return std::chrono::milliseconds(frameMs >= 8 ? frameMs / 2 : 4);
}

std::string optionalRendering(const std::optional<Error>& error) {
  return error ? "Optional(" + error->description + ")" : "nil";
}

namespace {

VideoSettings videoSettings(std::int64_t w, std::int64_t h, std::int64_t fps) {
  VideoSettings s;
  s.width = w;
  s.height = h;
  s.averageBitRate = averageBitRate(w, h, fps);
  s.profileLevel = VideoProfile::h264BaselineAutoLevel;
  s.expectedSourceFrameRate = fps;
  s.maxKeyFrameInterval = fps * 2;  // a key frame at least every two seconds
  s.allowFrameReordering = false;
  return s;
}

// Clears the way for a new file at `out`: a file or a symbolic link (itself)
// is removed. Anything else is not ours to remove, and the recording is refused.
std::optional<Error> clearOutputPath(const std::filesystem::path& out) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status found = fs::symlink_status(out, ec);
  const char* what = nullptr;
  switch (found.type()) {
    case fs::file_type::regular:
    case fs::file_type::symlink:
      fs::remove(out, ec);  // one we may not remove is no reason not to try writing it
      return std::nullopt;
    case fs::file_type::directory:
      what = "it is a folder";
      break;
    case fs::file_type::block:
    case fs::file_type::character:
      what = "it is a device";
      break;
    case fs::file_type::fifo:
      what = "it is a FIFO";
      break;
    case fs::file_type::socket:
      what = "it is a socket";
      break;
    case fs::file_type::unknown:
      what = "it is not a regular file";
      break;
    default:
      return std::nullopt;  // nothing there, or nothing to tell: creating the file says what is wrong
  }
  return Error{"cannot create " + out.string() + ": " + what + ", which is left as it is"};
}

}  // namespace

Result<std::shared_ptr<Recorder>> Recorder::make(std::shared_ptr<Dispatch> dispatch, std::shared_ptr<Media> media,
                                                 const std::filesystem::path& out, std::int64_t w, std::int64_t h,
                                                 std::int64_t fps) {
  Parts parts;
  parts.q = dispatch->serialQueue("dovrin-rec.frames");
  parts.wq = dispatch->serialQueue("dovrin-rec.write");
  parts.fps = fps;
  parts.w = w;
  parts.h = h;

  if (auto refused = clearOutputPath(out)) return *refused;
  parts.out = out;

  auto created = media->assetWriter(out);
  if (!created) return created.error();
  parts.writer = std::move(created.value());

  parts.input = parts.writer->videoInput(videoSettings(w, h, fps));
  parts.input->setExpectsMediaDataInRealTime(true);
  parts.adaptor = parts.writer->pixelBufferAdaptor(parts.input, SourcePixelBufferAttributes{kPixelFormatBGRA, w, h});
  parts.writer->addInput(parts.input);

  parts.dispatch = std::move(dispatch);
  parts.media = std::move(media);
  return std::make_shared<Recorder>(Passkey{}, std::move(parts));
}

Recorder::Recorder(Passkey, Parts parts)
    : out(std::move(parts.out)),
      fps(parts.fps),
      w(parts.w),
      h(parts.h),
      writer(std::move(parts.writer)),
      input(std::move(parts.input)),
      adaptor(std::move(parts.adaptor)),
      q(std::move(parts.q)),
      wq(std::move(parts.wq)),
      dispatch_(std::move(parts.dispatch)),
      media_(std::move(parts.media)) {}

}  // namespace dovrin::rec
