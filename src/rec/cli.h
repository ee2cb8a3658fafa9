// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <memory>

#include "platform/dispatch.h"
#include "platform/screen.h"
#include "platform/writer.h"

namespace dovrin::rec {

// The platform the recorder runs on, chosen where the program is built.
struct Services {
  std::shared_ptr<platform::Dispatch> dispatch;
  std::shared_ptr<platform::CaptureService> screen;
  std::shared_ptr<platform::Media> media;
};

// The whole program: start-up, dispatch on the command word, and the
// recording. Returns the exit status when it returns at all.
int run(int argc, char** argv, const Services& services);

}  // namespace dovrin::rec
