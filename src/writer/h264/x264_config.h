// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/writer.h"
#include "writer/h264/bitstream.h"
#include "writer/h264/encoder_tuning.h"
#include "writer/h264/x264_handles.h"

namespace dovrin::writer {

// The one x264 configuration of a track. The stream's x264 is set up here;
// the coders whose slices are restated into its pictures (a band's, the rows
// of key pictures) start from the same settings and change only their size
// and pacing, so that their slices are coded as the stream's would be.

// Sets `p` to the stream's x264 settings for `s`; why not, when it cannot.
std::optional<std::string> configureEncoder(x264_param_t& p, const platform::VideoSettings& s,
                                            const EncoderTuning& tuning);

// A band of `width` × `height` pixels: one thread, each picture back from the
// call that takes it, vectors within `motionRange` pixels up or down, slices
// of at most `sliceMacroblocks`, intra pictures only when asked for.
std::optional<std::string> configureBandEncoder(x264_param_t& p, const platform::VideoSettings& s,
                                                const EncoderTuning& tuning, int width, int height, int motionRange,
                                                int sliceMacroblocks);

// A group of `rows` macroblock rows as wide as the picture, every picture a
// key picture at the quantiser it is given.
std::optional<std::string> configureRowEncoder(x264_param_t& p, const platform::VideoSettings& s,
                                               const EncoderTuning& tuning, int rows);

// Why slices coded with the parameter sets `from` cannot be restated as
// slices of a stream with `to`: the first field their data is read with
// that differs. None when they agree on all of them. first_mb_in_slice,
// pic_parameter_set_id, frame_num (of log2_max_frame_num's width),
// idr_pic_id and the quantiser (from pic_init_qp) are written anew.
std::optional<std::string> restatingMismatch(const SkipLayout& from, const SkipLayout& to);

// An x264 whose slices go into the stream, and its own parameter sets.
struct RestatingEncoder {
  X264Ptr encoder;
  SkipLayout layout;
};
// Opens an x264 with `p`; refused, saying why, when its slices could not be
// restated into a stream of `stream`'s parameter sets. `what` names the coder.
platform::Result<RestatingEncoder> openRestatingEncoder(const x264_param_t& p, const SkipLayout& stream,
                                                        const std::string& what);

}  // namespace dovrin::writer
