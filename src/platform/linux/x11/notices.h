// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <mutex>
#include <string>

namespace dovrin::platform::x11 {

// Says `text` on standard error the first time `said` is passed, never again
// in this process: for what the backend goes on without.
void noticeOnce(std::once_flag& said, const std::string& text);

// Frame reads that fail one after another. One failure is a window that
// changed size under the read; a run of them is a capture that delivers
// nothing, which is said once.
class FailedReads {
 public:
  void failed(const std::string& what);
  void succeeded() { run_ = 0; }

 private:
  static constexpr int kRunWorthSaying = 30;
  int run_ = 0;
};

}  // namespace dovrin::platform::x11
