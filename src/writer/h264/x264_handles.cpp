// SPDX-License-Identifier: GPL-2.0-or-later
#include "writer/h264/x264_handles.h"

namespace dovrin::writer {

// Copies x264's header NAL units out of the encoder's own memory into two buffers, SEI in one and
// the rest in the other; none when x264 fails.
std::optional<X264Headers> streamHeaders(x264_t& encoder) {
  x264_nal_t* nals = nullptr;
  int count = 0;
  if (x264_encoder_headers(&encoder, &nals, &count) < 0) return std::nullopt;
  X264Headers headers;
  for (int i = 0; i < count; ++i) {
    auto& into = nals[i].i_type == NAL_SEI ? headers.sei : headers.parameterSets;
    into.insert(into.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
  }
  return headers;
}

}  // namespace dovrin::writer
