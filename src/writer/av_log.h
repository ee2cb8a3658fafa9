// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <string>

namespace dovrin::writer {

// Keeps FFmpeg's and x264's messages off standard error, and remembers on each
// thread the last error message so that a failing call can say why.
void captureLibraryLog();

// The last error-level message logged on this thread since the last call, or "".
std::string takeLastLibraryError();

}  // namespace dovrin::writer
