// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/sim/media.h"

#include <cstring>

namespace dovrin::platform::sim {
namespace {

// Plays a scripted asset writer, pool and scaler that record what they are asked to do. SimMedia
// hands out a SimAssetWriter, and the input and adaptor made from it only forward to it. The
// adaptor's attributes have to be stored before startWriting, which builds the pool from them;
// frames are then accepted until the input is marked finished. Countdown fields make the next few
// calls fail before normal behaviour resumes. The finish completion is scheduled through the
// dispatcher.
class SimInput final : public WriterInput {
 public:
  explicit SimInput(SimAssetWriter& w) : writer_(w) {}
  void setExpectsMediaDataInRealTime(bool realTime) override { writer_.realTime = realTime; }
  bool isReadyForMoreMediaData() override { return writer_.isReady(); }
  void markAsFinished() override { writer_.inputFinished = true; }

 private:
  SimAssetWriter& writer_;
};

class SimAdaptor final : public PixelBufferAdaptor {
 public:
  explicit SimAdaptor(SimAssetWriter& w) : writer_(w) {}
  bool appendPixelBuffer(const PixelBufferRef& buffer, MediaTime time) override { return writer_.append(buffer, time); }
  std::shared_ptr<PixelBufferPool> pixelBufferPool() override { return writer_.currentPool(); }

 private:
  SimAssetWriter& writer_;
};

}  // namespace

void SimScaler::render(const PixelBuffer& source, PixelBuffer& into, std::int64_t w, std::int64_t h) {
  calls.push_back({source.width(), source.height(), w, h});
  const PixelBuffer::ReadLock lock(source);
  if (!lock.baseAddress() || !into.baseAddress() || source.width() <= 0 || source.height() <= 0) return;
  into.setStamp(scaledStamp(source.stamp(), source.width(), source.height(), w, h));
  for (std::int64_t y = 0; y < h && y < into.height(); ++y) {
    // Picks the nearest source row by integer division, as sx does for columns: scaling 4 rows to
    // 2 reads rows 0 and 2. The ratio uses the requested size even when a smaller target buffer
    // cuts the loop short.
    const std::int64_t sy = y * source.height() / h;
    for (std::int64_t x = 0; x < w && x < into.width(); ++x) {
      const std::int64_t sx = x * source.width() / w;
      std::memcpy(into.baseAddress() + y * into.bytesPerRow() + x * 4,
                  lock.baseAddress() + sy * source.bytesPerRow() + sx * 4, 4);
    }
  }
}

PixelBufferRef SimPool::createPixelBuffer() {
  if (alwaysFail) return nullptr;
  // Each scripted failure is used up by one call and is not counted in created.
  if (failuresLeft > 0) {
    --failuresLeft;
    return nullptr;
  }
  ++created;
  return PixelBuffer::allocate(w_, h_);
}

std::shared_ptr<WriterInput> SimAssetWriter::videoInput(const VideoSettings& s) {
  settings = s;
  // The input holds a plain reference, so the writer must outlive it; the same goes for the
  // adaptor.
  return std::make_shared<SimInput>(*this);
}

std::shared_ptr<PixelBufferAdaptor> SimAssetWriter::pixelBufferAdaptor(const std::shared_ptr<WriterInput>&,
                                                                       const SourcePixelBufferAttributes& a) {
  attributes = a;
  return std::make_shared<SimAdaptor>(*this);
}

void SimAssetWriter::addInput(const std::shared_ptr<WriterInput>&) {
  inputAdded = true;
}

bool SimAssetWriter::startWriting() {
  // A refused start leaves started false, so later appends and readiness queries fail and
  // finishing reports failure too.
  if (refuseStart) {
    status_ = WriterStatus::failed;
    error_ = startError;
    return false;
  }
  started = true;
  status_ = WriterStatus::writing;
  // A pool that is already set is kept.
  if (attributes && !pool) pool = std::make_shared<SimPool>(attributes->width, attributes->height);
  return true;
}

void SimAssetWriter::startSessionAtSourceTime(MediaTime time) {
  sessionStart = time;
}

void SimAssetWriter::finishWriting(std::function<void()> completion) {
  ++finishCalls;
  if (!started || finishFails || status_ == WriterStatus::failed) {
    status_ = WriterStatus::failed;
    // Without a finishError, an error left by a refused start stays in place.
    if (finishError) error_ = finishError;
  } else {
    status_ = WriterStatus::completed;
  }
  // The status is already final when the completion runs. With no finishDelay the completion is
  // dropped and never runs.
  if (finishDelay) dispatch_->after(*finishDelay, std::move(completion));
}

bool SimAssetWriter::isReady() {
  if (!started || inputFinished || status_ == WriterStatus::failed) return false;
  // Counts down only while the writer could accept data: with 2, the first two such queries say no
  // and the third returns ready.
  if (notReadyQueries > 0) {
    --notReadyQueries;
    return false;
  }
  return ready;
}

bool SimAssetWriter::append(const PixelBufferRef& buffer, MediaTime time) {
  if (!started || inputFinished) return false;
  if (refuseAppends > 0) {
    --refuseAppends;
    return false;
  }
  appended.push_back({buffer, time});
  return true;
}

std::shared_ptr<PixelBufferPool> SimAssetWriter::currentPool() {
  // Counts queries that return null as well.
  ++poolQueries;
  if (poolAbsentQueries > 0) {
    --poolAbsentQueries;
    return nullptr;
  }
  return started ? pool : nullptr;
}

Result<std::shared_ptr<AssetWriter>> SimMedia::assetWriter(const std::filesystem::path& path) {
  // A failed creation adds nothing to writers.
  if (creationError) return *creationError;
  auto w = std::make_shared<SimAssetWriter>(dispatch_, path);
  writers.push_back(w);
  return std::shared_ptr<AssetWriter>(w);
}

}  // namespace dovrin::platform::sim
