// SPDX-License-Identifier: GPL-2.0-or-later
#include "writer/av_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>

extern "C" {
#include <libavutil/log.h>
}

namespace dovrin::writer {
namespace {

// Routes FFmpeg's log to a callback that prints nothing and keeps the latest error text,
// separately for each thread, until it is taken. captureLibraryLog() has to run first, and the
// text must be taken on the thread that logged it.
thread_local std::string lastError;

void onLibraryLog(void* avcl, int level, const char* fmt, va_list args) {
  // In FFmpeg a higher level is less severe.
  if (level > AV_LOG_ERROR) return;
  char line[512];
  int prefix = 0;  // the bare message, without the context's name and address
  av_log_format_line2(avcl, level, fmt, args, line, sizeof line, &prefix);
  std::string text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (!text.empty()) lastError = std::move(text);
}

}  // namespace

void captureLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(onLibraryLog); });
}

std::string takeLastLibraryError() {
  return std::exchange(lastError, std::string());
}

}  // namespace dovrin::writer
