#include "rec/engine/recorder.h"

#include <system_error>
#include <utility>

namespace dovrin::rec {

using namespace platform;

std::int64_t averageBitRate(std::int64_t w, std::int64_t h, std::int64_t fps) {
  const std::int64_t pixelRate = w * h * fps;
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

  std::error_code ignored;  // a missing file or one we may not remove is no reason not to record
  std::filesystem::remove(out, ignored);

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
    : fps(parts.fps),
      w(parts.w),
      h(parts.h),
      writer(std::move(parts.writer)),
      input(std::move(parts.input)),
      adaptor(std::move(parts.adaptor)),
      q(std::move(parts.q)),
      wq(std::move(parts.wq)),
      dispatch_(std::move(parts.dispatch)),
      media_(std::move(parts.media)) {}

Recorder::Snapshot Recorder::snapshot() {
  Snapshot s;
  {
    platform::MutexLocker guard(lock);
    s.hasLast = last != nullptr;
    s.fresh = fresh;
    s.paused = paused;
    s.pausedTotal = pausedTotal;
    s.pausedAt = pausedAt;
    s.t0 = t0;
    s.hasTimer = timer != nullptr;
  }
  s.hasStream = stream != nullptr;
  s.written = written;
  s.finished = finished;
  s.hasPool = pool != nullptr;
  return s;
}

}  // namespace dovrin::rec
