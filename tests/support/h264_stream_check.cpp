// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/h264_stream_check.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <span>

#include "writer/h264/levels.h"
#include "writer/h264/syntax.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace dovrin::test {
namespace {

namespace h264 = writer::h264;
using Nal = std::span<const std::uint8_t>;

// Runs the pictures of an H.264 stream past the level's limits and the numbering rules, and
// gathers each breach as a line of text. checkH264Stream spaces its Annex B pictures evenly by
// fps, while checkH264File takes samples and decoding times from an MP4 file; both feed the same
// Checker. Its start() must return true before picture() is called, since picture() dereferences
// the parameter sets and limits that start() stores. Pictures must come in decoding order, because
// the numbering state, the buffer's fill and the last removal time carry over from one to the
// next.
constexpr std::size_t kMostFaults = 20;  // the rest are counted, not listed
// fR of A.3.1 for frames: the least time between two pictures, in seconds.
constexpr double kFrameRatio = 1.0 / 172;

// The spans own nothing: they point into the caller's picture or packet, which must stay alive and
// unchanged until Checker::picture() returns.
struct Picture {
  std::vector<Nal> nals;
  std::size_t bytes = 0;  // with a 4-byte start code or length before each NAL unit
  double time = 0;        // removal time, seconds
};

// Writes its findings straight into the caller's StreamCheck, which must outlive it; one Checker
// serves one stream.
class Checker {
 public:
  explicit Checker(StreamCheck& out) : out_(out) {}

  // Keeps a badly broken stream from flooding the failure message. With 25 faults the list ends at
  // 21 entries, twenty texts and the closing marker, and later calls change nothing.
  void fault(std::string what) {
    if (out_.faults.size() < kMostFaults)
      out_.faults.push_back(std::move(what));
    else if (out_.faults.size() == kMostFaults)
      out_.faults.push_back("(and more)");
  }

  // False means the pictures cannot be judged at all. A frame too large for the level is only
  // recorded, and the check goes on with the pictures.
  bool start(std::span<const std::uint8_t> parameterSets, double picturesPerSecond) {
    std::string why;
    auto sets = h264::readParameterSets(parameterSets, &why);
    if (!sets) {
      fault("no SPS and PPS this check can read: " + why);
      return false;
    }
    sps_ = sets->sps;
    pps_ = sets->pps;
    out_.levelIdc = sps_->levelIdc;
    limits_ = writer::levelLimits(*sps_);
    if (!limits_) {
      fault("level_idc " + std::to_string(sps_->levelIdc) + " is no level");
      return false;
    }
    // Rounded to whole pictures, so 29.97 a second counts as 30. An empty limit turns off the
    // slice count check in picture().
    out_.sliceLimit = writer::maxSlicesPerPicture(*sps_, static_cast<std::int64_t>(std::lround(picturesPerSecond)));
    // Sides are compared as squares, which avoids a square root: a MaxFS of 8192 gives 8 × 8192 =
    // 65536, so a side may have up to 256 macroblocks. The products are taken in 64 bits so that
    // large dimensions do not overflow.
    const std::int64_t size = std::int64_t{sps_->widthInMbs()} * sps_->frameHeightInMbs();
    // A.3.1 b) and Table A-1: frame size, and each side at most sqrt(8 × MaxFS).
    if (size > limits_->maxFs || std::int64_t{sps_->widthInMbs()} * sps_->widthInMbs() > 8 * limits_->maxFs ||
        std::int64_t{sps_->frameHeightInMbs()} * sps_->frameHeightInMbs() > 8 * limits_->maxFs)
      fault(std::to_string(sps_->widthInMbs()) + "×" + std::to_string(sps_->frameHeightInMbs()) +
            " macroblocks pass the level's MaxFS " + std::to_string(limits_->maxFs));
    // In bits, and full, as checkSize() adds nothing before the first picture.
    bucket_ = static_cast<double>(limits_->maxCpb * writer::kCpbBrNalFactor);
    return true;
  }

  // Reads all slice headers before judging any of them. A picture that does not read, or has no
  // slice, returns early and leaves the numbering and buffer state as the picture before left it.
  void picture(const Picture& p) {
    // Taken before the increment, so faults number pictures from 0, and a picture that fails to
    // read still counts.
    const std::size_t n = out_.pictures++;
    const std::string which = "picture " + std::to_string(n);
    std::vector<Slice> slices;
    for (const Nal nal : p.nals) {
      const auto header = h264::nalHeaderOf(nal);
      // Parameter sets, SEI and other units that are not slices are passed over here, but their
      // bytes are in p.bytes and count against the buffer.
      if (!header || !header->isSlice()) continue;
      // The header's own rules (7.4.3) are checked as it is read.
      std::string why;
      const auto slice = h264::readSlice(nal, *sps_, *pps_, false, &why);
      if (!slice) {
        fault(which + ": a slice header that does not read: " + why);
        return;
      }
      slices.push_back({slice->nal, slice->header});
    }
    if (slices.empty()) {
      fault(which + ": no slice");
      return;
    }
    // Recorded ahead of the limit check, so describe() reports the largest number even when it
    // breaks the limit.
    out_.mostSlices = std::max(out_.mostSlices, static_cast<std::uint32_t>(slices.size()));
    if (out_.sliceLimit && slices.size() > *out_.sliceLimit)
      fault(which + ": " + std::to_string(slices.size()) + " slices, more than the level's " +
            std::to_string(*out_.sliceLimit) + " (A.3.3 b)");
    // These need at least one slice, which the return above ensures. The first slice then stands
    // for the whole picture in the numbering check, as checkSlices() reports any that differ from
    // it.
    checkSlices(which, slices);
    checkNumbering(which, slices.front());
    checkSize(which, n, p);
  }

 private:
  struct Slice {
    h264::NalHeader nal;
    h264::SliceHeader header;
  };

  // Starts must rise strictly: 0, 40, 80 passes, while 0, 40, 40 is a fault at the third slice.
  void checkSlices(const std::string& which, const std::vector<Slice>& slices) {
    if (slices.front().header.firstMbInSlice != 0)
      fault(which + ": its first slice starts at macroblock " + std::to_string(slices.front().header.firstMbInSlice));
    // Every slice is held against the first. The reference value is compared only as zero or not
    // zero, so 1 and 3 agree but 0 and 2 do not.
    const auto& f = slices.front();
    for (std::size_t i = 0; i < slices.size(); ++i) {
      const auto& s = slices[i];
      if (i > 0 && s.header.firstMbInSlice <= slices[i - 1].header.firstMbInSlice)
        fault(which + ": slices out of order");
      // 7.4.3: these are the same in every slice of a picture.
      if (s.header.frameNum != f.header.frameNum || s.header.idrPicId != f.header.idrPicId ||
          s.nal.isIdr() != f.nal.isIdr() || (s.nal.refIdc == 0) != (f.nal.refIdc == 0))
        fault(which + ": slices disagree on frame_num, idr_pic_id, IDR or reference (7.4.3)");
    }
  }

  // Compares the picture with the state left by those before it, then updates that state. With a
  // maxFrameNum() of 16, the picture after reference frame_num 15 must have (15 + 1) % 16 = 0.
  void checkNumbering(const std::string& which, const Slice& slice) {
    const h264::SliceHeader& s = slice.header;
    if (slice.nal.isIdr()) {
      // frame_num 0 in an IDR picture is a rule of its header, checked as it is read.
      if (lastIdrPicId_ && *lastIdrPicId_ == s.idrPicId)
        fault(which + ": idr_pic_id " + std::to_string(s.idrPicId) +
              " again in the IDR picture right after another (7.4.3)");
      lastIdrPicId_ = s.idrPicId;
      // Counting restarts at an IDR picture, so the next picture is expected to have frame_num 1.
      prevRefFrameNum_ = 0;
      return;
    }
    // Only IDR pictures that directly follow each other must differ, so any other picture in
    // between frees the id for use again.
    lastIdrPicId_.reset();
    if (!prevRefFrameNum_) {
      fault(which + ": a picture before the first IDR picture");
    } else if (!sps_->gapsInFrameNumValueAllowed && s.frameNum != (*prevRefFrameNum_ + 1) % sps_->maxFrameNum()) {
      fault(which + ": frame_num " + std::to_string(s.frameNum) + " after reference frame_num " +
            std::to_string(*prevRefFrameNum_) + ", a gap the SPS does not allow (7.4.3)");
    }
    // A picture that is not a reference does not advance the count: after reference 4, it has 5,
    // and the picture after it must have 5 as well. A reference picture sets this even when no IDR
    // picture has come, which ends the fault above for those that follow.
    if (slice.nal.refIdc != 0) prevRefFrameNum_ = s.frameNum;
  }

  void checkSize(const std::string& which, std::size_t n, const Picture& p) {
    const double macroblocks = static_cast<double>(sps_->widthInMbs()) * sps_->frameHeightInMbs();
    // Gives the least spacing: 8160 macroblocks at 245760 a second take about 0.0332 s, so 30
    // pictures a second pass and 60 do not. The 1e-9 below absorbs rounding in the times.
    const auto maxMbps = static_cast<double>(limits_->maxMbps);
    // A.3.1 a): no picture comes sooner than the macroblock rate allows.
    if (n > 0 && p.time - lastTime_ + 1e-9 < std::max(macroblocks / maxMbps, kFrameRatio))
      fault(which + ": comes " + std::to_string(p.time - lastTime_) +
            " s after the one before, sooner than MaxMBPS allows");
    // The NAL HRD's coded picture buffer, filled at MaxBR from full at the
    // first picture (the longest initial delay there is): a picture whose bits
    // have not all arrived by its removal time underflows it.
    const double rate = static_cast<double>(limits_->maxBr * writer::kCpbBrNalFactor);
    const double size = static_cast<double>(limits_->maxCpb * writer::kCpbBrNalFactor);
    // Bits arrive for the time since the last picture, but the buffer holds no more than its size:
    // 900000 bits plus 0.5 s at 500000 a second would be 1150000, cut to 1000000 if that is the
    // size.
    if (n > 0) bucket_ = std::min(size, bucket_ + rate * (p.time - lastTime_));
    const double bits = 8.0 * static_cast<double>(p.bytes);
    if (bits > bucket_)
      fault(which + ": " + std::to_string(p.bytes) + " bytes underflow the level's coded picture buffer (" +
            std::to_string(static_cast<std::int64_t>(bucket_ / 8)) + " bytes in it at MaxBR, A.3.1)");
    // Stopping at zero keeps one oversized picture from leaving a debt that would make the
    // following ones fail too.
    bucket_ = std::max(0.0, bucket_ - bits);
    lastTime_ = p.time;
  }

  StreamCheck& out_;
  // This, the PPS and the limits are empty until start() fills them, and the private checks
  // dereference them without a test.
  std::optional<h264::Sps> sps_;
  std::optional<h264::Pps> pps_;
  std::optional<writer::LevelLimits> limits_;
  std::optional<std::uint32_t> lastIdrPicId_;     // of the picture before, when it was an IDR picture
  std::optional<std::uint32_t> prevRefFrameNum_;  // PrevRefFrameNum; none before the first IDR picture
  double bucket_ = 0;                             // bits in the coded picture buffer
  double lastTime_ = 0;
};

// The libavformat call wants the address of a pointer, which it sets to null; here that is the
// deleter's own copy. The same holds for PacketFreer.
struct FormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// The SPS and PPS of an avcC (ISO/IEC 14496-15) as Annex B, and the size of its NAL unit lengths.
bool readAvcC(std::span<const std::uint8_t> avcC, std::vector<std::uint8_t>& annexB, int& lengthSize) {
  // Seven bytes are the least a record can have: five fixed ones, then a count of SPS and a count
  // of PPS.
  if (avcC.size() < 7 || avcC[0] != 1) return false;
  // The low two bits hold the length size less one, so 3 means 4-byte lengths.
  lengthSize = (avcC[4] & 3) + 1;
  std::size_t at = 5;
  // The first round reads the SPS list, the second the PPS list; they differ only in how the count
  // is stored.
  for (int kind = 0; kind < 2; ++kind) {
    if (at >= avcC.size()) return false;
    // The SPS count shares its byte with three reserved bits: 0xe1 gives 1.
    const int count = kind == 0 ? avcC[at] & 0x1f : avcC[at];
    ++at;
    for (int i = 0; i < count; ++i) {
      if (at + 2 > avcC.size()) return false;
      // Big-endian, so the bytes 0x01 0x2c make 300. The end is checked before the copy, as the
      // length comes from the file.
      const std::size_t length = std::size_t{avcC[at]} << 8 | avcC[at + 1];
      at += 2;
      if (at + length > avcC.size()) return false;
      annexB.insert(annexB.end(), {0, 0, 0, 1});
      annexB.insert(annexB.end(), avcC.begin() + static_cast<std::ptrdiff_t>(at),
                    avcC.begin() + static_cast<std::ptrdiff_t>(at + length));
      at += length;
    }
  }
  return true;
}

}  // namespace

std::string describe(const StreamCheck& check) {
  std::string text = std::to_string(check.pictures) + " pictures at level_idc " + std::to_string(check.levelIdc) +
                     ", at most " + std::to_string(check.mostSlices) + " slices in one (the level allows " +
                     (check.sliceLimit ? std::to_string(*check.sliceLimit) : std::string("any number")) + ")";
  for (const auto& fault : check.faults) text += "\n  " + fault;
  return text;
}

StreamCheck checkH264Stream(const std::vector<std::uint8_t>& parameterSets,
                            const std::vector<std::vector<std::uint8_t>>& pictures, std::int64_t fps) {
  StreamCheck out;
  Checker checker(out);
  if (fps <= 0 || !checker.start(parameterSets, static_cast<double>(fps))) return out;
  for (std::size_t n = 0; n < pictures.size(); ++n) {
    Picture p;
    p.nals = h264::splitNalUnits(pictures[n]);
    // Four bytes are added for each unit whatever the length of its start code, so the sizes match
    // those of an MP4 sample with 4-byte lengths.
    for (const Nal nal : p.nals) p.bytes += nal.size() + 4;
    p.time = static_cast<double>(n) / static_cast<double>(fps);
    checker.picture(p);
  }
  return out;
}

StreamCheck checkH264File(const std::filesystem::path& file) {
  StreamCheck out;
  Checker checker(out);
  AVFormatContext* opened = nullptr;
  if (avformat_open_input(&opened, file.c_str(), nullptr, nullptr) < 0) {
    checker.fault("libavformat cannot open " + file.string());
    return out;
  }
  std::unique_ptr<AVFormatContext, FormatCloser> format(opened);
  const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0 || format->streams[index]->codecpar->codec_id != AV_CODEC_ID_H264) {
    checker.fault("no H.264 track in " + file.string());
    return out;
  }
  const AVStream& stream = *format->streams[index];
  std::vector<std::uint8_t> parameterSets;
  int lengthSize = 4;
  // A track without extradata gives an empty span, which readAvcC() refuses.
  if (!readAvcC({stream.codecpar->extradata, static_cast<std::size_t>(stream.codecpar->extradata_size)}, parameterSets,
                lengthSize)) {
    checker.fault("the track has no avcC this check can read");
    return out;
  }
  // The average rate can be unset, and then the stream's base rate stands in. The value only
  // serves the slice limit, as removal times come from the samples.
  const double fps = av_q2d(stream.avg_frame_rate) > 0 ? av_q2d(stream.avg_frame_rate) : av_q2d(stream.r_frame_rate);
  if (!checker.start(parameterSets, fps)) return out;
  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  while (av_read_frame(format.get(), packet.get()) >= 0) {
    if (packet->stream_index == index) {
      Picture p;
      const std::span<const std::uint8_t> data(packet->data, static_cast<std::size_t>(packet->size));
      p.bytes = data.size();
      for (std::size_t at = 0; at + static_cast<std::size_t>(lengthSize) <= data.size();) {
        std::size_t length = 0;
        // Big-endian, one byte a round, in as many bytes as the avcC gave.
        for (int i = 0; i < lengthSize; ++i) length = length << 8 | data[at + static_cast<std::size_t>(i)];
        at += static_cast<std::size_t>(lengthSize);
        // A zero or overlong length ends the split, as the next unit's place is then unknown; the
        // units found so far are still checked.
        if (length == 0 || at + length > data.size()) {
          checker.fault("a sample with a NAL unit cut short");
          break;
        }
        p.nals.push_back(data.subspan(at, length));
        at += length;
      }
      // Decoding time, not presentation time, since pictures leave the coded buffer in decoding
      // order. A dts of 1024 at a time base of 1/15360 is about 0.067 s.
      p.time = static_cast<double>(packet->dts) * av_q2d(stream.time_base);
      checker.picture(p);
    }
    // Must follow picture(), because the spans in p point into this packet's data.
    av_packet_unref(packet.get());
  }
  return out;
}

}  // namespace dovrin::test
