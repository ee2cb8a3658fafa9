// SPDX-License-Identifier: GPL-2.0-or-later
#include "cam_process.h"

#include <chrono>

namespace dovrin::test {
namespace {

// Reads a big-endian number: bytes 00 00 02 80 give 640. A buffer too short for four bytes reads
// as 0, so width() and height() of a short payload are 0.
std::uint32_t be32At(const std::vector<std::uint8_t>& b, std::size_t at) {
  if (b.size() < at + 4) return 0;
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

std::chrono::milliseconds deadline(double seconds) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
}

}  // namespace

std::uint32_t CamRecord::width() const {
  return be32At(payload, 0);
}
std::uint32_t CamRecord::height() const {
  return be32At(payload, 4);
}

CamProcess::CamProcess(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
  std::vector<std::string> argv{DOVRIN_CAM_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  HostedProcess::Options options;
  options.env = environmentChanges(extraEnv);
  child_ = std::make_unique<HostedProcess>(argv, options);
}

// A record is a four-byte tag, a four-byte big-endian payload length, then the payload. Header and
// payload each get the full deadline, so one call can wait up to about twice deadlineSeconds.
std::optional<CamRecord> CamProcess::next(double deadlineSeconds) {
  const auto header = child_->readBytes(8, deadline(deadlineSeconds));
  if (!header) return std::nullopt;
  CamRecord r;
  r.tag = header->substr(0, 4);
  const std::vector<std::uint8_t> len(header->begin() + 4, header->end());
  const auto payload = child_->readBytes(be32At(len, 0), deadline(deadlineSeconds));
  if (!payload) return std::nullopt;
  r.payload.assign(payload->begin(), payload->end());
  return r;
}

// A record with another tag is consumed and lost here; a caller that wants to see an "ERR " record
// must use next().
std::optional<CamRecord> CamProcess::nextFrame(double deadlineSeconds) {
  auto r = next(deadlineSeconds);
  if (!r || r->tag != "FRAM") return std::nullopt;
  return r;
}

std::string CamProcess::readToEnd(double deadlineSeconds) {
  return child_->readToEnd(deadline(deadlineSeconds));
}

void CamProcess::closeInput() {
  child_->closeStdin();
}

int CamProcess::wait(double deadlineSeconds) {
  const auto status = child_->wait(deadline(deadlineSeconds));
  // No status and a negative status both become -1, so callers compare against one failure value.
  return status && *status >= 0 ? *status : -1;
}

CamRun runCam(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
  CamProcess p(args, extraEnv);
  p.closeInput();
  CamRun run;
  // Output is drained before waiting, because a child blocked on a full pipe would not reach its
  // exit.
  run.out = p.readToEnd();
  run.status = p.wait();
  return run;
}

}  // namespace dovrin::test
