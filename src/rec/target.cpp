// SPDX-License-Identifier: GPL-2.0-or-later
#include "rec/target.h"

#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/integers.h"
#include "rec/content.h"

namespace dovrin::rec {
namespace {

using platform::Rect;

// 2^63, the first double a signed 64-bit integer cannot hold.
constexpr double kInt64Bound = 9223372036854775808.0;

// The C locale, so that "1.5" reads the same whatever the environment says.
locale_t cLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// A number only when the conversion reads the whole piece.
std::optional<double> readNumber(const std::string& piece) {
  // For an empty piece strtod_l leaves `end` at the start, which is also the piece's end, so
  // without this check it would read as 0.
  if (piece.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = strtod_l(piece.c_str(), &end, cLocale());
  // "12px" stops at the p and is refused; "inf" and "nan" are read whole and pass, so parseRect()
  // has to reject them.
  if (end != piece.c_str() + piece.size()) return std::nullopt;
  return value;
}

std::vector<std::string> nonEmptyPieces(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    // With no comma left, npos as the count takes the rest of the text. After a trailing comma
    // `start` equals the size, which substr() allows, giving an empty view.
    const std::string_view piece = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    if (!piece.empty()) pieces.emplace_back(piece);
    if (comma == std::string_view::npos) return pieces;
    start = comma + 1;
  }
}

bool finite(const Rect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}

// The first display whose bounds meet the window, else the first display.
const platform::Display* displayForScale(const platform::ShareableContent& content, const Rect& frame,
                                         platform::CaptureService& service) {
  for (const auto& display : content.displays)
    if (platform::rectsIntersect(service.displayBounds(display.displayID), frame)) return &display;
  return content.displays.empty() ? nullptr : &content.displays.front();
}

// The size of a region in pixels. A region too large for doubles once
// scaled is limited by `maxSide` anyway, and its points have the same
// proportions as its pixels.
std::pair<std::int64_t, std::int64_t> regionSize(const Rect& region, double scale, std::int64_t maxSide) {
  const double width = region.width * scale, height = region.height * scale;
  // An infinite side would give k = 0 in fit(), and infinity times 0 is NaN, so both sides would
  // shrink to 16 and the proportions would be lost.
  if (std::isfinite(width) && std::isfinite(height)) return fit(width, height, maxSide);
  return fit(region.width, region.height, maxSide);
}

std::variant<Target, TargetError> windowTarget(std::uint32_t windowID, const Settings& settings,
                                               const platform::ShareableContent& content,
                                               platform::CaptureService& service) {
  const platform::Window* window = nullptr;
  for (const auto& w : content.windows)
    if (w.windowID == windowID) {
      window = &w;
      break;
    }
  if (!window) return TargetError{"nowindow"};

  Target target{platform::WindowFilter{*window}, std::nullopt, 0, 0};
  const platform::Display* display = displayForScale(content, window->frame, service);
  // Without any display there is no scale to ask for, so 2.0 is assumed.
  const double scale = display ? scaleOf(service, display->displayID) : 2.0;
  std::tie(target.pw, target.ph) = regionSize(window->frame.standardized(), scale, settings.maxSide);
  return target;
}

// The region of a readable `--rect` in display-local points with its output
// size. Off the display or without area, it is still recorded: black where
// it holds nothing of the display.
std::optional<std::pair<Rect, std::pair<std::int64_t, std::int64_t>>> rectRegion(std::string_view text,
                                                                                 const Rect& bounds, double scale,
                                                                                 std::int64_t maxSide) {
  const auto rect = parseRect(text);
  if (!rect) return std::nullopt;
  // The option's origin is in the coordinates of displayBounds(), so the display's own origin
  // comes off: x = 2000 on a display starting at 1920 becomes 80. The size is unaffected.
  const Rect local{rect->x - bounds.x, rect->y - bounds.y, rect->width, rect->height};
  return std::pair{local, regionSize(local.standardized(), scale, maxSide)};
}

std::variant<Target, TargetError> displayTarget(const Args& args, const Settings& settings,
                                                const platform::ShareableContent& content,
                                                platform::CaptureService& service) {
  if (content.displays.empty()) return TargetError{"nodisplay"};
  const auto wantedOption = opt(args, "--display");
  const std::optional<std::uint32_t> wantedValue = wantedOption ? platform::parseUint32(*wantedOption) : std::nullopt;
  // A missing or unreadable identifier means the main display. If the wanted one is not in the
  // content, the first listed display is used.
  const std::uint32_t wanted = wantedValue ? *wantedValue : service.mainDisplayID();

  const platform::Display* display = &content.displays.front();
  for (const auto& d : content.displays)
    if (d.displayID == wanted) {
      display = &d;
      break;
    }

  Target target{platform::DisplayFilter{*display, excludedApplications(content, settings.excludePid)}, std::nullopt, 0,
                0};
  const double scale = scaleOf(service, display->displayID);
  if (const auto rectText = opt(args, "--rect")) {
    // An unreadable rectangle is no error: the source rectangle stays empty and the size 0, as if
    // the option were absent.
    if (auto region = rectRegion(*rectText, service.displayBounds(display->displayID), scale, settings.maxSide)) {
      target.sourceRect = region->first;
      std::tie(target.pw, target.ph) = region->second;
    }
  }
  // fit() never returns a side below 16, so 0 can only mean that no region set the size.
  if (target.pw == 0)
    std::tie(target.pw, target.ph) = fit(static_cast<double>(display->width) * scale,
                                         static_cast<double>(display->height) * scale, settings.maxSide);
  return target;
}

}  // namespace

// Converting a double outside the 64-bit range to an integer is undefined behaviour, so NaN and
// both ends are settled by comparison before the cast. 1079.6 becomes 1079 and then 1078.
std::int64_t even(double x) {
  std::int64_t truncated;
  if (std::isnan(x) || x <= -kInt64Bound)
    truncated = std::numeric_limits<std::int64_t>::min();
  else if (x >= kInt64Bound)
    truncated = std::numeric_limits<std::int64_t>::max();
  else
    truncated = static_cast<std::int64_t>(x);
  const std::int64_t cleared = truncated & ~std::int64_t{1};
  // `cleared` is even, so this catches everything up to 16, including negative values and the
  // minimum that NaN was given.
  return cleared < 17 ? 16 : cleared;
}

// 1280 × 722 with a limit of 960 gives k = 0.75, so 960 × 541.5, which even() turns into 960 ×
// 540. A picture within the limit is not enlarged; with two zero sides the division gives
// infinity, k becomes 1 and both sides come out as 16.
std::pair<std::int64_t, std::int64_t> fit(double w, double h, std::int64_t maxSide) {
  const double m = w <= h ? h : w;
  double k = static_cast<double>(maxSide) / m;
  if (k > 1 || std::isnan(k)) k = 1;
  return {even(w * k), even(h * k)};
}

// Pieces are dropped before the count, so "10,,20,x,300,200" still reads as 10, 20, 300, 200,
// whereas "10,20,300" gives nothing.
std::optional<Rect> parseRect(std::string_view text) {
  std::vector<double> numbers;
  for (const auto& piece : nonEmptyPieces(text))
    if (auto n = readNumber(piece)) numbers.push_back(*n);
  if (numbers.size() != 4) return std::nullopt;
  const Rect rect{numbers[0], numbers[1], numbers[2], numbers[3]};
  if (!finite(rect)) return std::nullopt;
  return rect;
}

platform::StreamConfiguration frameSettings(const Settings& settings) {
  platform::StreamConfiguration cfg;
  cfg.minimumFrameInterval = platform::MediaTime{1, static_cast<std::int32_t>(settings.fps)};
  cfg.pixelFormat = platform::kPixelFormatBGRA;
  cfg.queueDepth = 6;
  cfg.showsCursor = settings.cursor;
  cfg.width = 0;
  cfg.height = 0;
  return cfg;
}

std::vector<platform::ApplicationRef> excludedApplications(const platform::ShareableContent& content,
                                                           std::int32_t pid) {
  std::vector<platform::ApplicationRef> excluded;
  // Returning early keeps the "none" value from being compared with real process identifiers.
  if (pid == -1) return excluded;
  for (const auto& app : content.applications)
    if (app && app->processID == pid) excluded.push_back(app);
  return excluded;
}

// Only an absent or unreadable window identifier leads on to the display. One that parses but
// matches no window ends in "nowindow", without falling back. A window target ignores `--display`,
// `--rect` and the excluded process.
std::variant<Target, TargetError> resolveTarget(const Args& args, const Settings& settings,
                                                const platform::ShareableContent& content,
                                                platform::CaptureService& service) {
  const auto windowOption = opt(args, "--window");
  if (const auto windowID = windowOption ? platform::parseUint32(*windowOption) : std::nullopt)
    return windowTarget(*windowID, settings, content, service);
  return displayTarget(args, settings, content, service);
}

}  // namespace dovrin::rec
