#pragma once

#include <memory>
#include <optional>

#include "av_handles.h"
#include "file_output.h"
#include "media.h"
#include "platform/error.h"
#include "platform/writer.h"

namespace dovrin::platform::ffmpeg {

// One H.264 track in an MP4 file: the x264 encoder feeding the MP4 muxer.
// Not thread-safe; the writer drives it from its encoding thread.
class H264Track {
 public:
  // Opens the encoder and writes the file header.
  static Result<std::unique_ptr<H264Track>> open(FileOutput& file, const VideoSettings& settings,
                                                 const EncoderTuning& tuning);

  // Encodes one I420 frame (pts in frames) and writes what the encoder returns.
  std::optional<Error> encode(const AVFrame& frame);
  // Drains the encoder and writes the trailer.
  std::optional<Error> finish();

 private:
  H264Track(FileOutput& file, CodecContextPtr codec, FormatContextPtr format, PacketPtr packet);
  std::optional<Error> writePackets();
  Error encoderFailure(int avError) const;

  FileOutput& file_;
  CodecContextPtr codec_;
  FormatContextPtr format_;
  PacketPtr packet_;
  AVStream* stream_;
};

}  // namespace dovrin::platform::ffmpeg
