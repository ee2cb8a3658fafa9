// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The MP4 boxes of a file with one H.264 track, laid out as FFmpeg's MP4 muxer
// lays them out, plus the fragment boxes (mvex, moof) that keep a file being
// written playable up to its last fragment.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace dovrin::writer::mp4 {

// Big-endian bytes with boxes whose sizes are filled in when they end.
class BoxWriter {
 public:
  void u8(std::uint32_t v) { bytes_.push_back(static_cast<std::uint8_t>(v)); }
  void u16(std::uint32_t v);
  void u24(std::uint32_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void fourcc(std::string_view code);
  void bytes(std::span<const std::uint8_t> b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
  void zeros(std::size_t n) { bytes_.insert(bytes_.end(), n, 0); }

  // Opens a box; end() with the returned mark writes its size.
  std::size_t begin(std::string_view type);
  std::size_t beginFull(std::string_view type, std::uint8_t version, std::uint32_t flags);
  void end(std::size_t mark);

  std::size_t size() const { return bytes_.size(); }
  const std::vector<std::uint8_t>& data() const { return bytes_; }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// What every box of the track says about the video.
struct TrackFormat {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t timescale = 0;        // of the track; a power-of-two multiple of fps
  std::vector<std::uint8_t> avcC;     // the decoder configuration record
  std::uint16_t colourPrimaries = 2;  // ISO/IEC 23091-2 codes; 2 is unspecified
  std::uint16_t transfer = 2;
  std::uint16_t matrix = 2;
  bool fullRange = false;
};

// FFmpeg's rule for the track timescale: the frame rate doubled until it reaches 10000.
std::uint32_t trackTimescale(std::uint32_t fps);

// The decoder configuration record for an SPS and PPS given in Annex B form;
// none when either is missing.
std::optional<std::vector<std::uint8_t>> avcConfiguration(std::span<const std::uint8_t> annexB);

// Annex B start codes replaced by 4-byte lengths, as MP4 samples carry NAL units.
void appendLengthPrefixed(std::span<const std::uint8_t> annexB, std::vector<std::uint8_t>& out);

// The samples of the whole track, for the index written when it is finished.
struct SampleTable {
  struct Chunk {
    std::uint64_t offset = 0;  // of the chunk's first byte in the file
    std::uint32_t samples = 0;
  };
  std::vector<std::uint32_t> sizes;
  std::vector<std::uint32_t> durations;    // in track time
  std::vector<std::uint32_t> syncSamples;  // numbered from 1
  std::vector<Chunk> chunks;
  std::uint64_t startTime = 0;  // the first sample's decode time, in track time
};

// One fragment's samples, all in the mdat that follows its moof.
struct Fragment {
  std::uint32_t sequence = 0;    // from 1
  std::uint64_t decodeTime = 0;  // of the first sample, in track time
  std::vector<std::uint32_t> sizes;
  std::vector<std::uint32_t> durations;
  std::vector<bool> keys;
};

std::vector<std::uint8_t> fileTypeBox();
// The movie box that announces fragments: an empty sample table and mvex.
std::vector<std::uint8_t> fragmentedMovieBox(const TrackFormat& format);
// The movie box of a finished file, indexing every sample.
std::vector<std::uint8_t> finishedMovieBox(const TrackFormat& format, const SampleTable& table);
// moof for `fragment`, its sample data starting right after the mdat header
// of `mediaHeaderSize` bytes that follows it.
std::vector<std::uint8_t> fragmentBox(const Fragment& fragment, std::size_t mediaHeaderSize);
// An mdat header for `payload` bytes; large payloads take the 16-byte form.
std::vector<std::uint8_t> mediaDataHeader(std::uint64_t payload);

// The header of a `free` box of `size` bytes in all, header included; 16 bytes
// from 4 GiB on.
std::vector<std::uint8_t> freeBoxHeader(std::uint64_t size);

// Where in a box its four-character type sits: the bytes rewritten to turn it into `free`.
constexpr std::size_t kTypeOffset = 4;

}  // namespace dovrin::writer::mp4
