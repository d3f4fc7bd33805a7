/*
 * Puts a child X window inside a host's window, on an xcb connection of its own, and keeps it at
 * the parent's size. attach creates the window, clock, input and accessibility bridge, then starts
 * the readEvents thread, which turns X events into size changes, clock starts and stops, and
 * input. mutex_ guards the state that callers and this thread share. detach wakes the thread with
 * a client message, joins it, and then takes the parts down. The window object is shared with
 * surface(), so it can outlive the attachment.
 */
#include "views/LinuxPlayerView.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/SteadyClock.h"
#include "views/LinuxDisplayClock.h"
#include "views/LinuxPlayerAccessibility.h"
#include "views/LinuxPlayerInput.h"
#include "views/LinuxViewCounters.h"
#include "views/LinuxXlib.h"
#include "views/ViewMessages.h"
#include "runtime/ThreadName.h"

namespace tavrin::player {

namespace {

constexpr char kViewStopAtom[] = "_TAVRIN_PLAYER_VIEW_STOP";
// The largest coordinate an X window can take.
constexpr double kMaxDevicePixels = 32767;
// Each level costs findAncestors one round trip to the server, so the walk is bounded.
constexpr int kMaxAncestors = 64;

template <class T>
using XReply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
XReply<T> own(T* reply) {
  return XReply<T>(reply, &std::free);
}

// Limits apply to device pixels, after scaling: a width of 20000 at scale 2 is 40000 and is
// refused, while x = -16000 at scale 2 is -32000 and passes. Zero sizes pass. A product that
// overflows to infinity fails the comparison.
bool validPlacement(double x, double y, double width, double height, double scale) {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(width) || !std::isfinite(height)) return false;
  if (width < 0 || height < 0 || !std::isfinite(scale) || !(scale > 0)) return false;
  return width * scale <= kMaxDevicePixels && height * scale <= kMaxDevicePixels &&
         std::fabs(x * scale) <= kMaxDevicePixels && std::fabs(y * scale) <= kMaxDevicePixels;
}

double steadyMillis() { return double(steadyNanos()) / 1e6; }

// Replaces this connection's whole mask for the window. The request is unchecked, so an error for
// a window already gone arrives in the event queue, not here.
void selectEvents(xcb_connection_t* connection, xcb_window_t window, uint32_t mask) {
  xcb_change_window_attributes(connection, window, XCB_CW_EVENT_MASK, &mask);
}

}  // namespace

LinuxXcbWindow::LinuxXcbWindow(xcb_connection_t* connection, xcb_window_t window, std::string displayName)
    : connection_(connection), window_(window), displayName_(std::move(displayName)) {
  linuxViewCounters().windows.fetch_add(1);
}

// The destroy request waits in xcb's output buffer until the flush, so it has to go out before the
// connection closes. This runs on whichever thread drops the last reference.
LinuxXcbWindow::~LinuxXcbWindow() {
  xcb_destroy_window(connection_, window_);
  xcb_flush(connection_);
  xcb_disconnect(connection_);
  linuxViewCounters().windows.fetch_sub(1);
}

std::vector<xcb_window_t> findAncestors(xcb_connection_t* connection, xcb_window_t window, xcb_window_t root) {
  std::vector<xcb_window_t> chain;
  xcb_window_t current = window;
  for (int step = 0; step < kMaxAncestors; ++step) {
    chain.push_back(current);
    auto tree = own(xcb_query_tree_reply(connection, xcb_query_tree(connection, current), nullptr));
    if (!tree) return {};
    // With window A inside B inside the root, the chain is {A, B}. A parent of XCB_NONE means that
    // the walk began at the root itself.
    if (tree->parent == root || tree->parent == XCB_NONE) return chain;
    current = tree->parent;
  }
  return {};
}

const xcb_screen_t* screenOf(xcb_connection_t* connection, xcb_window_t root) {
  for (auto it = xcb_setup_roots_iterator(xcb_get_setup(connection)); it.rem; xcb_screen_next(&it))
    if (it.data->root == root) return it.data;
  return nullptr;
}

LinuxPlayerView::LinuxPlayerView(PlayerViewHost host) : host_(std::move(host)) {
  linuxViewCounters().views.fetch_add(1);
}

LinuxPlayerView::~LinuxPlayerView() {
  // The event thread must be joined before events_ is destroyed, because destroying a joinable
  // std::thread ends the process.
  detach();
  linuxViewCounters().views.fetch_sub(1);
}

TavrinPlayerStatus LinuxPlayerView::attach(const TavrinPlayerViewAttach& record) {
  if (record.windowSystem == 1 || record.windowSystem == 2) return TAVRIN_PLAYER_NOT_IMPLEMENTED;
  if (record.windowSystem != 0) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  // X ids have 32 bits. A larger handle becomes 0 and is refused below; cutting 0x100000005 down
  // to 5 would name some other window.
  const xcb_window_t parent = record.handle <= UINT32_MAX ? xcb_window_t(record.handle) : 0;
  if (parent == 0) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  if (!validPlacement(record.x, record.y, record.width, record.height, record.scale))
    return TAVRIN_PLAYER_INVALID_ARGUMENT;

  std::unique_lock lock(mutex_);
  if (attached_) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  if (!linuxXlibOpensDisplays()) return TAVRIN_PLAYER_FAILED;
  std::string displayName;
  // The host's display supplies a name, so that the new connection reaches the same server. With
  // no name, xcb_connect gets null and picks the default display.
  if (record.display)
    if (auto name = linuxXlibDisplayName(static_cast<XlibDisplay*>(record.display))) displayName = std::move(*name);
  xcb_connection_t* c = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), nullptr);
  // xcb_connect returns an object even on failure, and that object still has to be released with
  // xcb_disconnect.
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return TAVRIN_PLAYER_FAILED;
  }

  // This also tests the handle: no geometry means no such window, and the root it reports selects
  // the screen.
  auto geometry = own(xcb_get_geometry_reply(c, xcb_get_geometry(c, parent), nullptr));
  const xcb_screen_t* screen = geometry ? screenOf(c, geometry->root) : nullptr;
  if (!screen) {
    xcb_disconnect(c);
    return TAVRIN_PLAYER_INVALID_ARGUMENT;
  }
  // Sent now and collected after the window is created, so both requests share one wait.
  const xcb_intern_atom_cookie_t atomCookie = xcb_intern_atom(c, 0, sizeof kViewStopAtom - 1, kViewStopAtom);
  const xcb_window_t root = geometry->root;
  const uint16_t width = std::max<uint16_t>(geometry->width, 1);
  const uint16_t height = std::max<uint16_t>(geometry->height, 1);

  const xcb_window_t child = xcb_generate_id(c);
  const uint32_t events =
      record.takesInput
          ? XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
                XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_ENTER_WINDOW | XCB_EVENT_MASK_LEAVE_WINDOW |
                XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_VISIBILITY_CHANGE |
                XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_FOCUS_CHANGE
          : XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_VISIBILITY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  // The values must follow the bit order of the mask, back pixmap before event mask. With no back
  // pixmap the server paints no background over the picture when the window is exposed or resized.
  const uint32_t values[] = {XCB_BACK_PIXMAP_NONE, events};
  xcb_generic_error_t* error = xcb_request_check(
      c, xcb_create_window_checked(c, XCB_COPY_FROM_PARENT, child, parent, 0, 0, width, height, 0,
                                   XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                                   XCB_CW_BACK_PIXMAP | XCB_CW_EVENT_MASK, values));
  auto atom = own(xcb_intern_atom_reply(c, atomCookie, nullptr));
  // If only the atom failed, the new window goes with the connection, since the server destroys a
  // client's windows when it disconnects.
  if (error || !atom) {
    std::free(error);
    xcb_disconnect(c);
    return TAVRIN_PLAYER_FAILED;
  }

  // From here the shared object owns the connection and the window; the failure paths above had to
  // disconnect by themselves.
  window_ = std::make_shared<LinuxXcbWindow>(c, child, std::move(displayName));
  stopAtom_ = atom->atom;
  scale_ = record.scale;
  takesInput_ = record.takesInput != 0;
  parent_ = parent;
  root_ = root;
  width_ = geometry->width;
  height_ = geometry->height;
  // Our own selection on the host's window: X keeps event masks per client.
  selectEvents(c, parent, XCB_EVENT_MASK_STRUCTURE_NOTIFY);

  // The callback carries its own copy of host_.frame, so a tick needs neither mutex_ nor this
  // object.
  clock_ = std::make_unique<LinuxDisplayClock>(c, child, [frame = host_.frame] {
    if (frame) frame(steadyMillis());
  });
  linuxViewCounters().presentInUse = clock_->usesPresent();
  if (takesInput_) input_ = std::make_unique<LinuxPlayerInput>(c, *screen, child, host_.postMessage, parent);
  ancestors_.clear();
  if (host_.accessibility) {
    accessibility_ = LinuxPlayerAccessibility::open(host_.accessibility, host_.postMessage);
    std::vector<xcb_window_t> chain = findAncestors(c, parent, root);
    // The chain starts with the parent, which is already selected above. The rest are watched
    // because moving an outer window moves the child on screen without an event for the child. If
    // the walk failed, the parent alone is watched.
    if (!chain.empty()) chain.erase(chain.begin());
    for (const xcb_window_t ancestor : chain) selectEvents(c, ancestor, XCB_EVENT_MASK_STRUCTURE_NOTIFY);
    ancestors_ = std::move(chain);
  }

  visible_ = true;
  // Mapping does not start the clock; the first visibility event sets viewable_ and does.
  viewable_ = false;
  fullyObscured_ = false;
  clockRunning_ = false;
  xcb_map_window(c, child);
  xcb_flush(c);
  attached_ = true;
  linuxViewCounters().attached.fetch_add(1);

  // The thread first takes mutex_, so it waits until attach has finished its state and unlocked.
  events_ = std::thread([this] { readEvents(); });
  postView();
  // placeAccessibility locks mutex_ itself, and the mutex is not recursive.
  lock.unlock();
  placeAccessibility();
  return TAVRIN_PLAYER_OK;
}

TavrinPlayerStatus LinuxPlayerView::setFrame(double x, double y, double width, double height, double scale) {
  if (!validPlacement(x, y, width, height, scale)) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  std::lock_guard lock(mutex_);
  if (!attached_) return TAVRIN_PLAYER_NOT_IMPLEMENTED;
  // The child always fills its parent; only the scale is the host's to give.
  scale_ = scale;
  postView();
  return TAVRIN_PLAYER_OK;
}

TavrinPlayerStatus LinuxPlayerView::setVisible(bool visible) {
  std::lock_guard lock(mutex_);
  if (!attached_) return TAVRIN_PLAYER_NOT_IMPLEMENTED;
  if (visible != visible_) {
    visible_ = visible;
    xcb_connection_t* c = window_->connection();
    if (visible) xcb_map_window(c, window_->window());
    else xcb_unmap_window(c, window_->window());
    xcb_flush(c);
    // Hiding stops the clock here without waiting for the server. After showing, once an unmap
    // event has cleared viewable_, the next visibility event starts it again.
    applyClockRule();
  }
  postView();
  return TAVRIN_PLAYER_OK;
}

TavrinPlayerStatus LinuxPlayerView::detach() {
  std::unique_lock lock(mutex_);
  if (!attached_) return TAVRIN_PLAYER_OK;
  attached_ = false;
  shown_->store(false);
  xcb_connection_t* c = window_->connection();
  const xcb_window_t child = window_->window();
  // The thread blocks in xcb_wait_for_event, so an event has to wake it. With an empty event mask
  // X delivers the message to the client that created the window, which is this connection.
  xcb_client_message_event_t stop{};
  stop.response_type = XCB_CLIENT_MESSAGE;
  stop.format = 32;
  stop.window = child;
  stop.type = stopAtom_;
  xcb_send_event(c, 0, child, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&stop));
  xcb_flush(c);
  // The event thread takes mutex_ in its handlers, so joining it with the lock held would
  // deadlock. window_ is still set, which keeps c valid.
  lock.unlock();
  events_.join();
  linuxViewCounters().attached.fetch_sub(1);
  lock.lock();

  // With the thread joined, its raw clock and input pointers are out of use. Since the clock is
  // already gone, stopClock just clears the flag and tells the host.
  clock_.reset();
  stopClock();
  input_.reset();
  if (accessibility_) {
    accessibility_->close();
    accessibility_.reset();
  }
  // A surface may keep this connection open after the thread has ended, and events from the host's
  // windows would then pile up unread.
  for (const xcb_window_t ancestor : ancestors_) selectEvents(c, ancestor, XCB_EVENT_MASK_NO_EVENT);
  ancestors_.clear();
  selectEvents(c, parent_, XCB_EVENT_MASK_NO_EVENT);
  xcb_unmap_window(c, child);
  // Off the host's window, which may be destroyed while a surface still holds ours.
  xcb_reparent_window(c, child, root_, 0, 0);
  xcb_flush(c);
  visible_ = false;
  postView();
  // Gives up the view's share; the window is destroyed now, or when the last surface owner lets
  // go.
  window_.reset();
  return TAVRIN_PLAYER_OK;
}

TavrinPlayerStatus LinuxPlayerView::setMenu(const TavrinPlayerMenuItem*, uint32_t, const char*) {
  return TAVRIN_PLAYER_NOT_IMPLEMENTED;
}

TavrinPlayerStatus LinuxPlayerView::choosePath(const TavrinPlayerPathRequest&) { return TAVRIN_PLAYER_NOT_IMPLEMENTED; }

PlayerSurfaceSource LinuxPlayerView::surface() const {
  std::lock_guard lock(mutex_);
  PlayerSurfaceSource source;
  if (!window_) return source;
  source.kind = PlayerSurfaceSource::kX11Window;
  source.window = window_->window();
  // This points into the window object, so it is valid only while owner, or another holder, keeps
  // that object alive.
  source.displayName = window_->displayName().c_str();
  source.owner = window_;
  source.shown = shown_;
  return source;
}

bool LinuxPlayerView::takesInput() const {
  std::lock_guard lock(mutex_);
  return takesInput_;
}

void LinuxPlayerView::setCursor(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (input_) input_->setCursor(name);
}

void LinuxPlayerView::resendView() {
  std::lock_guard lock(mutex_);
  if (attached_) postView();
}

void LinuxPlayerView::keyResult(uint32_t id, bool taken) {
  std::lock_guard lock(mutex_);
  if (input_) input_->keyResult(id, taken);
}

void LinuxPlayerView::setKeyFocus(bool focus) {
  std::lock_guard lock(mutex_);
  if (input_) input_->setKeyFocus(focus);
}

std::string LinuxPlayerView::textMode() const {
  std::lock_guard lock(mutex_);
  return input_ ? input_->textMode() : std::string("none");
}

void LinuxPlayerView::updateClock() {
  std::lock_guard lock(mutex_);
  applyClockRule();
}

uint32_t LinuxPlayerView::childWindow() const {
  std::lock_guard lock(mutex_);
  return window_ ? window_->window() : 0;
}

// Sizes are kept in device pixels and divided by the scale for the message: 1600 by 900 at scale 2
// is posted as 800 by 450. The bridge gets the undivided size. The host's callback runs with
// mutex_ held, so it must not call back into a method that locks it.
void LinuxPlayerView::postView() {
  const int32_t width = width_.load();
  const int32_t height = height_.load();
  if (accessibility_) accessibility_->setSize(uint32_t(std::max(width, 0)), uint32_t(std::max(height, 0)));
  if (host_.postMessage)
    host_.postMessage(viewMessageJson(width / scale_, height / scale_, scale_, attached_ && visible_));
}

// The clock runs while the view is attached, shown, viewable and not fully covered; partial cover
// does not stop it. shown_ is stored even when nothing changed or no clock exists, but the host
// hears of changes alone.
void LinuxPlayerView::applyClockRule() {
  const bool running = attached_ && visible_ && viewable_ && !fullyObscured_;
  shown_->store(running);
  if (running == clockRunning_ || !clock_) return;
  clockRunning_ = running;
  clock_->setRunning(running);
  if (host_.clockRunning) host_.clockRunning(running);
}

// Stops without consulting the visibility flags. detach needs this form, because applyClockRule
// returns early once clock_ is gone and would leave the host believing that the clock still runs.
void LinuxPlayerView::stopClock() {
  if (!clockRunning_) return;
  clockRunning_ = false;
  if (clock_) clock_->setRunning(false);
  if (host_.clockRunning) host_.clockRunning(false);
}

void LinuxPlayerView::readEvents() {
  nameThisThread("player-view");
  // Fixed for the thread's life: detach changes them only after joining it.
  xcb_connection_t* c;
  xcb_window_t child;
  LinuxDisplayClock* clock;
  LinuxPlayerInput* input;
  {
    std::lock_guard lock(mutex_);
    c = window_->connection();
    child = window_->window();
    clock = clock_.get();
    input = input_.get();
  }
  // Ends text input on this same thread however the loop is left, by the stop message or by a
  // broken connection.
  struct TextScope {
    LinuxPlayerInput* input;
    explicit TextScope(LinuxPlayerInput* in) : input(in) {
      if (input) input->startText();
    }
    ~TextScope() {
      if (input) input->stopText();
    }
  } text(input);

  // A null event means that the connection has failed, which ends the thread; detach can still
  // join it.
  while (xcb_generic_event_t* raw = xcb_wait_for_event(c)) {
    const XReply<xcb_generic_event_t> event = own(raw);
    linuxViewCounters().events.fetch_add(1, std::memory_order_relaxed);
    // The top bit marks events sent with SendEvent. The stop message is one of them: it arrives as
    // 161, and 161 & 0x7F gives 33, XCB_CLIENT_MESSAGE.
    const uint8_t type = event->response_type & 0x7F;
    // In these cases break hands the event on to the clock and the input below, while continue
    // ends its handling here.
    switch (type) {
      case XCB_FOCUS_IN:
      case XCB_FOCUS_OUT: {
        std::shared_ptr<LinuxPlayerAccessibility> bridge;
        {
          std::lock_guard lock(mutex_);
          bridge = accessibility_;
        }
        if (bridge) bridge->setFocused(type == XCB_FOCUS_IN);
        break;
      }
      case XCB_VISIBILITY_NOTIFY: {
        const auto* visibility = reinterpret_cast<const xcb_visibility_notify_event_t*>(event.get());
        if (visibility->window != child) break;
        std::lock_guard lock(mutex_);
        viewable_ = true;
        fullyObscured_ = visibility->state == XCB_VISIBILITY_FULLY_OBSCURED;
        applyClockRule();
        continue;
      }
      case XCB_UNMAP_NOTIFY: {
        const auto* unmap = reinterpret_cast<const xcb_unmap_notify_event_t*>(event.get());
        if (unmap->window != child) break;
        std::lock_guard lock(mutex_);
        // An unmapped window reports no visibility change, so the flag is cleared here and waits
        // for the next visibility event.
        viewable_ = false;
        shown_->store(false);
        stopClock();
        continue;
      }
      case XCB_CONFIGURE_NOTIFY: {
        const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(event.get());
        bool watched = false;
        {
          std::lock_guard lock(mutex_);
          // A move without a new size skips this and goes on to the origin update. The child's
          // sides are held to at least 1, as X refuses a zero side.
          if (configure->window == parent_ &&
              (configure->width != width_.load() || configure->height != height_.load())) {
            width_ = configure->width;
            height_ = configure->height;
            const uint32_t size[] = {std::max<uint32_t>(configure->width, 1), std::max<uint32_t>(configure->height, 1)};
            xcb_configure_window(c, child, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
            xcb_flush(c);
            postView();
          }
          watched = configure->window == parent_ || configure->window == child ||
                    std::find(ancestors_.begin(), ancestors_.end(), configure->window) != ancestors_.end();
        }
        if (watched) placeAccessibility();
        continue;
      }
      case XCB_CLIENT_MESSAGE: {
        const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event.get());
        if (message->window == child && message->type == stopAtom_) return;
        break;
      }
      default:
        break;
    }
    // The clock looks first; input gets just the events that the clock does not take.
    if (clock && clock->handle(event.get())) continue;
    if (input) {
      double scale;
      {
        // Read for each event because setFrame may change it, and released before the input
        // handler runs.
        std::lock_guard lock(mutex_);
        scale = scale_;
      }
      input->handle(event.get(), scale);
    }
  }
}

// Copies the shared pointers under the lock, then makes its round trip without it, so a slow
// server does not hold up other callers. The window copy keeps the connection open meanwhile. If
// the query fails, the bridge keeps its previous origin.
void LinuxPlayerView::placeAccessibility() {
  std::shared_ptr<LinuxPlayerAccessibility> bridge;
  std::shared_ptr<LinuxXcbWindow> window;
  xcb_window_t root;
  {
    std::lock_guard lock(mutex_);
    bridge = accessibility_;
    window = window_;
    root = root_;
  }
  if (!bridge || !window) return;
  xcb_connection_t* c = window->connection();
  auto origin = own(xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window->window(), root, 0, 0),
                                                    nullptr));
  if (origin) bridge->setOrigin(origin->dst_x, origin->dst_y);
}

std::unique_ptr<PlayerView> createLinuxPlayerView(PlayerViewHost host) {
  return std::make_unique<LinuxPlayerView>(std::move(host));
}

}  // namespace tavrin::player
