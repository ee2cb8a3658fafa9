// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/linux/x11/capture_stream.h"

#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>
#include <xcb/composite.h>
#include <xcb/shm.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <utility>

#include "platform/linux/x11/content.h"
#include "platform/linux/x11/cursor.h"
#include "platform/placement.h"

namespace dovrin::platform::x11 {
namespace {

constexpr std::chrono::nanoseconds kDefaultInterval{1'000'000'000 / 60};
// Longest wait for redirected windows to repaint before frames are delivered anyway.
constexpr double kSettleLimit = 0.5;
// Damage in more pieces than this is taken as its bounding box.
constexpr int kMostDamagePieces = 64;
// Each area read costs a round trip: the damage is merged into at most this many.
constexpr std::size_t kMostReads = 8;

std::chrono::nanoseconds intervalOf(const StreamConfiguration& configuration) {
  return frameInterval(configuration).value_or(kDefaultInterval);
}

std::string hexWindow(xcb_window_t w) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", w);
  return text;
}

std::uint8_t eventType(const xcb_generic_event_t& e) {
  return e.response_type & 0x7F;
}

// Where the pixel at the top-left corner of `area` is in the frame.
std::uint8_t* pixelAt(PixelBuffer& frame, const PixelRect& area) {
  return frame.baseAddress() + static_cast<std::ptrdiff_t>(area.y) * frame.bytesPerRow() + std::ptrdiff_t{area.x} * 4;
}

void copyArea(const PixelBuffer& from, PixelBuffer& to, const PixelRect& r) {
  const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(r.y) * from.bytesPerRow() + r.x * 4;
  libyuv::ARGBCopy(from.baseAddress() + offset, static_cast<int>(from.bytesPerRow()), to.baseAddress() + offset,
                   static_cast<int>(to.bytesPerRow()), static_cast<int>(r.width), static_cast<int>(r.height));
}

}  // namespace

CaptureStream::CaptureStream(std::shared_ptr<Dispatch> dispatch, ContentFilter filter,
                             StreamConfiguration configuration, std::weak_ptr<StreamDelegate> delegate)
    : dispatch_(std::move(dispatch)),
      filter_(std::move(filter)),
      config_(std::move(configuration)),
      delegate_(std::move(delegate)),
      queue_(dispatch_->serialQueue("dovrin.x11.stream")) {}

CaptureStream::~CaptureStream() {
  if (timer_) timer_->cancel();
}

std::optional<Error> CaptureStream::addStreamOutput(std::weak_ptr<StreamOutput> output, std::int64_t outputType,
                                                    std::shared_ptr<SerialQueue> queue) {
  return outputs_.set(std::move(output), outputType, std::move(queue));
}

void CaptureStream::startCapture(CompletionWithError completion) {
  queue_->async([self = shared_from_this(), completion = std::move(completion)] {
    if (self->state_ != State::created) {
      if (completion) completion(Error{"the stream has already been started"});
      return;
    }
    if (auto err = self->begin()) {
      self->end();
      if (completion) completion(std::move(err));
      return;
    }
    self->state_ = State::running;
    if (completion) completion(std::nullopt);
    self->startTimer();
    self->tick();  // the first picture at once
  });
}

void CaptureStream::stopCapture(CompletionWithError completion) {
  queue_->async([self = shared_from_this(), completion = std::move(completion)] {
    const bool wasRunning = self->state_ == State::running;
    self->end();
    if (completion) completion(wasRunning ? std::nullopt : std::optional<Error>(Error{"the stream is not capturing"}));
  });
}

// A consumer that takes pictures at whole intervals from the start finds each
// one made a quarter interval before it is due: fresh, and still ready when
// the consumer comes a little early or the capture takes a little long. Taken
// at the due moment itself, a capture would race the consumer, and pictures
// would be passed over or taken twice as the two drifted.
void CaptureStream::startTimer() {
  std::weak_ptr<CaptureStream> weak = weak_from_this();
  const auto interval = intervalOf(config_);
  timer_ = dispatch_->repeatingTimer(queue_, interval * 3 / 4, interval, [weak] {
    if (auto self = weak.lock()) self->tick();
  });
}

std::optional<Error> CaptureStream::begin() {
  if (config_.pixelFormat != kPixelFormatBGRA) return Error{"only BGRA frames can be captured"};
  auto opened = Connection::open();
  if (!opened) return opened.error();
  conn_ = std::move(opened.value());
  if (auto err = checkPixelLayout(conn_->screen().root_depth)) return err;
  auto err = std::visit(
      [this](const auto& f) {
        if constexpr (std::is_same_v<std::decay_t<decltype(f)>, DisplayFilter>)
          return beginDisplay(f);
        else
          return beginWindow(f);
      },
      filter_);
  if (err) return err;
  const std::int64_t width = config_.width > 0 ? config_.width : area_.width;
  const std::int64_t height = config_.height > 0 ? config_.height : area_.height;
  pool_ = FramePool::create(width, height, std::max<std::int64_t>(config_.queueDepth, 1), conn_.get());
  if (!pool_)
    return Error{"cannot set aside " + std::to_string(config_.queueDepth) + " frames of " + std::to_string(width) +
                 "x" + std::to_string(height) + " pixels"};
  held_.assign(pool_->capacity(), 0);
  if (!destination_) destination_ = wholeDisplay(area_, width, height).destination;
  if (damage_ && conn_->extensions().xfixes) {
    damageRegion_ = xcb_generate_id(conn_->get());
    xcb_xfixes_create_region(conn_->get(), damageRegion_, 0, nullptr);
  }
  settleDeadline_ = dispatch_->now() + kSettleLimit;
  return conn_->failure();
}

std::optional<Error> CaptureStream::checkPixelLayout(std::uint8_t depth) const {
  const xcb_setup_t* setup = xcb_get_setup(conn_->get());
  int bitsPerPixel = 0;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
    if (it.data->depth == depth) bitsPerPixel = it.data->bits_per_pixel;
  if ((depth == 24 || depth == 32) && bitsPerPixel == 32 && setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST)
    return std::nullopt;
  return Error{"the X server at " + conn_->displayName() + " uses pixels of depth " + std::to_string(depth) + ", " +
               std::to_string(bitsPerPixel) + " bits, " +
               (setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST ? "LSB" : "MSB") +
               " first; only 24 or 32 bit colour in 32-bit LSB-first pixels can be captured"};
}

std::optional<Error> CaptureStream::beginDisplay(const DisplayFilter& f) {
  const auto monitors = queryMonitors(*conn_);
  const Monitor* monitor = nullptr;
  for (const auto& m : monitors)
    if (m.id == f.display.displayID) monitor = &m;
  if (!monitor)
    return Error{"no display " + std::to_string(f.display.displayID) + " on the X server at " + conn_->displayName()};
  const PixelRect whole{monitor->x, monitor->y, monitor->width, monitor->height};
  const PixelRect visible =
      intersection(whole, {0, 0, conn_->screen().width_in_pixels, conn_->screen().height_in_pixels});
  if (config_.sourceRect) {
    // The rectangle may reach past the display or lie off it: what is not
    // the display is black, never a stretched copy of what is.
    if (config_.width <= 0 || config_.height <= 0)
      return Error{"a source rectangle needs the width and height of the frames"};
    const Placement placement = placeSourceRect(*config_.sourceRect, whole, visible, config_.width, config_.height);
    area_ = placement.source;
    destination_ = placement.destination;
  } else {
    if (visible.empty())
      return Error{"display " + std::to_string(f.display.displayID) + " lies outside the screen of the X server at " +
                   conn_->displayName()};
    area_ = visible;
  }

  const auto& ext = conn_->extensions();
  if (ext.damage) {
    damage_ = xcb_generate_id(conn_->get());
    xcb_damage_create(conn_->get(), damage_, conn_->root(), XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX);
  }
  if (!f.excludingApplications.empty() && !area_.empty()) {
    std::set<std::int32_t> pids;
    for (const auto& app : f.excludingApplications)
      if (app) pids.insert(app->processID);
    auto scene = ExcludingScene::create(*conn_, area_, std::move(pids));
    if (!scene) return scene.error();
    scene_ = std::move(scene.value());
    settling_ = true;
  }
  return std::nullopt;
}

std::optional<Error> CaptureStream::beginWindow(const WindowFilter& f) {
  window_ = f.window.windowID;
  const std::string purpose = "to capture window " + hexWindow(window_) + " on its own";
  const auto& ext = conn_->extensions();
  if (!ext.composite) return conn_->missing("the Composite extension (0.2 or later)", purpose);
  xcb_connection_t* c = conn_->get();
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  if (checkRequest(c, xcb_change_window_attributes_checked(c, window_, XCB_CW_EVENT_MASK, &mask)))
    return Error{"no window " + hexWindow(window_) + " on the X server at " + conn_->displayName()};
  auto geometry = takeReply(c, xcb_get_geometry_reply, xcb_get_geometry(c, window_));
  auto attributes = takeReply(c, xcb_get_window_attributes_reply, xcb_get_window_attributes(c, window_));
  auto origin =
      takeReply(c, xcb_translate_coordinates_reply, xcb_translate_coordinates(c, window_, conn_->root(), 0, 0));
  if (!geometry || !attributes || !origin)
    return Error{"window " + hexWindow(window_) + " vanished while the capture was being set up"};
  if (attributes->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT)
    return Error{"window " + hexWindow(window_) + " is input-only and has no pixels"};
  if (auto err = checkPixelLayout(geometry->depth)) return err;
  area_ = {origin->dst_x, origin->dst_y, geometry->width, geometry->height};
  border_ = geometry->border_width;
  mapped_ = attributes->map_state != XCB_MAP_STATE_UNMAPPED;
  // Damage first, so that the repaint the redirection causes is seen.
  if (ext.damage) {
    damage_ = xcb_generate_id(c);
    xcb_damage_create(c, damage_, window_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  }
  if (auto err = checkRequest(c, xcb_composite_redirect_window_checked(c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC)))
    return Error{"cannot redirect window " + hexWindow(window_) + " (X error " + std::to_string(err->error_code) + ")"};
  settling_ = true;
  return std::nullopt;
}

void CaptureStream::end() {
  state_ = State::ended;
  if (timer_) timer_->cancel();
  timer_.reset();
  scene_.reset();
  previous_.reset();
  pool_.reset();  // buffers still held elsewhere stay valid; the server forgets them with the connection
  staging_.reset();
  cursor_.reset();
  conn_.reset();
}

void CaptureStream::stopWithError(Error error) {
  end();
  if (auto delegate = delegate_.lock()) delegate->streamDidStopWithError(*this, error);
}

std::optional<Error> CaptureStream::drainEvents() {
  xcb_connection_t* c = conn_->get();
  damagedThisTick_ = false;
  const std::uint8_t damageNotify = conn_->extensions().damageFirstEvent + XCB_DAMAGE_NOTIFY;
  while (Event e{xcb_poll_for_event(c)}) {
    const std::uint8_t type = eventType(*e);
    if (damage_ && type == damageNotify) {
      const auto& d = *reinterpret_cast<const xcb_damage_notify_event_t*>(e.get());
      if (window_ || !intersection({d.area.x, d.area.y, d.area.width, d.area.height}, area_).empty()) {
        dirty_ = true;
        damagedThisTick_ = true;
      }
    } else if (type == XCB_DESTROY_NOTIFY && window_) {
      const auto& d = *reinterpret_cast<const xcb_destroy_notify_event_t*>(e.get());
      if (d.window == window_) return Error{"the captured window " + hexWindow(window_) + " was destroyed"};
    } else if (type == XCB_CONFIGURE_NOTIFY && window_) {
      const auto& d = *reinterpret_cast<const xcb_configure_notify_event_t*>(e.get());
      if (d.window == window_ && (d.width != area_.width || d.height != area_.height || d.border_width != border_)) {
        area_.width = d.width;
        area_.height = d.height;
        border_ = d.border_width;
        dirty_ = true;
        wholeNext_ = true;
      }
    } else if (type == XCB_UNMAP_NOTIFY && window_) {
      mapped_ = false;
    } else if (type == XCB_MAP_NOTIFY && window_) {
      mapped_ = true;
      dirty_ = true;
      wholeNext_ = true;
    }
  }
  return conn_->failure();
}

void CaptureStream::fetchPointer() {
  cursor_.reset();
  if (!config_.showsCursor || !conn_->pointerImages()) return;
  cursor_ = takeReply(conn_->get(), xcb_xfixes_get_cursor_image_reply, xcb_xfixes_get_cursor_image(conn_->get()));
}

bool CaptureStream::pointerMoved() const {
  if (!cursor_) return false;
  const Pointer now{cursor_->x - cursor_->xhot, cursor_->y - cursor_->yhot, cursor_->cursor_serial};
  if (drawnPointer_ && *drawnPointer_ == now) return false;
  const auto touches = [&](const Pointer& p) {
    return !intersection({p.x, p.y, cursor_->width, cursor_->height}, area_).empty();
  };
  return touches(now) || (drawnPointer_ && touches(*drawnPointer_));
}

void CaptureStream::tick() {
  if (state_ != State::running) return;
  if (auto err = drainEvents()) return stopWithError(std::move(*err));
  if (settling_) {
    const bool quiet = !damagedThisTick_ && settleTicks_ > 0;
    ++settleTicks_;
    if (!quiet && dispatch_->now() < settleDeadline_) return;
    settling_ = false;
    dirty_ = true;
    wholeNext_ = true;
  }
  if (window_) {
    // The window may have moved with its frame; the pointer is placed relative to it.
    auto origin = takeReply(conn_->get(), xcb_translate_coordinates_reply,
                            xcb_translate_coordinates(conn_->get(), window_, conn_->root(), 0, 0));
    if (origin) {
      area_.x = origin->dst_x;
      area_.y = origin->dst_y;
    }
  }
  fetchPointer();
  if (!damage_ || pointerMoved()) dirty_ = true;
  if (!dirty_ || (window_ && !mapped_) || consumerBusy()) {
    deliver(statusSample(FrameStatus::idle));
    return;
  }
  captureFrame();
  if (auto err = conn_->failure()) stopWithError(std::move(*err));
}

bool CaptureStream::consumerBusy() const {
  // A picture made now would be replaced before it is taken: wait for the
  // last tick before the consumer wants one, so what it takes is fresh.
  return pool_->nextUse() > NextUse::Clock::now() + intervalOf(config_);
}

void CaptureStream::captureFrame() {
  auto lease = pool_->acquire();
  if (!lease) return;  // every buffer is still held downstream; try again next tick
  PixelBuffer& frame = *lease->buffer;
  const std::uint64_t held = std::exchange(held_[lease->slot], 0);  // none whole until this one is
  if (area_.empty()) {  // nothing of the display lies in the source rectangle
    paintOutside(frame, {});
    dirty_ = false;
    deliverPicture(std::move(*lease), std::nullopt);
    return;
  }
  xcb_connection_t* c = conn_->get();
  // Changes after this point raise a new notification.
  const auto damage = takeDamage();
  xcb_drawable_t source = conn_->root();
  PixelRect sourceArea = area_;
  xcb_pixmap_t windowPixmap = 0;
  if (scene_) {
    source = scene_->compose(dispatch_->now());
    sourceArea = {0, 0, area_.width, area_.height};
  } else if (window_) {
    windowPixmap = xcb_generate_id(c);
    xcb_composite_name_window_pixmap(c, window_, windowPixmap);
    source = windowPixmap;
    sourceArea = {border_, border_, area_.width, area_.height};
  }
  const PixelRect destination = *destination_;
  const bool sameSize = area_.width == destination.width && area_.height == destination.height;
  std::optional<std::vector<PixelRect>> changed;
  // A composed scene repaints what it likes, and a scaled read spreads every change.
  if (damage && !wholeNext_ && !scene_ && sameSize && previous_) changed = changedAreas(*damage, destination);
  bool ok = false;
  if (changed) {
    ok = readChanged(source, sourceArea, *lease, destination, held, *changed);
  } else {
    ok = readInto(source, sourceArea, *lease, destination);
    if (ok) paintOutside(frame, destination);
  }
  if (windowPixmap) xcb_free_pixmap(c, windowPixmap);
  if (!ok) {  // the window changed size under us; the next tick reads it again, whole, as its damage is gone
    readFailures_.failed(window_ ? "window " + hexWindow(window_) : "the display");
    wholeNext_ = true;
    return;
  }
  readFailures_.succeeded();
  drawnPointer_.reset();
  drawnPointerArea_ = pointerArea(area_, destination);
  drawPointer(frame, area_, destination);
  dirty_ = false;
  wholeNext_ = false;
  deliverPicture(std::move(*lease), std::move(changed));
}

std::optional<std::vector<PixelRect>> CaptureStream::takeDamage() {
  xcb_connection_t* c = conn_->get();
  if (!damage_) return std::nullopt;
  if (!damageRegion_) {
    xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
    return std::nullopt;
  }
  xcb_damage_subtract(c, damage_, XCB_NONE, damageRegion_);
  auto region = takeReply(c, xcb_xfixes_fetch_region_reply, xcb_xfixes_fetch_region(c, damageRegion_));
  if (!region) return std::nullopt;
  const int count = xcb_xfixes_fetch_region_rectangles_length(region.get());
  const xcb_rectangle_t* pieces = xcb_xfixes_fetch_region_rectangles(region.get());
  std::vector<PixelRect> rects;
  if (count > kMostDamagePieces) {
    const auto& e = region->extents;
    rects.push_back({e.x, e.y, e.width, e.height});
    return rects;
  }
  for (int i = 0; i < count; ++i) rects.push_back({pieces[i].x, pieces[i].y, pieces[i].width, pieces[i].height});
  return rects;
}

std::optional<std::vector<PixelRect>> CaptureStream::changedAreas(const std::vector<PixelRect>& damage,
                                                                  PixelRect destination) const {
  // A window's damage is in its own coordinates, the display's in the root's.
  const std::int64_t dx = destination.x - (window_ ? 0 : area_.x), dy = destination.y - (window_ ? 0 : area_.y);
  std::vector<PixelRect> rects;
  for (const auto& d : damage)
    if (auto r = intersection({d.x + dx, d.y + dy, d.width, d.height}, destination); !r.empty()) rects.push_back(r);
  // The pointer is drawn into the picture: where it was and where it is are read again.
  if (drawnPointerArea_) rects.push_back(*drawnPointerArea_);
  if (auto now = pointerArea(area_, destination)) rects.push_back(*now);
  rects = mergeRects(std::move(rects), kMostReads);
  if (totalArea(rects) * 2 > std::int64_t{destination.width} * destination.height) return std::nullopt;
  return rects;
}

bool CaptureStream::readChanged(xcb_drawable_t drawable, PixelRect source, const FramePool::Lease& lease,
                                PixelRect destination, std::uint64_t held, const std::vector<PixelRect>& changed) {
  PixelBuffer& frame = *lease.buffer;
  // The buffer is brought up to the newest picture where it is behind, except
  // where it is about to be read anew: a video in a window changes the same
  // area in every picture, and would be copied once for every picture missed.
  auto stale = history_.since(held).value_or(std::vector<PixelRect>{{0, 0, frame.width(), frame.height()}});
  for (const auto& r : subtractRects(mergeRects(std::move(stale), kMostReads), changed)) copyArea(*previous_, frame, r);
  for (const auto& r : changed) {
    const PixelRect from{source.x + r.x - destination.x, source.y + r.y - destination.y, r.width, r.height};
    if (!readArea(drawable, from, lease, r)) return false;
  }
  return true;
}

void CaptureStream::deliverPicture(FramePool::Lease lease, std::optional<std::vector<PixelRect>> changed) {
  ++picture_;
  history_.add(picture_, std::move(changed));
  lease.buffer->setStamp(history_.stamp(producer_, lease.buffer->width(), lease.buffer->height()));
  held_[lease.slot] = picture_;
  previous_ = lease.buffer;
  Sample sample = statusSample(FrameStatus::complete);
  sample.imageBuffer = std::move(lease.buffer);
  deliver(std::move(sample));
}

const std::uint8_t* CaptureStream::fetchPixels(xcb_drawable_t drawable, PixelRect source, bool shared,
                                               Reply<xcb_get_image_reply_t>& plain) {
  xcb_connection_t* c = conn_->get();
  const auto w = static_cast<std::uint16_t>(source.width), h = static_cast<std::uint16_t>(source.height);
  const auto x = static_cast<std::int16_t>(source.x), y = static_cast<std::int16_t>(source.y);
  const std::size_t bytes = std::size_t(w) * h * 4;
  if (conn_->extensions().shm && shared) {
    if (!staging_ || staging_->size() < bytes) {
      if (staging_) xcb_shm_detach(c, stagingSegment_);
      staging_ = SharedMemory::create(bytes);
      stagingSegment_ = xcb_generate_id(c);
      if (!staging_ || !staging_->attach(*conn_, stagingSegment_)) {
        staging_.reset();
        return nullptr;
      }
    }
    auto r = takeReply(c, xcb_shm_get_image_reply,
                       xcb_shm_get_image(c, drawable, x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, stagingSegment_, 0));
    if (!r || r->size < bytes) return nullptr;
    return staging_->data();
  }
  plain = takeReply(c, xcb_get_image_reply, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, w, h, ~0u));
  if (!plain || std::size_t(xcb_get_image_data_length(plain.get())) < bytes) return nullptr;
  return xcb_get_image_data(plain.get());
}

bool CaptureStream::readArea(xcb_drawable_t drawable, PixelRect source, const FramePool::Lease& lease,
                             const PixelRect& into) {
  xcb_connection_t* c = conn_->get();
  PixelBuffer& frame = *lease.buffer;
  if (into.x == 0 && into.width == frame.width() && lease.segment) {
    // Whole rows are contiguous in the frame: the server writes them in place.
    const auto bytes = static_cast<std::size_t>(into.width * into.height * 4);
    const auto offset = static_cast<std::uint32_t>(into.y * frame.bytesPerRow());
    auto r = takeReply(
        c, xcb_shm_get_image_reply,
        xcb_shm_get_image(c, drawable, static_cast<std::int16_t>(source.x), static_cast<std::int16_t>(source.y),
                          static_cast<std::uint16_t>(source.width), static_cast<std::uint16_t>(source.height), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, lease.segment, offset));
    return r && r->size >= bytes;
  }
  Reply<xcb_get_image_reply_t> plain;
  const std::uint8_t* pixels = fetchPixels(drawable, source, lease.segment != 0, plain);
  if (!pixels) return false;
  libyuv::ARGBCopy(pixels, source.width * 4, frame.baseAddress() + into.y * frame.bytesPerRow() + into.x * 4,
                   static_cast<int>(frame.bytesPerRow()), source.width, source.height);
  return true;
}

bool CaptureStream::readInto(xcb_drawable_t drawable, PixelRect source, const FramePool::Lease& lease,
                             PixelRect destination) {
  xcb_connection_t* c = conn_->get();
  PixelBuffer& frame = *lease.buffer;
  const auto w = static_cast<std::uint16_t>(source.width), h = static_cast<std::uint16_t>(source.height);
  const auto x = static_cast<std::int16_t>(source.x), y = static_cast<std::int16_t>(source.y);
  const std::size_t bytes = std::size_t(w) * h * 4;
  const bool wholeFrame = destination == PixelRect{0, 0, frame.width(), frame.height()};
  const bool sameSize = w == destination.width && h == destination.height;

  if (sameSize && wholeFrame && lease.segment) {
    auto r = takeReply(c, xcb_shm_get_image_reply,
                       xcb_shm_get_image(c, drawable, x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, lease.segment, 0));
    return r && r->size >= bytes;
  }
  Reply<xcb_get_image_reply_t> plain;
  const std::uint8_t* pixels = fetchPixels(drawable, source, lease.segment != 0, plain);
  if (!pixels) return false;
  const int stride = static_cast<int>(frame.bytesPerRow());
  if (sameSize)
    libyuv::ARGBCopy(pixels, w * 4, pixelAt(frame, destination), stride, w, h);
  else
    libyuv::ARGBScale(pixels, w * 4, w, h, pixelAt(frame, destination), stride, destination.width, destination.height,
                      libyuv::kFilterBilinear);
  return true;
}

std::optional<PixelRect> CaptureStream::pointerArea(PixelRect source, PixelRect destination) const {
  if (!cursor_ || source.empty() || destination.empty()) return std::nullopt;
  const double sx = double(destination.width) / source.width, sy = double(destination.height) / source.height;
  const std::int64_t left = static_cast<std::int64_t>(std::floor((cursor_->x - cursor_->xhot - source.x) * sx));
  const std::int64_t top = static_cast<std::int64_t>(std::floor((cursor_->y - cursor_->yhot - source.y) * sy));
  const PixelRect r =
      intersection({destination.x + left, destination.y + top, cursor_->width, cursor_->height}, destination);
  if (r.empty()) return std::nullopt;
  return r;
}

void CaptureStream::drawPointer(PixelBuffer& frame, PixelRect source, PixelRect destination) {
  if (!cursor_ || source.empty() || destination.empty()) return;
  const Pointer p{cursor_->x - cursor_->xhot, cursor_->y - cursor_->yhot, cursor_->cursor_serial};
  drawnPointer_ = p;
  const double sx = double(destination.width) / source.width, sy = double(destination.height) / source.height;
  const auto left = static_cast<std::int64_t>(std::floor((p.x - source.x) * sx));
  const auto top = static_cast<std::int64_t>(std::floor((p.y - source.y) * sy));
  // Drawn within the display's part of the frame only: the rest is not the display.
  drawCursor(pixelAt(frame, destination), frame.bytesPerRow(), destination.width, destination.height,
             xcb_xfixes_get_cursor_image_cursor_image(cursor_.get()), cursor_->width, cursor_->height, left, top);
}

Sample CaptureStream::statusSample(FrameStatus status) const {
  Sample s;
  s.attachments = std::vector<FrameInfo>{{{kFrameInfoStatus, static_cast<std::int64_t>(status)}}};
  return s;
}

void CaptureStream::deliver(Sample sample) {
  outputs_.deliver(weak_from_this(), std::move(sample));
}

}  // namespace dovrin::platform::x11
