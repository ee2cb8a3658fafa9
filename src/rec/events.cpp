#include "rec/events.h"

#include <unistd.h>

#include <cstdio>

#include "platform/io.h"

namespace dovrin::rec {

void emit(const Json& obj) {
  std::string line;
  try {
    line = obj.dump();  // strict: invalid UTF-8 throws
  } catch (const Json::exception&) {
    return;
  }
  line += '\n';
  // One locked write per line keeps lines whole across threads.
  flockfile(stdout);
  fwrite_unlocked(line.data(), 1, line.size(), stdout);
  funlockfile(stdout);
  std::fflush(stdout);
}

void fail(const std::string& code, const std::string& msg) {
  emit(Json{{"ev", "error"}, {"code", code}, {"msg", msg}});
  exitProcess(2);
}

void exitProcess(int status) {
  platform::exitProcess(status);
}

}  // namespace dovrin::rec
