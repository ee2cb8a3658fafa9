// SPDX-License-Identifier: GPL-2.0-or-later
#include "writer/av_handles.h"

namespace dovrin::writer {

// Has FFmpeg describe an error code in a local buffer, returned as a string.
std::string avErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace dovrin::writer
