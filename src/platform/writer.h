// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "platform/error.h"
#include "platform/pixel_buffer.h"

namespace dovrin::platform {

// A rational time: value / timescale seconds.
struct MediaTime {
  std::int64_t value = 0;
  std::int32_t timescale = 1;
};

enum class VideoProfile { h264BaselineAutoLevel };

// Output settings of the one H.264 video track.
struct VideoSettings {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t averageBitRate = 0;  // bits per second
  VideoProfile profileLevel = VideoProfile::h264BaselineAutoLevel;
  std::int64_t expectedSourceFrameRate = 0;  // frames per second
  std::int64_t maxKeyFrameInterval = 0;      // frames
  bool allowFrameReordering = false;
};

// What the adaptor's pool hands out and what appends must have.
struct SourcePixelBufferAttributes {
  std::uint32_t pixelFormat = kPixelFormatBGRA;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

class WriterInput {
 public:
  virtual ~WriterInput() = default;
  virtual void setExpectsMediaDataInRealTime(bool realTime) = 0;
  // True when a frame may be appended now.
  virtual bool isReadyForMoreMediaData() = 0;
  virtual void markAsFinished() = 0;
};

class PixelBufferAdaptor {
 public:
  virtual ~PixelBufferAdaptor() = default;
  // True when the frame was accepted.
  virtual bool appendPixelBuffer(const PixelBufferRef& buffer, MediaTime presentationTime) = 0;
  // Buffers of the source attributes; none until writing has started.
  virtual std::shared_ptr<PixelBufferPool> pixelBufferPool() = 0;
};

enum class WriterStatus : int { unknown = 0, writing = 1, completed = 2, failed = 3, cancelled = 4 };

// Writes one MP4 file.
class AssetWriter {
 public:
  virtual ~AssetWriter() = default;

  virtual std::shared_ptr<WriterInput> videoInput(const VideoSettings& settings) = 0;
  virtual std::shared_ptr<PixelBufferAdaptor> pixelBufferAdaptor(const std::shared_ptr<WriterInput>& input,
                                                                 const SourcePixelBufferAttributes& attributes) = 0;
  virtual void addInput(const std::shared_ptr<WriterInput>& input) = 0;

  // True when writing began; otherwise error() says why.
  virtual bool startWriting() = 0;
  virtual void startSessionAtSourceTime(MediaTime time) = 0;
  // The completion runs once, on a thread of the writer's, when the file is
  // finished or has failed; status() then tells which.
  virtual void finishWriting(std::function<void()> completion) = 0;

  virtual WriterStatus status() = 0;
  virtual std::optional<Error> error() = 0;
};

// Creates writers and holds the one shared scaler.
class Media {
 public:
  virtual ~Media() = default;
  // A writer for an MPEG-4 file at `path`, or why none can be made.
  virtual Result<std::shared_ptr<AssetWriter>> assetWriter(const std::filesystem::path& path) = 0;
  virtual Scaler& scaler() = 0;
};

}  // namespace dovrin::platform
