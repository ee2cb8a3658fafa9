// SPDX-License-Identifier: GPL-2.0-or-later
#include <malloc.h>

#include <cstdlib>
#include <string_view>

#include "platform/dispatch.h"
#include "platform/linux/file/file_output.h"
#include "platform/linux/wayland/capture_service.h"
#include "platform/linux/x11/capture_service.h"
#include "rec/cli.h"
#include "rec/engine/signals.h"
#include "writer/x264_media.h"

namespace {

using namespace dovrin;

std::string_view env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// DOVRIN_CAPTURE=x11|wayland decides; otherwise a Wayland session with a
// ScreenCast portal, or a portal still to be started, is captured through the
// portal, anything else through X11.
bool captureThroughPortal() {
  const auto forced = env("DOVRIN_CAPTURE");
  if (forced == "wayland") return true;
  if (forced == "x11") return false;
  const bool waylandSession = !env("WAYLAND_DISPLAY").empty() || env("XDG_SESSION_TYPE") == "wayland";
  return waylandSession && dovrin::platform::wayland::portalReachable();
}

// DOVRIN_WRITER=plain writes x264's own pictures alone.
writer::EncoderTuning writerTuning() {
  writer::EncoderTuning tuning;
  if (env("DOVRIN_WRITER") == "plain") tuning.pictures = writer::PictureMode::plain;
  return tuning;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace dovrin;
  // First of all, so that a signal at any moment is answered with a line.
  rec::watchTerminationSignals();
  // Encoders are closed and opened again as the screen's changes come and go.
  // glibc would raise its mmap threshold past their buffers' size at the first
  // close and keep later ones on the heap; a fixed threshold hands them back.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  auto dispatch = platform::systemDispatch();
  auto screen = captureThroughPortal() ? platform::wayland::makeCaptureService(dispatch)
                                       : platform::x11::makeCaptureService(dispatch);
  // The MP4 writer, portable, puts its bytes in files on this machine's file system.
  auto media = writer::makeMedia(platform::file::FileOutput::create, writerTuning());
  return rec::run(argc, argv, {dispatch, std::move(screen), std::move(media)});
}
