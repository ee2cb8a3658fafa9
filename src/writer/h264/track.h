// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <cstdarg>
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
#include "writer/h264/key_rows.h"
#include "writer/h264/macroblocks.h"
#include "writer/h264/x264_handles.h"
#include "writer/mp4/muxer.h"

namespace dovrin::writer {

// Sets `p` to the stream's x264 settings for `s`; why not, when it cannot.
std::optional<std::string> configureEncoder(x264_param_t& p, const platform::VideoSettings& s,
                                            const EncoderTuning& tuning);

// One H.264 track in an MP4 file: libx264 through its own API feeding our MP4
// muxer. x264 passes over every macroblock of each picture it is given, even
// told that most are unchanged: about 8 ms at 1080p. So the pictures of a
// still or mostly still screen are written here instead:
// - from the second repeat on, a repeat is a picture whose every macroblock
//   is skipped;
// - a picture that changed in a few macroblocks is the picture before with
//   those macroblocks as raw samples (exact, about 400 bytes each), while the
//   bytes they take stay within a share of the bit rate.
// - while x264 is not coding the pictures anyway, a key picture is made of
//   per-row slices kept until their row changes (KeyRows);
// - changes that keep to a small rectangle for half a second go to an x264 of
//   its size (BandCoder), with x264 closed, until a change falls outside it
//   or the band refuses a picture.
// x264 holds back the last picture or two it was given until it is given
// another, and ours wait behind them: left alone for half a second, it is
// drained and closed, and opened again when a picture needs it.
// x264's pictures are renumbered to follow ours. Once the file shows what x264
// did not code, x264's next picture is a key picture, which needs no picture
// before it. Where the stream's layout does not allow writing pictures here,
// every picture goes to x264, repeats with their macroblocks marked unchanged.
// Not thread-safe; the writer drives it from its encoding thread.
class H264Track {
 public:
  // Opens the encoder and writes the file header.
  static platform::Result<std::unique_ptr<H264Track>> open(platform::OutputFile& file,
                                                           const platform::VideoSettings& settings,
                                                           const EncoderTuning& tuning);

  // What a frame is to the picture before it.
  enum class Repeat {
    no,      // a new picture
    same,    // the picture before it again: the screen has not changed
    behind,  // the picture before it stands in for a new one the encoder had no time for
  };
  // Encodes one I420 frame (pts in frames) and writes what the encoder returns.
  // `changed`, when given, holds every macroblock of a new picture that may
  // differ from the picture before it; x264 skips the others without a search.
  std::optional<platform::Error> encode(const AVFrame& frame, Repeat repeat, const MacroblockMap* changed = nullptr);
  // Trades quality for speed while the encoder cannot keep up, and back.
  std::optional<platform::Error> setFast(bool fast);
  // Drains the encoder and finishes the file into an ordinary MP4.
  std::optional<platform::Error> finish();

 private:
  // A picture in the order of encode(): by x264, or one written here.
  struct Pending {
    enum class Kind {
      encoded,  // by x264
      patched,  // the picture before with `macroblocks` replaced by the samples in `data` (none: a repeat)
      rowKey,   // a key picture of rows, its slices in `data`
      band,     // the band's `slices` in `data` (frame_num 0); the rest skipped
    };
    std::int64_t pts;
    std::int64_t index;  // counted from the first picture
    Kind kind;
    std::vector<std::uint32_t> macroblocks;
    std::vector<std::uint8_t> data;
    std::vector<CodedSlices::Slice> slices{};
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
    bool take(std::size_t bytes);

   private:
    std::int64_t capacity_;
    std::int64_t perFrame_;
    std::int64_t tokens_;
    bool dry_ = false;
  };

  H264Track(platform::OutputFile& file, const platform::VideoSettings& settings, EncoderTuning tuning);
  // Codes the picture with the band coder when its changes stay in the band;
  // none when they do not, or the coder refused it: the band is then closed.
  std::optional<std::optional<platform::Error>> encodeInBand(const AVFrame& frame, std::int64_t index, bool changes,
                                                             const MacroblockMap* changed, bool keyDue);
  // Watches what x264 is given; once its changes have stayed in a few rows
  // for a while, opens a band coder for them, and this picture goes to it as
  // a key picture. Whether it did: whether the band is open afterwards.
  std::optional<platform::Error> watchForBand(const AVFrame& frame, std::int64_t index, const MacroblockMap* changed);
  // Queues a key picture of the band and the rows around it; the band is closed when it cannot code one.
  std::optional<platform::Error> queueBandPicture(const AVFrame& frame, std::int64_t index,
                                                  const MacroblockMap* changed);
  std::optional<platform::Error> queueRowKey(const AVFrame& frame, std::int64_t index);
  void closeBand();
  std::optional<platform::Error> closeEncoder();
  // `hints` is x264's per-macroblock map for this picture; null for none.
  std::optional<platform::Error> encodeWithX264(const AVFrame& frame, const std::uint8_t* hints, bool key);
  // The map for a new picture with `changed`, or for the refinement of the one before; null for none.
  const std::uint8_t* hintsFor(std::int64_t pts, bool refinement, const MacroblockMap* changed);
  void releaseHints(std::int64_t codedPts);
  std::optional<platform::Error> writeEncoded(const x264_nal_t* nals, int count, const x264_picture_t& out);
  // Queues `frame` as the picture before with the macroblocks of `changed` raw; false when they would take too many
  // bytes.
  bool queuePatched(const AVFrame& frame, std::int64_t index, const MacroblockMap& changed);
  // After a picture of ours is queued: writes what it can, and closes x264 when it has been left alone.
  std::optional<platform::Error> ownPictureQueued();
  // Writes the pictures of ours that no picture of x264's is ahead of.
  std::optional<platform::Error> writeOwnPictures();
  void startPayload();
  std::optional<platform::Error> drainEncoder();
  std::optional<platform::Error> reopenEncoder();
  std::optional<platform::Error> writePacket(std::int64_t pts, bool key);
  std::uint32_t takeFrameNum();
  platform::Error encoderFailure(const std::string& what) const;

  platform::OutputFile& file_;
  std::unique_ptr<Mp4Muxer> muxer_;
  const platform::VideoSettings settings_;
  const EncoderTuning tuning_;
  bool fast_ = false;
  // x264's version SEI, which goes in front of the first frame (the headers live in the avcC).
  std::vector<std::uint8_t> sei_;
  std::optional<SkipLayout> skip_;  // set when repeats can be written without x264
  std::deque<Pending> pending_;     // not yet written, oldest first
  std::int64_t nextIndex_ = 0;
  bool refinable_ = false;  // x264 coded a new picture last, coarsely
  std::int64_t lastKeyIndex_ = 0;
  // The file shows pictures x264 has not coded: its next picture cannot refer to the one before.
  bool encoderStale_ = false;
  RawBudget raw_;
  std::unique_ptr<KeyRows> keyRows_;     // none when the stream cannot take key pictures of rows
  std::int64_t framesSinceEncoder_ = 0;  // since x264 was last given a picture
  // The quantiser of x264's last key picture, which rows of key pictures take; none before its first.
  std::optional<int> keyQp_;
  std::vector<std::uint8_t> headers_;  // SPS and PPS, which an x264 opened again must match
  std::int64_t keyInterval_ = 0;       // at most this many pictures from one key picture to the next
  std::uint32_t nextFrameNum_ = 0;
  // The packet being put together; cleared, never replaced, so that its memory serves every picture.
  std::vector<std::uint8_t> payload_;
  // Every macroblock marked unchanged: the map handed with a repeated picture.
  // Read by x264's threads while frames are in flight, so it outlives the encoder.
  std::vector<std::uint8_t> unchanged_;
  // The maps of pictures x264 has not returned yet, oldest first. x264 reads
  // (and may write) a picture's map until it returns that picture, so each
  // picture has its own, kept here rather than freed by x264 (no
  // mb_info_free): an encoder closed with pictures in flight frees none.
  // Declared before the encoder, so that they outlive it.
  struct Hints {
    std::int64_t pts;
    std::vector<std::uint8_t> map;
  };
  std::deque<Hints> hints_;
  std::vector<std::vector<std::uint8_t>> spareHints_;
  // The macroblocks the last new picture changed, coded coarsely, so its
  // refinement redoes them (and their neighbours, which deblocking touched)
  // alone; none when that picture may have changed everywhere.
  std::optional<MacroblockMap> lastChanged_;
  X264Ptr encoder_;
  // While the changes stay in a band, its coder; x264 is then closed.
  std::unique_ptr<BandCoder> band_;
  // The macroblocks x264's last pictures changed, and how many pictures in a row kept to them.
  struct BandWatch {
    MacroblockArea area;
    std::int64_t pictures = 0;
  };
  BandWatch watch_;
  bool bandUnavailable_ = false;  // x264 cannot make slices this stream carries for a band
  // The most slices a picture may have at the stream's level and rate; none for no limit.
  std::optional<std::uint32_t> maxSlices_;
};

}  // namespace dovrin::writer
