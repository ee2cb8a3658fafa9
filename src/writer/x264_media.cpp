// SPDX-License-Identifier: GPL-2.0-or-later
#include "writer/x264_media.h"

#include "writer/av_log.h"
#include "writer/mp4_writer.h"
#include "writer/yuv_scaler.h"

namespace dovrin::writer {
namespace {

class X264Media : public platform::Media {
 public:
  X264Media(platform::OutputFileMaker makeFile, EncoderTuning tuning)
      : makeFile_(std::move(makeFile)), tuning_(std::move(tuning)) {}

  // The file is created here, so a path that cannot take it fails before any recording starts.
  platform::Result<std::shared_ptr<platform::AssetWriter>> assetWriter(const std::filesystem::path& path) override {
    auto file = makeFile_(path);
    if (!file) return file.error();
    return std::shared_ptr<platform::AssetWriter>(std::make_shared<Mp4Writer>(std::move(file.value()), tuning_));
  }

  platform::Scaler& scaler() override { return scaler_; }

 private:
  const platform::OutputFileMaker makeFile_;
  const EncoderTuning tuning_;
  YuvScaler scaler_;
};

}  // namespace

std::shared_ptr<platform::Media> makeMedia(platform::OutputFileMaker makeFile, const EncoderTuning& tuning) {
  captureLibraryLog();
  return std::make_shared<X264Media>(std::move(makeFile), tuning);
}

}  // namespace dovrin::writer
