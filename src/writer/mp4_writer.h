// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <filesystem>
#include <memory>
#include <thread>

#include "platform/output_file.h"
#include "platform/writer.h"
#include "writer/h264/encoder_tuning.h"

namespace dovrin::writer {

struct WriterCore;

// An MP4 writer with one H.264 track. Appends convert the frame to I420 on
// the caller's thread and queue it; a thread of the writer's encodes and
// writes, so an append never waits for the encoder. That thread also runs
// the finish completion, after the trailer is written and the file closed.
class Mp4Writer : public platform::AssetWriter {
 public:
  Mp4Writer(std::unique_ptr<platform::OutputFile> file, EncoderTuning tuning);
  // Stops the encoding thread; a file whose finish was not asked for is left as it is.
  ~Mp4Writer() override;

  std::shared_ptr<platform::WriterInput> videoInput(const platform::VideoSettings& settings) override;
  std::shared_ptr<platform::PixelBufferAdaptor> pixelBufferAdaptor(
      const std::shared_ptr<platform::WriterInput>& input,
      const platform::SourcePixelBufferAttributes& attributes) override;
  void addInput(const std::shared_ptr<platform::WriterInput>& input) override;

  bool startWriting() override;
  void startSessionAtSourceTime(platform::MediaTime time) override;
  void finishWriting(std::function<void()> completion) override;

  platform::WriterStatus status() override;
  std::optional<platform::Error> error() override;

 private:
  std::shared_ptr<WriterCore> core_;
  std::thread worker_;  // the encoding thread, or the one that reports a finish without start
};

}  // namespace dovrin::writer
