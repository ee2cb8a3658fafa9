// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/sim/dispatch.h"
#include "platform/writer.h"

namespace dovrin::platform::sim {

// Nearest-sample scaling, each axis on its own; records every call.
class SimScaler final : public Scaler {
 public:
  struct Call {
    std::int64_t sourceWidth, sourceHeight, w, h;
  };
  std::vector<Call> calls;
  void render(const PixelBuffer& source, PixelBuffer& into, std::int64_t w, std::int64_t h) override;
};

// A pool that may be absent for a while and may fail to hand out buffers.
class SimPool final : public PixelBufferPool {
 public:
  SimPool(std::int64_t w, std::int64_t h) : w_(w), h_(h) {}
  int failuresLeft = 0;  // this many createPixelBuffer calls fail first
  bool alwaysFail = false;
  int created = 0;
  PixelBufferRef createPixelBuffer() override;

 private:
  std::int64_t w_, h_;
};

class SimWriterInput;

// A writer that keeps what a file would hold: every accepted frame with its time.
class SimAssetWriter final : public AssetWriter {
 public:
  explicit SimAssetWriter(std::shared_ptr<ManualDispatch> dispatch, std::filesystem::path p)
      : path(std::move(p)), dispatch_(std::move(dispatch)) {}

  struct Appended {
    PixelBufferRef buffer;
    MediaTime time;
  };

  // Record.
  std::filesystem::path path;
  std::optional<VideoSettings> settings;
  std::optional<SourcePixelBufferAttributes> attributes;
  bool inputAdded = false;
  bool started = false;
  std::optional<MediaTime> sessionStart;
  bool inputFinished = false;
  int finishCalls = 0;
  int poolQueries = 0;
  std::vector<Appended> appended;
  bool realTime = false;

  // Script.
  bool refuseStart = false;
  std::optional<Error> startError;  // held as error() when the start is refused
  int notReadyQueries = 0;          // this many readiness queries answer false first
  bool ready = true;
  int refuseAppends = 0;          // this many appends are refused first
  int poolAbsentQueries = 0;      // this many pool queries answer none first
  std::shared_ptr<SimPool> pool;  // made at startWriting
  bool finishFails = false;
  std::optional<Error> finishError;
  std::optional<double> finishDelay = 0.0;  // nullopt: the finish completion never comes

  std::shared_ptr<WriterInput> videoInput(const VideoSettings& s) override;
  std::shared_ptr<PixelBufferAdaptor> pixelBufferAdaptor(const std::shared_ptr<WriterInput>& input,
                                                         const SourcePixelBufferAttributes& a) override;
  void addInput(const std::shared_ptr<WriterInput>& input) override;
  bool startWriting() override;
  void startSessionAtSourceTime(MediaTime time) override;
  void finishWriting(std::function<void()> completion) override;
  WriterStatus status() override { return status_; }
  std::optional<Error> error() override { return error_; }

  // The file fails while writing, as a full disk makes it.
  void failWhileWriting(Error e) {
    status_ = WriterStatus::failed;
    error_ = std::move(e);
  }

  bool isReady();
  bool append(const PixelBufferRef& buffer, MediaTime time);
  std::shared_ptr<PixelBufferPool> currentPool();

 private:
  std::shared_ptr<ManualDispatch> dispatch_;
  WriterStatus status_ = WriterStatus::unknown;
  std::optional<Error> error_;
};

class SimMedia final : public Media {
 public:
  explicit SimMedia(std::shared_ptr<ManualDispatch> dispatch) : dispatch_(std::move(dispatch)) {}

  // Script: the next writer cannot be made.
  std::optional<Error> creationError;
  // Record.
  std::vector<std::shared_ptr<SimAssetWriter>> writers;
  SimScaler simScaler;

  Result<std::shared_ptr<AssetWriter>> assetWriter(const std::filesystem::path& path) override;
  Scaler& scaler() override { return simScaler; }

 private:
  std::shared_ptr<ManualDispatch> dispatch_;
};

}  // namespace dovrin::platform::sim
