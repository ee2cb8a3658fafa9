#include "h264_track.h"

#include <string>

#include "av_log.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace dovrin::platform::ffmpeg {
namespace {

// H.264 levels end at 8192 × 4320 luma samples per side or so; the MP4 track
// header holds 16 bits. Anything beyond what x264 takes is refused up front.
constexpr std::int64_t kMaxSide = 16384;

std::string sizeText(const VideoSettings& s) {
  return std::to_string(s.width) + "×" + std::to_string(s.height);
}

std::optional<Error> checkSettings(const VideoSettings& s) {
  const std::string size = sizeText(s);
  if (s.width <= 0 || s.height <= 0 || s.width > kMaxSide || s.height > kMaxSide)
    return Error{EINVAL, "the H.264 encoder cannot take " + size + " video: each side must be 2 to 16384 pixels"};
  if (s.width % 2 != 0 || s.height % 2 != 0)
    return Error{EINVAL, "the H.264 encoder cannot take " + size + " video: width and height must be even"};
  if (s.expectedSourceFrameRate <= 0 || s.expectedSourceFrameRate > 1000)
    return Error{EINVAL, "the H.264 encoder cannot take " + std::to_string(s.expectedSourceFrameRate) + " fps"};
  if (s.averageBitRate <= 0)
    return Error{EINVAL, "the H.264 encoder cannot take an average bit rate of " + std::to_string(s.averageBitRate)};
  return std::nullopt;
}

Result<CodecContextPtr> openEncoder(const VideoSettings& s, const EncoderTuning& tuning, bool globalHeader) {
  const std::string size = sizeText(s);
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) return Error{ENOSYS, "no H.264 encoder: this FFmpeg was built without libx264"};
  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) return Error{ENOMEM, "cannot set up the H.264 encoder: out of memory"};

  const int fps = static_cast<int>(s.expectedSourceFrameRate);
  ctx->width = static_cast<int>(s.width);
  ctx->height = static_cast<int>(s.height);
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->time_base = AVRational{1, fps};  // frame n has pts n: no time is rounded
  ctx->framerate = AVRational{fps, 1};
  ctx->bit_rate = s.averageBitRate;
  if (s.maxKeyFrameInterval > 0) ctx->gop_size = static_cast<int>(s.maxKeyFrameInterval);
  ctx->max_b_frames = 0;  // presentation order is coding order
  ctx->color_range = AVCOL_RANGE_MPEG;
  ctx->colorspace = AVCOL_SPC_SMPTE170M;
  ctx->color_primaries = AVCOL_PRI_BT709;  // screens show sRGB, whose primaries these are
  ctx->color_trc = AVCOL_TRC_IEC61966_2_1;
  ctx->thread_count = tuning.threads;
  ctx->thread_type = tuning.slicedThreads ? FF_THREAD_SLICE : FF_THREAD_FRAME;
  if (globalHeader) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

  av_opt_set(ctx->priv_data, "preset", tuning.preset.c_str(), 0);
  av_opt_set(ctx->priv_data, "profile", "baseline", 0);  // x264 writes Constrained Baseline

  takeLastLibraryError();
  if (const int rc = avcodec_open2(ctx.get(), codec, nullptr); rc < 0) {
    std::string why = takeLastLibraryError();
    if (why.empty()) why = avErrorText(rc);
    return Error{AVUNERROR(rc),
                 "the H.264 encoder cannot take " + size + " video at " + std::to_string(fps) + " fps: " + why};
  }
  return ctx;
}

}  // namespace

Result<std::unique_ptr<H264Track>> H264Track::open(FileOutput& file, const VideoSettings& settings,
                                                   const EncoderTuning& tuning) {
  if (auto bad = checkSettings(settings)) return *bad;

  const AVOutputFormat* mp4 = av_guess_format("mp4", nullptr, nullptr);
  if (!mp4) return Error{ENOSYS, "no MP4 muxer in this FFmpeg"};
  FormatContextPtr format;
  {
    AVFormatContext* raw = nullptr;
    if (const int rc = avformat_alloc_output_context2(&raw, mp4, nullptr, nullptr); rc < 0)
      return Error{AVUNERROR(rc), "cannot set up the MP4 muxer: " + avErrorText(rc)};
    format.reset(raw);
  }
  format->pb = file.io();
  format->flags |= AVFMT_FLAG_CUSTOM_IO;

  auto codec = openEncoder(settings, tuning, (mp4->flags & AVFMT_GLOBALHEADER) != 0);
  if (!codec) return codec.error();

  AVStream* stream = avformat_new_stream(format.get(), nullptr);
  PacketPtr packet(av_packet_alloc());
  if (!stream || !packet) return Error{ENOMEM, "cannot set up the MP4 muxer: out of memory"};
  if (const int rc = avcodec_parameters_from_context(stream->codecpar, codec.value().get()); rc < 0)
    return Error{AVUNERROR(rc), "cannot set up the MP4 muxer: " + avErrorText(rc)};
  // The muxer makes the track timescale a multiple of this denominator.
  stream->time_base = codec.value()->time_base;
  stream->avg_frame_rate = codec.value()->framerate;

  if (const int rc = avformat_write_header(format.get(), nullptr); rc < 0) return file.failure("cannot write", rc);

  std::unique_ptr<H264Track> track(new H264Track(file, std::move(codec.value()), std::move(format), std::move(packet)));
  track->stream_ = stream;
  return track;
}

H264Track::H264Track(FileOutput& file, CodecContextPtr codec, FormatContextPtr format, PacketPtr packet)
    : file_(file), codec_(std::move(codec)), format_(std::move(format)), packet_(std::move(packet)), stream_(nullptr) {}

std::optional<Error> H264Track::encode(const AVFrame& frame) {
  if (const int rc = avcodec_send_frame(codec_.get(), &frame); rc < 0) return encoderFailure(rc);
  return writePackets();
}

std::optional<Error> H264Track::finish() {
  if (const int rc = avcodec_send_frame(codec_.get(), nullptr); rc < 0) return encoderFailure(rc);
  if (auto err = writePackets()) return err;
  if (const int rc = av_write_trailer(format_.get()); rc < 0) return file_.failure("cannot finish", rc);
  return std::nullopt;
}

std::optional<Error> H264Track::writePackets() {
  for (;;) {
    const int rc = avcodec_receive_packet(codec_.get(), packet_.get());
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return std::nullopt;
    if (rc < 0) return encoderFailure(rc);
    packet_->duration = 1;  // one frame; also gives the last sample its length
    av_packet_rescale_ts(packet_.get(), codec_->time_base, stream_->time_base);
    packet_->stream_index = stream_->index;
    // Without B-frames packets come in order, so nothing needs interleaving.
    if (const int wrc = av_write_frame(format_.get(), packet_.get()); wrc < 0) {
      av_packet_unref(packet_.get());
      return file_.failure("cannot write", wrc);
    }
    av_packet_unref(packet_.get());
  }
}

Error H264Track::encoderFailure(int avError) const {
  std::string why = takeLastLibraryError();
  if (why.empty()) why = avErrorText(avError);
  return Error{AVUNERROR(avError), "the H.264 encoder failed on " + file_.path().string() + ": " + why};
}

}  // namespace dovrin::platform::ffmpeg
