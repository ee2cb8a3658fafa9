// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/media/media.h"

#include "platform/linux/media/av_log.h"
#include "platform/linux/media/file_output.h"
#include "platform/linux/media/mp4_writer.h"
#include "platform/linux/media/yuv_scaler.h"

namespace dovrin::platform::media {
namespace {

class FfmpegMedia : public Media {
 public:
  explicit FfmpegMedia(EncoderTuning tuning) : tuning_(std::move(tuning)) {}

  // The file is created here, so a path that cannot take it fails before any recording starts.
  Result<std::shared_ptr<AssetWriter>> assetWriter(const std::filesystem::path& path) override {
    auto file = FileOutput::create(path);
    if (!file) return file.error();
    return std::shared_ptr<AssetWriter>(std::make_shared<Mp4Writer>(std::move(file.value()), tuning_));
  }

  Scaler& scaler() override { return scaler_; }

 private:
  const EncoderTuning tuning_;
  YuvScaler scaler_;
};

}  // namespace

std::shared_ptr<Media> makeMedia() {
  return makeMedia(EncoderTuning{});
}

std::shared_ptr<Media> makeMedia(const EncoderTuning& tuning) {
  captureLibraryLog();
  return std::make_shared<FfmpegMedia>(tuning);
}

}  // namespace dovrin::platform::media
