// SPDX-License-Identifier: GPL-2.0-or-later
#include "cam/records.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/io.h"
#include "platform/mutex.h"

namespace dovrin::cam {
namespace {

// Held for exactly one write of one whole record, so records never interleave.
platform::Mutex writeLock;
int out DOVRIN_GUARDED_BY(writeLock) = 1;

using Piece = std::span<const std::uint8_t>;

// `stopFd` readable gives the write up: the session that delivered the frame
// is going away, and the record stays cut where it was.
void writeRecord(std::string_view tag, std::initializer_list<Piece> payload, int stopFd = -1) {
  std::uint64_t size = 0;
  for (const auto& p : payload) size += p.size();
  std::array<std::uint8_t, 8> header{};
  // A longer tag is cut to four bytes, and a shorter one is filled up with the zeros already in
  // the header.
  std::memcpy(header.data(), tag.data(), std::min<std::size_t>(tag.size(), 4));
  // Counts the payload only, not the 8 header bytes.
  const auto length = be32(static_cast<std::int64_t>(size));
  std::memcpy(header.data() + 4, length.data(), 4);

  // Room for the header and three payload pieces; a caller passing more non-empty pieces would
  // overrun it.
  std::array<iovec, 4> iov{};
  int count = 0;
  iov[count++] = {header.data(), header.size()};
  // `iovec` has no const form, hence the cast; the bytes are only read. Empty pieces are left out,
  // so their pointer does not matter.
  for (const auto& p : payload)
    if (!p.empty()) iov[count++] = {const_cast<std::uint8_t*>(p.data()), p.size()};

  platform::MutexLocker hold(writeLock);
  const int error = platform::writeAll(out, std::span(iov.data(), static_cast<std::size_t>(count)), stopFd);
  // ECANCELED is the give-up through `stopFd` and returns normally. Other errors end the process
  // from inside the lock's scope.
  if (error != 0 && error != ECANCELED) endProcess(0);  // the lock stays held
}

// Whether w × h pixels at the given stride are addressable without overflow.
bool usableImage(std::int64_t w, std::int64_t h, std::int64_t bytesPerRow, std::int64_t& rowBytes,
                 std::int64_t& pixelBytes) {
  // Bounding the width first keeps `w * 4` from overflowing.
  if (w < 0 || h < 0 || w > INT64_MAX / 4) return false;
  rowBytes = w * 4;
  // A stride shorter than a row would make rows overlap. Images without rows or columns skip this,
  // as no pixel is read.
  if (h > 0 && rowBytes > 0 && bytesPerRow < rowBytes) return false;
  // Divides instead of multiplying, so the check itself cannot overflow. The 8 leaves room for the
  // width and height that precede the pixels.
  if (h > 0 && rowBytes > (INT64_MAX - 8) / h) return false;
  pixelBytes = rowBytes * h;
  return true;
}

}  // namespace

std::array<std::uint8_t, 4> be32(std::int64_t n) {
  // Going through unsigned types makes the cut to 32 bits well defined; 640 gives the bytes 00 00
  // 02 80.
  const auto v = static_cast<std::uint32_t>(static_cast<std::uint64_t>(n));
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

void openOutput(int fd) {
  platform::MutexLocker hold(writeLock);
  out = fd;
}

void makeOutputNonBlocking() {
  platform::MutexLocker hold(writeLock);
  struct stat st {};
  // Regular files and terminals keep their mode, as does a descriptor that cannot be examined.
  if (::fstat(out, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return;
  const int flags = ::fcntl(out, F_GETFL);
  // The existing flags are kept. The mode belongs to the open file description, so other holders
  // of the same description see it too.
  if (flags >= 0) ::fcntl(out, F_SETFL, flags | O_NONBLOCK);
}

void record(std::string_view tag, std::span<const std::uint8_t> payload) {
  writeRecord(tag, {payload});
}

std::vector<std::uint8_t> framePayload(std::int64_t w, std::int64_t h, std::int64_t bytesPerRow,
                                       const std::uint8_t* pixels) {
  std::int64_t r = 0;
  std::int64_t n = 0;
  // An unusable image gives an empty vector, which differs from an image without pixels: that one
  // still gives its 8 bytes of size. A 64 × 48 image gives 8 + 12288 = 12296 bytes.
  if (!usableImage(w, h, bytesPerRow, r, n)) return {};
  std::vector<std::uint8_t> payload;
  payload.reserve(static_cast<std::size_t>(n) + 8);
  const auto bw = be32(w);
  const auto bh = be32(h);
  payload.insert(payload.end(), bw.begin(), bw.end());
  payload.insert(payload.end(), bh.begin(), bh.end());
  // Returns before `pixels` is touched, so it may be null for an image without pixels.
  if (n == 0) return payload;
  if (bytesPerRow == r) {
    payload.insert(payload.end(), pixels, pixels + n);
  } else {
    for (std::int64_t y = 0; y < h; ++y) {
      // Takes `r` bytes from each row and skips the padding up to the next one.
      const std::uint8_t* row = pixels + y * bytesPerRow;
      payload.insert(payload.end(), row, row + r);
    }
  }
  return payload;
}

bool recordFrame(std::int64_t w, std::int64_t h, std::int64_t bytesPerRow, const std::uint8_t* pixels, int stopFd) {
  std::int64_t r = 0;
  std::int64_t n = 0;
  if (!usableImage(w, h, bytesPerRow, r, n)) return false;
  // An image without pixels comes here whatever its stride; `writeRecord` then drops the empty
  // pixel piece.
  if (n == 0 || bytesPerRow == r) {
    std::array<std::uint8_t, 8> size{};
    const auto bw = be32(w);
    const auto bh = be32(h);
    std::memcpy(size.data(), bw.data(), 4);
    std::memcpy(size.data() + 4, bh.data(), 4);
    // Both pieces stay valid because the write finishes or gives up before this call returns.
    writeRecord("FRAM", {Piece(size), Piece(pixels, static_cast<std::size_t>(n))}, stopFd);
  } else {
    // The padding has to be removed, which takes a copy. It is made before `writeRecord` takes the
    // lock, so other writers do not wait for it.
    const auto payload = framePayload(w, h, bytesPerRow, pixels);
    writeRecord("FRAM", {Piece(payload)}, stopFd);
  }
  return true;
}

void fail(std::string_view message, int status) {
  // Waits for `writeLock`, so the message follows a record in progress instead of cutting into it.
  // If this write fails, the process ends with 0 and `status` is not used.
  record("ERR ", std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  endProcess(status);
}

void endProcess(int status) {
  platform::exitProcess(status);
}

}  // namespace dovrin::cam
