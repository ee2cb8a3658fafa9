#include "platform/dispatch.h"
#include "platform/linux/media/media.h"
#include "platform/linux/x11/capture_service.h"
#include "rec/cli.h"

int main(int argc, char** argv) {
  using namespace dovrin;
  auto dispatch = platform::systemDispatch();
  return rec::run(argc, argv, {dispatch, platform::x11::makeCaptureService(dispatch), platform::media::makeMedia()});
}
