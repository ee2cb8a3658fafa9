// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// dovrin-cam as a child with its standard input held open and its records
// read one at a time, each within a deadline.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace dovrin::test {

struct CamRecord {
  std::string tag;
  std::vector<std::uint8_t> payload;
  std::uint32_t width() const;
  std::uint32_t height() const;
  std::string text() const { return std::string(payload.begin(), payload.end()); }
};

class CamProcess {
 public:
  CamProcess(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv);

  // The next record; none when the output ends, breaks off or the deadline
  // passes first.
  std::optional<CamRecord> next(double deadlineSeconds = 10);
  // The next "FRAM" record, skipping nothing: none if something else comes.
  std::optional<CamRecord> nextFrame(double deadlineSeconds = 10);
  // Everything the child writes until its output ends or the deadline passes.
  std::string readToEnd(double deadlineSeconds = 10);
  void closeInput();
  // The exit status, or -1 when it has not ended by the deadline (it is then killed).
  int wait(double deadlineSeconds = 10);

 private:
  std::unique_ptr<HostedProcess> child_;
};

// Runs dovrin-cam to its end with standard input closed; its output and status.
struct CamRun {
  std::string out;
  int status = -1;
};
CamRun runCam(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv);

}  // namespace dovrin::test
