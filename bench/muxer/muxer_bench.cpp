// SPDX-License-Identifier: GPL-2.0-or-later
// Writes the same H.264 pictures (1920×1080 from x264, cycled) into an MP4
// file through our fragment-writing muxer and through libavformat's MP4
// muxer, the way the writer drove it before, and prints for each recording
// length the CPU per picture of the writing and the time and CPU of the
// finishing, interleaved and repeated. Each file is checked with ffprobe.
// Usage: muxer-bench [repeats] [minutes...]   (default 3 runs of 1 and 10 minutes at 30 fps)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/linux/file/file_output.h"
#include "writer/h264/syntax.h"
#include "writer/mp4/muxer.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

namespace writer = dovrin::writer;
namespace h264 = dovrin::writer::h264;
using Bytes = std::vector<std::uint8_t>;

constexpr int kFps = 30;

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double cpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return seconds(r.ru_utime) + seconds(r.ru_stime);
}

double userSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return seconds(r.ru_utime);
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Source {
  Bytes headers;  // SPS and PPS, Annex B
  std::vector<Bytes> pictures;
  std::vector<bool> keys;
};

// Four seconds of a 1080p test pattern from x264 with the recorder's settings.
Source encode(const std::filesystem::path& dir) {
  const auto file = dir / "source.h264";
  const std::string command =
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v 120 -c:v libx264 -preset superfast "
      "-profile:v baseline -b:v 7464960 -g 60 -bf 0 -x264-params scenecut=0 -f h264 " +
      file.string();
  if (std::system(command.c_str()) != 0) {
    std::fputs("cannot encode the source pictures with ffmpeg\n", stderr);
    std::exit(1);
  }
  std::ifstream in(file, std::ios::binary);
  const Bytes s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Source out;
  Bytes current;
  h264::forEachNalUnit(s, [&](std::span<const std::uint8_t> nal) {
    const auto header = h264::NalHeader::of(nal[0]);
    auto& into = header.type == h264::NalType::kSps || header.type == h264::NalType::kPps ? out.headers : current;
    into.insert(into.end(), {0, 0, 0, 1});
    into.insert(into.end(), nal.begin(), nal.end());
    if (header.isSlice()) {
      out.pictures.push_back(std::move(current));
      out.keys.push_back(header.isIdr());
      current.clear();
    }
  });
  return out;
}

struct Outcome {
  double writeCpu = 0;   // seconds, user and system
  double writeUser = 0;  // the muxing itself, without the kernel's share of writing the file
  double finishCpu = 0;
  double finishWall = 0;
  double durableCpu = 0;  // everything until the whole file is on disk
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

Outcome runOurs(const Source& src, int pictures, const std::filesystem::path& path) {
  auto file = dovrin::platform::file::FileOutput::create(path);
  if (!file) die(file.error().description);
  writer::mp4::TrackFormat format;
  format.width = 1920;
  format.height = 1080;
  format.fps = kFps;
  format.avcC = *writer::mp4::avcConfiguration(src.headers);
  Outcome o;
  const double c0 = cpuSeconds(), u0 = userSeconds();
  auto muxer = writer::Mp4Muxer::open(*file.value(), format);
  if (!muxer) die(muxer.error().description);
  for (int k = 0; k < pictures; ++k) {
    const auto i = static_cast<std::size_t>(k) % src.pictures.size();
    if (auto err = muxer.value()->writeSample(src.pictures[i], k, src.keys[i])) die(err->description);
  }
  const double c1 = cpuSeconds(), u1 = userSeconds(), w1 = now();
  if (auto err = muxer.value()->finish()) die(err->description);  // ends with the file on disk
  if (auto err = file.value()->close()) die(err->description);
  o.finishWall = now() - w1;
  o.finishCpu = cpuSeconds() - c1;
  o.writeCpu = c1 - c0;
  o.writeUser = u1 - u0;
  o.durableCpu = cpuSeconds() - c0;
  return o;
}

// libavformat's MP4 muxer set up as the writer set it up before (stream time
// base 1/fps, Annex B extradata, one packet per picture, through a file of ours).
Outcome runLibavformat(const Source& src, int pictures, const std::filesystem::path& path) {
  AVFormatContext* format = nullptr;
  if (avformat_alloc_output_context2(&format, av_guess_format("mp4", nullptr, nullptr), nullptr, path.c_str()) < 0)
    die("no MP4 muxer");
  if (avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) die("cannot open " + path.string());
  AVStream* stream = avformat_new_stream(format, nullptr);
  AVCodecParameters* par = stream->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_H264;
  par->format = AV_PIX_FMT_YUV420P;
  par->width = 1920;
  par->height = 1080;
  par->extradata = static_cast<std::uint8_t*>(av_mallocz(src.headers.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(par->extradata, src.headers.data(), src.headers.size());
  par->extradata_size = static_cast<int>(src.headers.size());
  stream->time_base = AVRational{1, kFps};
  Outcome o;
  const double c0 = cpuSeconds(), u0 = userSeconds();
  if (avformat_write_header(format, nullptr) < 0) die("cannot write the header");
  AVPacket* packet = av_packet_alloc();
  for (int k = 0; k < pictures; ++k) {
    const auto i = static_cast<std::size_t>(k) % src.pictures.size();
    // As the writer did: the picture copied into a packet of its own.
    if (av_new_packet(packet, static_cast<int>(src.pictures[i].size())) < 0) die("out of memory");
    std::memcpy(packet->data, src.pictures[i].data(), src.pictures[i].size());
    packet->pts = packet->dts = k;
    packet->duration = 1;
    if (src.keys[i]) packet->flags |= AV_PKT_FLAG_KEY;
    av_packet_rescale_ts(packet, AVRational{1, kFps}, stream->time_base);
    if (av_write_frame(format, packet) < 0) die("cannot write a packet");
    av_packet_unref(packet);
  }
  const double c1 = cpuSeconds(), u1 = userSeconds(), w1 = now();
  if (av_write_trailer(format) < 0) die("cannot write the trailer");
  avio_closep(&format->pb);
  o.finishWall = now() - w1;
  o.finishCpu = cpuSeconds() - c1;
  o.writeCpu = c1 - c0;
  o.writeUser = u1 - u0;
  // The same file on disk as ours ends: what the kernel would otherwise write back on its own threads.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fdatasync(fd) != 0) die("cannot sync " + path.string());
  ::close(fd);
  o.durableCpu = cpuSeconds() - c0;
  av_packet_free(&packet);
  avformat_free_context(format);
  return o;
}

// The file's pictures as ffprobe counts them from its index.
long indexedPictures(const std::filesystem::path& path) {
  const std::string command =
      "ffprobe -v error -select_streams v -show_entries stream=nb_frames -of csv=p=0 " + path.string();
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  char line[64] = {};
  const bool read = std::fgets(line, sizeof line, p) != nullptr;
  pclose(p);
  return read ? std::atol(line) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 3;
  std::vector<int> minutes;
  for (int i = 2; i < argc; ++i) minutes.push_back(std::atoi(argv[i]));
  if (minutes.empty()) minutes = {1, 10};
  if (repeats <= 0 || std::any_of(minutes.begin(), minutes.end(), [](int m) { return m <= 0; })) {
    std::fputs("usage: muxer-bench [repeats] [minutes...]\n", stderr);
    return 64;
  }
  const auto dir = std::filesystem::temp_directory_path() / ("muxer-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const Source src = encode(dir);
  std::printf("1920x1080 H.264 at %d fps, %zu source pictures cycled, files in %s\n", kFps, src.pictures.size(),
              dir.c_str());
  for (const int m : minutes) {
    const int pictures = m * 60 * kFps;
    Outcome ours, theirs;  // best of the runs
    for (Outcome* o : {&ours, &theirs}) o->writeCpu = o->writeUser = o->finishCpu = o->finishWall = o->durableCpu = 1e9;
    for (int r = 0; r < repeats; ++r) {
      // Interleaved, so that a busier moment of the machine falls on both.
      for (const bool mine : {true, false}) {
        const auto path = dir / (mine ? "ours.mp4" : "libavformat.mp4");
        const Outcome o = mine ? runOurs(src, pictures, path) : runLibavformat(src, pictures, path);
        if (indexedPictures(path) != pictures) die("the file " + path.string() + " does not index every picture");
        Outcome& best = mine ? ours : theirs;
        best.writeCpu = std::min(best.writeCpu, o.writeCpu);
        best.writeUser = std::min(best.writeUser, o.writeUser);
        best.durableCpu = std::min(best.durableCpu, o.durableCpu);
        best.finishCpu = std::min(best.finishCpu, o.finishCpu);
        best.finishWall = std::min(best.finishWall, o.finishWall);
        std::filesystem::remove(path);
      }
    }
    std::printf("%d min (%d pictures), best of %d\n", m, pictures, repeats);
    const auto perPicture = [&](double cpu) { return cpu / pictures * 1e6; };
    std::printf("  muxing, user CPU per picture: ours %.2f us, libavformat %.2f us, ratio %.2f\n",
                perPicture(ours.writeUser), perPicture(theirs.writeUser), ours.writeUser / theirs.writeUser);
    std::printf(
        "  writing, CPU per picture (ours syncing each second): ours %.2f us, libavformat %.2f us, ratio %.2f\n",
        perPicture(ours.writeCpu), perPicture(theirs.writeCpu), ours.writeCpu / theirs.writeCpu);
    std::printf(
        "  until the file is on disk, CPU per picture: ours %.2f us, libavformat %.2f us, ratio %.2f (target at most "
        "1.05)\n",
        perPicture(ours.durableCpu), perPicture(theirs.durableCpu), ours.durableCpu / theirs.durableCpu);
    std::printf("  finishing: ours %.1f ms (%.1f ms CPU, with its syncs), libavformat %.1f ms (%.1f ms CPU, no sync)\n",
                ours.finishWall * 1e3, ours.finishCpu * 1e3, theirs.finishWall * 1e3, theirs.finishCpu * 1e3);
    std::fflush(stdout);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
