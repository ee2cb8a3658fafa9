// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/output_file.h"
#include "platform/writer.h"
#include "writer/av_handles.h"
#include "writer/h264/band_coder.h"
#include "writer/h264/bitstream.h"
#include "writer/h264/encoder_tuning.h"
#include "writer/h264/executors.h"
#include "writer/h264/key_rows.h"
#include "writer/h264/macroblocks.h"
#include "writer/h264/numbering.h"
#include "writer/h264/picture_plan.h"
#include "writer/mp4/muxer.h"

namespace dovrin::writer {

// One H.264 track in an MP4 file: libx264 through its own API feeding our MP4
// muxer. x264 passes over every macroblock of each picture it is given, even
// told that most are unchanged: about 8 ms at 1080p. So the pictures of a
// still or mostly still screen are written here instead (src/writer/DESIGN.md
// tells which, and when): the planner (picture_plan.h) chooses each picture's
// kind, the executors (executors.h, KeyRows, BandCoder) make it, and
// PictureNumbering numbers every picture, whoever coded it. In the plain mode
// (EncoderTuning::pictures), and where the stream's layout does not allow
// writing pictures here, every picture goes to x264, repeats with their
// macroblocks marked unchanged.
// Not thread-safe; the writer drives it from its encoding thread.
class H264Track {
 public:
  // Opens the encoder and writes the file header.
  static platform::Result<std::unique_ptr<H264Track>> open(platform::OutputFile& file,
                                                           const platform::VideoSettings& settings,
                                                           const EncoderTuning& tuning);

  using Repeat = writer::Repeat;
  // Encodes one I420 frame (pts in frames) and writes what the encoder returns.
  // `changed`, when given, holds every macroblock of a new picture that may
  // differ from the picture before it; x264 skips the others without a search.
  std::optional<platform::Error> encode(const AVFrame& frame, Repeat repeat, const MacroblockMap* changed = nullptr);
  // Trades quality for speed while the encoder cannot keep up, and back.
  std::optional<platform::Error> setFast(bool fast);
  // Drains the encoder and finishes the file into an ordinary MP4.
  std::optional<platform::Error> finish();

 private:
  // A picture in the order of encode(), not written yet: x264's wait for x264
  // to return them, and ours wait behind them.
  struct Pending {
    std::int64_t pts;
    std::int64_t index;  // counted from the first picture
    PictureKind kind;
    std::vector<std::uint32_t> macroblocks;  // patched: their addresses
    std::vector<std::uint8_t> data;          // patched: their samples; rowKey: its slices
    CodedSlices band{};
  };

  // How many bytes raw macroblocks may take: a bucket that fills at a quarter
  // of the stream's bit rate, up to half a second of it. Once it runs dry, x264
  // keeps the pictures until it is full again, so that an area changing too
  // much for raw samples does not switch coders back and forth: every switch
  // to x264 costs a key picture.
  class RawBudget {
   public:
    RawBudget(std::int64_t bitRate, std::int64_t fps);
    void frameDue();
    RawVerdict verdict(std::size_t bytes) const;
    void take(std::size_t bytes);
    void runDry() { dry_ = true; }

   private:
    std::int64_t capacity_;
    std::int64_t perFrame_;
    std::int64_t tokens_;
    bool dry_ = false;
  };

  H264Track(platform::OutputFile& file, const platform::VideoSettings& settings, const EncoderTuning& tuning);
  PictureChange describe(std::int64_t index, Repeat repeat, const MacroblockMap* changed) const;
  Coders coders() const;
  // Carries the plan out; none when a band refused the picture and it must be planned again.
  std::optional<std::optional<platform::Error>> carryOut(const PicturePlan& plan, const AVFrame& frame,
                                                         const MacroblockMap* changed, PictureChange& picture,
                                                         const CoderState& before);
  // Codes the picture with the band (opened first when the plan says so); false when it refused it.
  platform::Result<bool> queueBandPicture(const PicturePlan& plan, const AVFrame& frame, const MacroblockMap* changed);
  std::optional<platform::Error> queueRowKey(const AVFrame& frame, std::int64_t index);
  void queuePatched(const AVFrame& frame, std::int64_t index, const MacroblockMap& changed);
  std::optional<platform::Error> codeWithX264(const AVFrame& frame, const PicturePlan& plan,
                                              const MacroblockMap* changed);
  std::optional<platform::Error> writeEncoded(const X264Executor::Output& out);
  // Writes the pictures of ours that no picture of x264's is ahead of.
  std::optional<platform::Error> writeOwnPictures();
  std::optional<platform::Error> drainX264();
  std::optional<platform::Error> closeX264();
  void startPayload();
  std::optional<platform::Error> writePacket(std::int64_t pts, bool key);
  platform::Error encoderFailure(const std::string& what) const;

  platform::OutputFile& file_;
  std::unique_ptr<Mp4Muxer> muxer_;
  const platform::VideoSettings settings_;
  const EncoderTuning tuning_;
  // x264's version SEI, which goes in front of the first frame (the headers live in the avcC).
  std::vector<std::uint8_t> sei_;
  std::optional<SkipLayout> skip_;     // the stream's layout, where pictures can be written here
  std::optional<h264::Sps> sequence_;  // the stream's SPS
  StreamTraits traits_;
  CoderState state_;
  std::optional<PictureNumbering> numbering_;  // where x264's pictures can be renumbered
  std::deque<Pending> pending_;                // not yet written, oldest first
  std::int64_t nextIndex_ = 0;
  RawBudget raw_;
  std::unique_ptr<KeyRows> keyRows_;  // none when the stream cannot take key pictures of rows
  // The quantiser of x264's last key picture, which rows of key pictures take; none before its first.
  std::optional<int> keyQp_;
  // The packet being put together; cleared, never replaced, so that its memory serves every picture.
  std::vector<std::uint8_t> payload_;
  X264Executor x264_;
  // While the changes stay in a band, its coder; x264 is then closed.
  std::unique_ptr<BandCoder> band_;
};

}  // namespace dovrin::writer
