// SPDX-License-Identifier: GPL-2.0-or-later
#include "writer/mp4/boxes.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>

#include "writer/h264/syntax.h"

namespace dovrin::writer::mp4 {

// u8 keeps the low eight bits of what it is given, so the shifted values need no masking here or
// in the wider writers built on this one: 0x1234 goes out as 0x12, 0x34.
void BoxWriter::u16(std::uint32_t v) {
  u8(v >> 8);
  u8(v);
}

void BoxWriter::u24(std::uint32_t v) {
  u8(v >> 16);
  u16(v);
}

void BoxWriter::u32(std::uint32_t v) {
  u16(v >> 16);
  u16(v);
}

void BoxWriter::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v >> 32));
  u32(static_cast<std::uint32_t>(v));
}

// Exactly four bytes go out whatever the length of the code: a shorter one is padded with spaces
// and a longer one is cut, so the fields after it keep their place.
void BoxWriter::fourcc(std::string_view code) {
  for (std::size_t i = 0; i < 4; ++i) u8(i < code.size() ? static_cast<std::uint8_t>(code[i]) : ' ');
}

// The four zero bytes hold the place of the size, which is not known until the contents are
// written. The mark is an offset and not a pointer, so it stays good when the vector grows and
// moves.
std::size_t BoxWriter::begin(std::string_view type) {
  const std::size_t mark = bytes_.size();
  u32(0);
  fourcc(type);
  return mark;
}

std::size_t BoxWriter::beginFull(std::string_view type, std::uint8_t version, std::uint32_t flags) {
  const std::size_t mark = begin(type);
  u8(version);
  u24(flags);
  return mark;
}

// The size runs from the mark to the current end of the bytes, header included. Boxes nest by
// position alone, so an inner box must be ended before anything is added to its parent, and the
// parent after its last child. A full box without contents, such as `url ` below, gets 12: size,
// type, and version with flags.
void BoxWriter::end(std::size_t mark) {
  const auto size = static_cast<std::uint32_t>(bytes_.size() - mark);
  for (int i = 0; i < 4; ++i)
    bytes_[mark + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
}

namespace {

// The movie header and the edit list count in milliseconds, as FFmpeg's do.
constexpr std::uint32_t kMovieTimescale = 1000;
// Each letter takes five bits, counted from 'a' as 1: 21, 14 and 4 give 21 * 1024 + 14 * 32 + 4 =
// 0x55c4.
constexpr std::uint16_t kUndeterminedLanguage = 0x55c4;  // "und", packed
constexpr std::uint32_t kFixedOne = 0x00010000;          // 1.0 in 16.16

// Sample flags of a fragment's samples: a key frame depends on nothing, any other
// picture depends on earlier ones and is no sync sample.
constexpr std::uint32_t kKeySampleFlags = 0x02000000;
// The low set bit marks a non-sync sample, the high one says that it depends on others.
constexpr std::uint32_t kOtherSampleFlags = 0x01010000;

// The timescale must not be zero. With 15360 units a second, one picture of 512 units is 33.3 ms
// and becomes 34, so the movie time does not fall short of the media.
std::uint64_t toMovieTime(std::uint64_t trackTime, std::uint32_t timescale) {
  return (trackTime * kMovieTimescale + timescale - 1) / timescale;  // rounded up, as FFmpeg does
}

// The identity transform, shared by the movie and track headers. The last value is 1.0 too, but
// that column of the matrix is in 2.30 fixed point.
void matrix(BoxWriter& w) {
  for (const std::uint32_t v : {kFixedOne, 0u, 0u, 0u, kFixedOne, 0u, 0u, 0u, 0x40000000u}) w.u32(v);
}

// Saturates instead of wrapping, so a value too large for its 32-bit field reads as the largest
// one and not as a small one.
std::uint32_t clamp32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

void movieHeader(BoxWriter& w, std::uint64_t duration) {
  const auto box = w.beginFull("mvhd", 0, 0);
  w.u32(0);  // creation and modification times: none, as FFmpeg writes them for a file without them
  w.u32(0);
  w.u32(kMovieTimescale);
  w.u32(clamp32(duration));
  w.u32(kFixedOne);  // rate
  w.u16(0x0100);     // volume
  w.zeros(10);
  matrix(w);
  w.zeros(24);  // pre_defined
  w.u32(2);     // next track ID
  w.end(box);
}

// Width and height are 16.16 fixed point, so they must fit in 16 bits to survive the shift;
// Mp4Muxer::open refuses larger ones.
void trackHeader(BoxWriter& w, const TrackFormat& f, std::uint64_t duration) {
  const auto box = w.beginFull("tkhd", 0, 0x3);  // enabled, in the movie
  w.u32(0);
  w.u32(0);
  w.u32(1);  // track ID
  w.u32(0);
  w.u32(clamp32(duration));
  w.zeros(8);
  w.u16(0);  // layer
  w.u16(0);  // alternate group
  w.u16(0);  // volume: none for video
  w.u16(0);
  matrix(w);
  w.u32(f.width << 16);
  w.u32(f.height << 16);
  w.end(box);
}

// The presentation starts at the first sample; a first sample after time zero
// is preceded by an empty edit, so presentation times stay what they were.
void editList(BoxWriter& w, const TrackFormat& f, const SampleTable& t, std::uint64_t duration) {
  const auto edts = w.begin("edts");
  // Rounded down, unlike the durations: a start of 1024 at a timescale of 15360 is 66.7 ms and
  // gives 66. A start below one millisecond gives 0 and gets no empty edit. track() and movieBox()
  // compute the same value for their headers, so the three must change together.
  const std::uint64_t delay = t.startTime * kMovieTimescale / f.timescale;
  const auto elst = w.beginFull("elst", 0, 0);
  w.u32(delay > 0 ? 2 : 1);
  if (delay > 0) {
    w.u32(clamp32(delay));
    w.u32(0xffffffff);  // an empty edit
    w.u32(kFixedOne);
  }
  w.u32(clamp32(duration));
  w.u32(static_cast<std::uint32_t>(t.startTime));
  w.u32(kFixedOne);
  w.end(elst);
  w.end(edts);
}

void mediaHeader(BoxWriter& w, const TrackFormat& f, std::uint64_t duration) {
  // Version 1 of the box widens the times and the duration to 64 bits, while the timescale stays
  // at 32. At 15360 units a second the narrow form lasts for about 77 hours.
  const bool wide = duration > std::numeric_limits<std::uint32_t>::max();
  const auto box = w.beginFull("mdhd", wide ? 1 : 0, 0);
  if (wide) {
    w.u64(0);
    w.u64(0);
    w.u32(f.timescale);
    w.u64(duration);
  } else {
    w.u32(0);
    w.u32(0);
    w.u32(f.timescale);
    w.u32(static_cast<std::uint32_t>(duration));
  }
  w.u16(kUndeterminedLanguage);
  w.u16(0);
  w.end(box);
}

void handler(BoxWriter& w) {
  const auto box = w.beginFull("hdlr", 0, 0);
  w.u32(0);
  w.fourcc("vide");
  w.zeros(12);
  const std::string_view name = "VideoHandler";
  w.bytes({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
  w.u8(0);
  w.end(box);
}

void dataInformation(BoxWriter& w) {
  const auto dinf = w.begin("dinf");
  const auto dref = w.beginFull("dref", 0, 0);
  w.u32(1);
  const auto url = w.beginFull("url ", 0, 0x1);  // the media is in this file
  w.end(url);
  w.end(dref);
  w.end(dinf);
}

struct BitRates {
  std::uint32_t average = 0;
  std::uint32_t maximum = 0;  // over any one second
};

// The sizes and durations must be equally long, as the loop walks both by one index. The average
// is scaled from track units to seconds: 1000 bytes over 7680 units at a timescale of 15360 are
// 16000 bits per second.
BitRates bitRates(const TrackFormat& f, const SampleTable& t) {
  BitRates r;
  const std::uint64_t duration = std::accumulate(t.durations.begin(), t.durations.end(), std::uint64_t{0});
  const std::uint64_t bytes = std::accumulate(t.sizes.begin(), t.sizes.end(), std::uint64_t{0});
  // The empty table of the fragmented movie box ends here with both rates zero, before the
  // division.
  if (duration == 0) return r;
  r.average = clamp32(bytes * 8 * f.timescale / duration);
  // Bytes in every window of one second, starting at each sample.
  std::uint64_t windowBytes = 0, windowTime = 0;
  std::size_t first = 0;
  for (std::size_t i = 0; i < t.sizes.size(); ++i) {
    windowBytes += t.sizes[i];
    windowTime += t.durations[i];
    // Drops the oldest samples until the window spans at most one second. The current sample stays
    // in even when it alone lasts longer, so its bytes still count towards the maximum.
    while (windowTime > f.timescale && first < i) {
      windowBytes -= t.sizes[first];
      windowTime -= t.durations[first];
      ++first;
    }
    r.maximum = std::max(r.maximum, clamp32(windowBytes * 8));
  }
  // A track shorter than a second never fills a window, so its byte count understates the rate:
  // the half second above peaks at 8000 bits, below its average of 16000.
  r.maximum = std::max(r.maximum, r.average);
  return r;
}

// Width and height are 16-bit fields here. The avcC bytes are copied as given, so they must
// already be a complete configuration record.
void sampleDescription(BoxWriter& w, const TrackFormat& f, const BitRates& rates) {
  const auto stsd = w.beginFull("stsd", 0, 0);
  w.u32(1);
  const auto avc1 = w.begin("avc1");
  w.zeros(6);
  w.u16(1);  // data reference index
  w.zeros(16);
  w.u16(f.width);
  w.u16(f.height);
  w.u32(0x00480000);  // 72 dpi
  w.u32(0x00480000);
  w.u32(0);
  w.u16(1);     // frames per sample
  w.zeros(32);  // compressor name: none
  w.u16(0x18);
  w.u16(0xffff);
  const auto avcC = w.begin("avcC");
  w.bytes(f.avcC);
  w.end(avcC);
  const auto colr = w.begin("colr");
  w.fourcc("nclx");
  w.u16(f.colourPrimaries);
  w.u16(f.transfer);
  w.u16(f.matrix);
  w.u8(f.fullRange ? 0x80 : 0);
  w.end(colr);
  const auto btrt = w.begin("btrt");
  w.u32(0);  // decoding buffer size: not known
  w.u32(rates.maximum);
  w.u32(rates.average);
  w.end(btrt);
  w.end(avc1);
  w.end(stsd);
}

// Neighbouring samples of equal duration share an entry: 512, 512, 1024 becomes (2, 512), (1,
// 1024). Order matters, since readers add the durations up to find each sample's time.
void timeToSample(BoxWriter& w, const std::vector<std::uint32_t>& durations) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;  // count, duration
  for (const std::uint32_t d : durations) {
    if (!runs.empty() && runs.back().second == d)
      ++runs.back().first;
    else
      runs.emplace_back(1, d);
  }
  const auto box = w.beginFull("stts", 0, 0);
  w.u32(static_cast<std::uint32_t>(runs.size()));
  for (const auto& [count, duration] : runs) {
    w.u32(count);
    w.u32(duration);
  }
  w.end(box);
}

void syncSamples(BoxWriter& w, const std::vector<std::uint32_t>& sync) {
  const auto box = w.beginFull("stss", 0, 0);
  w.u32(static_cast<std::uint32_t>(sync.size()));
  for (const std::uint32_t n : sync) w.u32(n);
  w.end(box);
}

// An entry holds for its chunk and those after it until the next entry. Chunks of 1, 30, 30 and 12
// samples give (1, 1), (2, 30), (4, 12); the third chunk needs none.
void sampleToChunk(BoxWriter& w, const std::vector<SampleTable::Chunk>& chunks) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;  // first chunk (from 1), samples per chunk
  for (std::size_t i = 0; i < chunks.size(); ++i)
    if (runs.empty() || runs.back().second != chunks[i].samples)
      runs.emplace_back(static_cast<std::uint32_t>(i + 1), chunks[i].samples);
  const auto box = w.beginFull("stsc", 0, 0);
  w.u32(static_cast<std::uint32_t>(runs.size()));
  for (const auto& [first, samples] : runs) {
    w.u32(first);
    w.u32(samples);
    w.u32(1);  // sample description index
  }
  w.end(box);
}

void sampleSizes(BoxWriter& w, const std::vector<std::uint32_t>& sizes) {
  const auto box = w.beginFull("stsz", 0, 0);
  w.u32(0);  // sizes differ
  w.u32(static_cast<std::uint32_t>(sizes.size()));
  for (const std::uint32_t s : sizes) w.u32(s);
  w.end(box);
}

void chunkOffsets(BoxWriter& w, const std::vector<SampleTable::Chunk>& chunks) {
  // Looking at the last chunk is enough because the offsets rise: the muxer adds a chunk for each
  // fragment it appends at the end of the file. One large offset moves the whole table to the
  // 64-bit box.
  const bool wide = !chunks.empty() && chunks.back().offset > std::numeric_limits<std::uint32_t>::max();
  const auto box = w.beginFull(wide ? "co64" : "stco", 0, 0);
  w.u32(static_cast<std::uint32_t>(chunks.size()));
  for (const auto& c : chunks) {
    if (wide)
      w.u64(c.offset);
    else
      w.u32(static_cast<std::uint32_t>(c.offset));
  }
  w.end(box);
}

void track(BoxWriter& w, const TrackFormat& f, const SampleTable& t, bool fragmented) {
  const std::uint64_t mediaDuration = std::accumulate(t.durations.begin(), t.durations.end(), std::uint64_t{0});
  const std::uint64_t movieDuration = toMovieTime(mediaDuration, f.timescale);
  const std::uint64_t delay = t.startTime * kMovieTimescale / f.timescale;
  const auto trak = w.begin("trak");
  trackHeader(w, f, delay + movieDuration);
  // The fragmented box is written before any sample is known, so there is no start or duration for
  // an edit to describe.
  if (!fragmented) editList(w, f, t, movieDuration);
  const auto mdia = w.begin("mdia");
  mediaHeader(w, f, t.startTime + mediaDuration);
  handler(w);
  const auto minf = w.begin("minf");
  const auto vmhd = w.beginFull("vmhd", 0, 0x1);
  w.zeros(8);
  w.end(vmhd);
  dataInformation(w);
  const auto stbl = w.begin("stbl");
  sampleDescription(w, f, bitRates(f, t));
  timeToSample(w, t.durations);
  // A sync table without entries would declare that no sample is a key frame, so it is left out
  // here; the fragments carry this in their sample flags.
  if (!fragmented) syncSamples(w, t.syncSamples);
  sampleToChunk(w, t.chunks);
  sampleSizes(w, t.sizes);
  chunkOffsets(w, t.chunks);
  w.end(stbl);
  w.end(minf);
  w.end(mdia);
  w.end(trak);
}

// Both forms of the movie box come from here. With `fragmented` set the table is empty, so the
// sample boxes are written with zero entries, and mvex tells players to expect fragments.
std::vector<std::uint8_t> movieBox(const TrackFormat& f, const SampleTable& t, bool fragmented) {
  BoxWriter w;
  const auto moov = w.begin("moov");
  const std::uint64_t mediaDuration = std::accumulate(t.durations.begin(), t.durations.end(), std::uint64_t{0});
  movieHeader(w, t.startTime * kMovieTimescale / f.timescale + toMovieTime(mediaDuration, f.timescale));
  track(w, f, t, fragmented);
  if (fragmented) {
    const auto mvex = w.begin("mvex");
    const auto trex = w.beginFull("trex", 0, 0);
    w.u32(1);  // track ID
    w.u32(1);  // sample description index
    w.u32(0);  // every fragment gives its samples' durations, sizes and flags
    w.u32(0);
    w.u32(0);
    w.end(trex);
    w.end(mvex);
  }
  w.end(moov);
  return w.take();
}

}  // namespace

// Doubling keeps the timescale a multiple of the frame rate, so a frame lasts a whole number of
// units: 30 gives 15360 and 512 units a frame. A rate of 0 is taken as 1 and ends at 16384; rates
// from 10000 on are returned unchanged.
std::uint32_t trackTimescale(std::uint32_t fps) {
  std::uint32_t t = std::max<std::uint32_t>(fps, 1);
  while (t < 10000) t *= 2;
  return t;
}

std::optional<std::vector<std::uint8_t>> avcConfiguration(std::span<const std::uint8_t> annexB) {
  std::vector<std::span<const std::uint8_t>> sps, pps;
  h264::forEachNalUnit(annexB, [&](std::span<const std::uint8_t> nal) {
    const h264::NalType type = h264::NalHeader::of(nal[0]).type;
    // The record repeats bytes 1 to 3 of the first SPS, so a shorter one is passed over.
    if (type == h264::NalType::kSps && nal.size() >= 4) sps.push_back(nal);
    if (type == h264::NalType::kPps) pps.push_back(nal);
  });
  // The record counts SPS in five bits and PPS in eight, so more than 31 or 255 cannot be
  // expressed and are refused like a missing set.
  if (sps.empty() || pps.empty() || sps.size() > 31 || pps.size() > 255) return std::nullopt;
  BoxWriter w;
  w.u8(1);          // configuration version
  w.u8(sps[0][1]);  // profile
  w.u8(sps[0][2]);  // constraint flags
  w.u8(sps[0][3]);  // level
  // The low two bits hold the length size minus one, the others are reserved and set. This must
  // agree with the four bytes that appendLengthPrefixed() writes.
  w.u8(0xff);       // 4-byte NAL lengths
  w.u8(0xe0 | static_cast<std::uint32_t>(sps.size()));
  for (const auto& s : sps) {
    w.u16(static_cast<std::uint32_t>(s.size()));
    w.bytes(s);
  }
  w.u8(static_cast<std::uint32_t>(pps.size()));
  for (const auto& p : pps) {
    w.u16(static_cast<std::uint32_t>(p.size()));
    w.bytes(p);
  }
  return w.take();
}

// Adds to `out` without clearing it: the muxer gathers a fragment's samples in one buffer and
// takes each sample's size from how much it grew.
void appendLengthPrefixed(std::span<const std::uint8_t> annexB, std::vector<std::uint8_t>& out) {
  h264::forEachNalUnit(annexB, [&](std::span<const std::uint8_t> nal) {
    const auto n = static_cast<std::uint32_t>(nal.size());
    out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), nal.begin(), nal.end());
  });
}

std::vector<std::uint8_t> fileTypeBox() {
  BoxWriter w;
  const auto ftyp = w.begin("ftyp");
  w.fourcc("isom");
  w.u32(0x200);
  for (const char* brand : {"isom", "iso2", "avc1", "mp41"}) w.fourcc(brand);
  w.end(ftyp);
  return w.take();
}

std::vector<std::uint8_t> fragmentedMovieBox(const TrackFormat& format) {
  return movieBox(format, SampleTable{}, true);
}

// Samples still waiting in an unwritten fragment are not in the table, so Mp4Muxer::finish()
// writes that fragment before it calls this.
std::vector<std::uint8_t> finishedMovieBox(const TrackFormat& format, const SampleTable& table) {
  return movieBox(format, table, false);
}

// The three lists must be equally long. The muxer learns a picture's duration only when the next
// one arrives or the file is finished, so it adds the last duration just before this call.
std::vector<std::uint8_t> fragmentBox(const Fragment& f, std::size_t mediaHeaderSize) {
  BoxWriter w;
  const auto moof = w.begin("moof");
  const auto mfhd = w.beginFull("mfhd", 0, 0);
  w.u32(f.sequence);
  w.end(mfhd);
  const auto traf = w.begin("traf");
  const auto tfhd = w.beginFull("tfhd", 0, 0x020000);  // offsets count from the moof
  w.u32(1);
  w.end(tfhd);
  const auto tfdt = w.beginFull("tfdt", 1, 0);
  w.u64(f.decodeTime);
  w.end(tfdt);
  // data offset, and each sample's duration, size and flags
  const auto trun = w.beginFull("trun", 0, 0x000001 | 0x000100 | 0x000200 | 0x000400);
  w.u32(static_cast<std::uint32_t>(f.sizes.size()));
  // The data offset depends on the size of the finished moof, so its place is remembered and it is
  // filled in at the end.
  const std::size_t dataOffsetAt = w.size();
  w.u32(0);
  for (std::size_t i = 0; i < f.sizes.size(); ++i) {
    w.u32(f.durations[i]);
    w.u32(f.sizes[i]);
    w.u32(f.keys[i] ? kKeySampleFlags : kOtherSampleFlags);
  }
  w.end(trun);
  w.end(traf);
  w.end(moof);
  std::vector<std::uint8_t> out = w.take();
  // Counted from the first byte of the moof. With one sample the moof is 100 bytes, so an 8-byte
  // mdat header puts the data at 108.
  const auto dataOffset = static_cast<std::uint32_t>(out.size() + mediaHeaderSize);
  for (int i = 0; i < 4; ++i)
    out[dataOffsetAt + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(dataOffset >> (24 - 8 * i));
  return out;
}

namespace {

// A 32-bit size of 1 tells readers that the real size follows the type in 64 bits. In both forms
// the size includes the header itself.
std::vector<std::uint8_t> boxHeader(std::string_view type, std::uint64_t size, bool wide) {
  BoxWriter w;
  w.u32(wide ? 1 : static_cast<std::uint32_t>(size));
  w.fourcc(type);
  if (wide) w.u64(size);
  return w.take();
}

}  // namespace

std::vector<std::uint8_t> mediaDataHeader(std::uint64_t payload) {
  // The test uses the size with the short header: a payload of 0xfffffff7 bytes still fits with
  // its 8, and one byte more takes the long form and adds 16.
  const bool wide = payload + 8 > std::numeric_limits<std::uint32_t>::max();
  return boxHeader("mdat", payload + (wide ? 16 : 8), wide);
}

// Only the header is made; whatever already lies in the file within `size` becomes the box's
// contents. That lets Mp4Muxer::finish() cover the first movie box and all fragments with one
// small write.
std::vector<std::uint8_t> freeBoxHeader(std::uint64_t size) {
  return boxHeader("free", size, size > std::numeric_limits<std::uint32_t>::max());
}

}  // namespace dovrin::writer::mp4
