// SPDX-License-Identifier: GPL-2.0-or-later
// Argument vectors of `record` built from fuzzer bytes and taken through the
// settings, the target choice, the output size, the recorder's construction
// and the placement of a source rectangle in the captured frames. A broken
// rule traps; the sanitizers catch what the arithmetic itself gets wrong.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/placement.h"
#include "platform/sim/dispatch.h"
#include "platform/sim/media.h"
#include "platform/sim/screen.h"
#include "rec/engine/recorder.h"
#include "rec/target.h"

namespace {

using namespace dovrin;

// Spellings at the edges of what the option readers take.
const std::vector<std::string> kIntegers = {"0",
                                            "-0",
                                            "+0",
                                            "1",
                                            "-1",
                                            "+5",
                                            "59",
                                            "60",
                                            "61",
                                            "319",
                                            "320",
                                            "1920",
                                            "2147483647",
                                            "2147483648",
                                            "-2147483648",
                                            "-2147483649",
                                            "4294967295",
                                            "4294967296",
                                            "9223372036854775807",
                                            "9223372036854775808",
                                            "-9223372036854775808",
                                            "-9223372036854775809",
                                            "18446744073709551616",
                                            "+",
                                            "-",
                                            "",
                                            " 1",
                                            "0x10",
                                            "1e3",
                                            "00000000000000000000001",
                                            "1,0"};
// Pieces for rectText: doubles at both ends of their range (4.9e-324, and 1e999 past the largest),
// whole values around 2^16, 2^31 and 2^63, and text that is no plain decimal.
const std::vector<std::string> kNumbers = {"0",
                                           "-0",
                                           "1",
                                           "-1",
                                           "0.5",
                                           "100",
                                           "-200",
                                           "300",
                                           "400",
                                           "6400",
                                           "3600",
                                           "5000",
                                           "65535",
                                           "65536",
                                           "3e9",
                                           "2147483648",
                                           "9.3e18",
                                           "1e15",
                                           "1e20",
                                           "-1e20",
                                           "1e300",
                                           "-1e300",
                                           "1.7976931348623157e308",
                                           "-1.7976931348623157e308",
                                           "4.9e-324",
                                           "2.2250738585072014e-308",
                                           "1e-300",
                                           "1e999",
                                           "inf",
                                           "-inf",
                                           "nan",
                                           "0x1p1023",
                                           "-0x1.fffffffffffffp1023",
                                           " 7",
                                           "x",
                                           ""};
// A command word and an unknown option are mixed in, so option positions also hold words that are
// no option.
const std::vector<std::string> kOptions = {"--fps",     "--max-side", "--cursor", "--exclude-pid", "--window",
                                           "--display", "--rect",     "--out",    "record",        "--bogus"};

// A cursor over the fuzzer's input, which it does not own. Past the end next() keeps giving 0, so
// an input of any length, even none, decodes to a finite argument list, and the same bytes give
// the same arguments.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
  template <class T>
  const T& pick(const std::vector<T>& from) {
    // The list must not be empty. A single byte reaches each entry because the lists here are far
    // shorter than 256; exhausted input takes entry 0.
    return from[next() % from.size()];
  }
  std::string raw() {
    std::string s;
    // Up to 11 bytes of any value, NUL included, and fewer when the input ends first: a length
    // byte of 14 asks for 14 % 12 = 2 characters.
    for (int n = next() % 12; n > 0 && !empty(); --n) s.push_back(static_cast<char>(next()));
    return s;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Joins 2 to 6 pieces with commas, so that too few, too many and exactly four fields all occur.
// Exhausted input gives two pieces, both empty raw text, and so the text ",".
std::string rectText(Bytes& in) {
  std::string text;
  for (int pieces = 2 + in.next() % 5; pieces > 0; --pieces) {
    const std::uint8_t how = in.next() % 8;
    text += how == 0 ? in.raw() : in.pick(kNumbers);
    // A doubled comma leaves an empty field between two numbers; the last piece gets no comma.
    if (pieces > 1) text += how == 1 ? ",," : ",";
  }
  return text;
}

// The fixed start keeps the output path at args[3], where runOne reads it, even if a later --out
// is added. Up to 7 options follow. The bytes 1, 0, 0, 6 ask for one option, pick --fps, choose an
// integer value and take entry 6, which appends "--fps" "59".
rec::Args argumentsFrom(Bytes& in) {
  rec::Args args{"dovrin-rec", "record", "--out", "/nonexistent-folder/fuzz.mp4"};
  for (int n = in.next() % 8; n > 0 && !in.empty(); --n) {
    const std::string& name = in.pick(kOptions);
    args.push_back(name);
    switch (in.next() % 4) {
      case 0:
        args.push_back(in.pick(kIntegers));
        break;
      case 1:
        args.push_back(in.raw());
        break;
      case 2:
        args.push_back(rectText(in));
        break;
      default:
        break;  // the option stands last, or the next one is its value
    }
  }
  return args;
}

// Unlike assert, this stays active when NDEBUG is defined, and the trap makes the fuzzer keep the
// input as a crash.
void check(bool holds) {
  if (!holds) __builtin_trap();
}

// Displays at odd origins and scales, and windows of odd frames.
struct Screen {
  // Must stay ahead of service, whose initializer uses it: members are built in the order they are
  // declared.
  std::shared_ptr<platform::sim::ManualDispatch> dispatch = platform::sim::ManualDispatch::make();
  platform::sim::SimCaptureService service{dispatch};
  platform::ShareableContent content;

  Screen() {
    content.displays = {{1, 1280, 720}, {2, 1440, 900}, {3, 640, 360}};
    service.mainDisplay = 1;
    // Displays 1 and 2 stand side by side from x = 0 to 2720; display 3 lies left of and above the
    // origin, which brings in negative coordinates.
    service.bounds = {{1, {0, 0, 1280, 720}}, {2, {1280, 0, 1440, 900}}, {3, {-640, -360, 640, 360}}};
    // The pairs have ratios of 2 and 65535; display 1 has no entry.
    service.modes = {{2, {2880, 1440}}, {3, {65535, 1}}};
    // Window 2 has a negative height and a width at the top of the double range, window 3 has no
    // area, and window 4 starts inside display 3 but runs far past it.
    content.windows = {
        platform::Window{1, {0, 0, 200, 150}, 0, true, "plain", nullptr},
        platform::Window{2, {-1e300, 5, 1.7976931348623157e308, -1e308}, 0, true, "huge", nullptr},
        platform::Window{3, {1300, 10, 0, 0}, 0, true, "empty", nullptr},
        platform::Window{4, {-600, -300, 1e305, 3}, 0, true, "at scale 65535", nullptr},
    };
  }
};

// Takes the source rectangle of an accepted target and checks where its pixels would be read and
// written, for a frame of pw by ph.
void checkPlacement(const platform::Rect& rect, const platform::Rect& bounds, std::int64_t pw, std::int64_t ph) {
  using platform::PixelRect;
  // The bounds set up in Screen are whole numbers, so these casts lose nothing.
  const PixelRect display{static_cast<std::int64_t>(bounds.x), static_cast<std::int64_t>(bounds.y),
                          static_cast<std::int64_t>(bounds.width), static_cast<std::int64_t>(bounds.height)};
  // The captured area is 1280 + 1440 = 2720 wide and spans displays 1 and 2. Display 3 ends at (0,
  // 0) and shares no pixel with it, which covers the case where nothing is visible.
  const PixelRect visible = platform::intersection(display, {0, 0, 2720, 900});
  const auto p = platform::placeSourceRect(rect, display, visible, pw, ph);
  // Either both are empty or neither is; otherwise a copy would have pixels without a place, or a
  // place without pixels.
  check(p.source.empty() == p.destination.empty());
  if (p.source.empty()) return;
  // Cutting the source to the visible area changes nothing exactly when it already lies inside it.
  check(platform::intersection(p.source, visible) == p.source);
  const std::int64_t fw = std::min<std::int64_t>(pw, INT32_MAX), fh = std::min<std::int64_t>(ph, INT32_MAX);
  // The sizes are widened to 64 bits before the addition, so the sum cannot wrap at 32 bits and
  // pass by mistake.
  check(p.destination.x >= 0 && p.destination.y >= 0 && p.destination.x + std::int64_t{p.destination.width} <= fw &&
        p.destination.y + std::int64_t{p.destination.height} <= fh);
}

// Each stage works on what the one before accepted, so a check here also guards the preconditions
// of the next call. The Screen is new for each run, so no state passes from one input to another
// and a crash can be replayed from its bytes alone.
void runOne(const rec::Args& args) {
  Screen screen;
  const rec::Settings settings = rec::readSettings(args);
  // Must hold for whatever the arguments said, since readSettings has no refusal to return here.
  check(settings.fps >= 1 && settings.fps <= 60 && settings.maxSide >= 320);
  const auto resolved = rec::resolveTarget(args, settings, screen.content, screen.service);
  const auto* target = std::get_if<rec::Target>(&resolved);
  // Refusing such arguments is a proper outcome, not a broken rule, so the run ends without a
  // trap.
  if (!target) return;
  check(target->pw >= 16 && target->ph >= 16 && target->pw % 2 == 0 && target->ph % 2 == 0);
  // The floor holds for tiny targets too: 16 x 16 at 1 frame per second is just 256 pixels a
  // second, yet the rate must reach 1500000.
  check(rec::averageBitRate(target->pw, target->ph, settings.fps) >= 1500000);
  if (target->sourceRect) {
    // A source rectangle must come with a display filter; with another kind std::get throws, and
    // the uncaught exception ends the run as a crash.
    const auto& filter = std::get<platform::DisplayFilter>(target->filter);
    checkPlacement(*target->sourceRect, screen.service.displayBounds(filter.display.displayID), target->pw, target->ph);
  }
  auto media = std::make_shared<platform::sim::SimMedia>(screen.dispatch);
  // Once a target is accepted, construction must succeed for its size and rate.
  check(static_cast<bool>(rec::Recorder::make(screen.dispatch, media, args[3], target->pw, target->ph, settings.fps)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  runOne(argumentsFrom(in));
  return 0;
}
