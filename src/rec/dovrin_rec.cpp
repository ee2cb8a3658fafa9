#include "platform/dispatch.h"
#include "platform/linux/media/media.h"
#include "platform/linux/x11/capture_service.h"
#include "rec/cli.h"
#include "rec/engine/signals.h"

int main(int argc, char** argv) {
  using namespace dovrin;
  // First of all, so that a signal at any moment is answered with a line.
  rec::watchTerminationSignals();
  auto dispatch = platform::systemDispatch();
  return rec::run(argc, argv, {dispatch, platform::x11::makeCaptureService(dispatch), platform::media::makeMedia()});
}
