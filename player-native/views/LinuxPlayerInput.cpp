/*
 * Translates X events into JSON messages and carries the program's answers back to X. handle runs
 * on the event thread and posts pointer, wheel and key messages; each key also gets an id and a
 * stored copy of its event, which keyResult later looks up to drop or forward to the parent. Focus
 * is settled between both threads through three atomics: the wish, the time of the last press and
 * whether the window has the focus. Pending keys, cursors and the text mode each have a mutex of
 * their own.
 */
#include "views/LinuxPlayerInput.h"

// xcb's XKB header names a member "explicit".
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon-x11.h>

#include <chrono>
#include <cstdlib>

#include "views/InputMessages.h"

namespace tavrin::player {

namespace {

// Buttons 1 to 3 held.
constexpr uint16_t kButtonsHeld = 0x700;
constexpr double kWheelStep = 53;
// Core X pointer events carry no pressure, so a held button reports this fixed value.
constexpr double kPressedPressure = 0.5;

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The modifier a key sets while held, or 0; Caps_Lock and Shift_Lock lock instead.
uint8_t modifierBitOf(xkb_keysym_t keysym) {
  switch (keysym) {
    case XKB_KEY_Shift_L:
    case XKB_KEY_Shift_R: return kStateShift;
    case XKB_KEY_Control_L:
    case XKB_KEY_Control_R: return kStateControl;
    case XKB_KEY_Meta_L:
    case XKB_KEY_Meta_R:
    case XKB_KEY_Super_L:
    case XKB_KEY_Super_R: return kStateMod4;
    case XKB_KEY_Alt_L:
    case XKB_KEY_Alt_R: return kStateMod1;
    default: return 0;
  }
}

}  // namespace

LinuxPlayerInput::LinuxPlayerInput(xcb_connection_t* connection, const xcb_screen_t& screen, xcb_window_t child,
                                   std::function<void(std::string)> post, xcb_window_t parent)
    : connection_(connection), child_(child), parent_(parent), post_(std::move(post)) {
  // Without a context named cursors cannot be loaded and setCursor returns false for them; the
  // invisible cursor still works.
  if (xcb_cursor_context_new(connection_, const_cast<xcb_screen_t*>(&screen), &cursorContext_) < 0)
    cursorContext_ = nullptr;
  setUpKeyboard();
}

// Each failure returns early and leaves state_ null. Keys are still posted then, named
// "Unidentified" unless the text input supplies a name.
void LinuxPlayerInput::setUpKeyboard() {
  if (!xkb_x11_setup_xkb_extension(connection_, 1, 0, XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr,
                                   nullptr, nullptr))
    return;
  // Held keys then repeat as presses only, without a release between them.
  constexpr uint32_t kDetectable = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
  std::free(xcb_xkb_per_client_flags_reply(
      connection_,
      xcb_xkb_per_client_flags(connection_, XCB_XKB_ID_USE_CORE_KBD, kDetectable, kDetectable, 0, 0, 0),
      nullptr));
  const int32_t device = xkb_x11_get_core_keyboard_device_id(connection_);
  if (device < 0) return;
  xkbContext_.reset(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
  if (!xkbContext_) return;
  keymap_.reset(xkb_x11_keymap_new_from_device(xkbContext_.get(), connection_, device, XKB_KEYMAP_COMPILE_NO_FLAGS));
  if (!keymap_) return;
  state_.reset(xkb_x11_state_new_from_device(keymap_.get(), connection_, device));
}

// The connection outlives this object, so the server would otherwise keep the cursors. A cached 0
// marks a name that failed to load and has nothing to free.
LinuxPlayerInput::~LinuxPlayerInput() {
  {
    std::lock_guard lock(cursorMutex_);
    for (const auto& [name, cursor] : cursors_)
      if (cursor) xcb_free_cursor(connection_, cursor);
    if (invisible_) xcb_free_cursor(connection_, invisible_);
    xcb_flush(connection_);
  }
  if (cursorContext_) xcb_cursor_context_free(cursorContext_);
}

bool LinuxPlayerInput::handle(const xcb_generic_event_t* event, double scale) {
  // The top bit marks events sent by another client; masking it lets those take the same path.
  switch (event->response_type & 0x7F) {
    case XCB_KEY_PRESS: {
      const auto& key = *reinterpret_cast<const xcb_key_press_event_t*>(event);
      pressed_.set(key.detail);
      postKey(key, true, true);
      return true;
    }
    case XCB_KEY_RELEASE: {
      const auto& key = *reinterpret_cast<const xcb_key_release_event_t*>(event);
      pressed_.reset(key.detail);
      postKey(key, false, true);
      return true;
    }
    case XCB_BUTTON_PRESS:
    case XCB_BUTTON_RELEASE: {
      const auto& button = *reinterpret_cast<const xcb_button_press_event_t*>(event);
      const bool press = (event->response_type & 0x7F) == XCB_BUTTON_PRESS;
      // X reports device pixels: 300 at scale 1.5 becomes 200. The caller must pass a scale other
      // than zero.
      const double x = button.event_x / scale;
      const double y = button.event_y / scale;
      // X delivers wheel notches as buttons: 4 is up (-53 vertical), 5 down (+53), 6 left (-53
      // horizontal) and 7 right (+53). Each notch is a press and a release, so the release is
      // swallowed or the step would count twice.
      if (button.detail >= 4 && button.detail <= 7) {
        if (!press) return true;
        const double step = (button.detail % 2 == 0) ? -kWheelStep : kWheelStep;
        const bool vertical = button.detail <= 5;
        post_(wheelInputJson(vertical ? 0 : step, vertical ? step : 0, x, y, modifiersFromState(button.state)));
        return true;
      }
      if (!press) {
        post_(pointerInputJson("up", pointerButton(button.detail), x, y, 0));
        return true;
      }
      // Written before focusWanted_ is read, while setKeyFocus writes the wish before it reads the
      // press. Whichever thread comes second sees the other's value, so a click and a request that
      // cross are not both missed.
      lastPress_ = steadyMs();
      if (focusWanted_) takeFocus();
      post_(pointerInputJson("down", pointerButton(button.detail), x, y, kPressedPressure));
      return true;
    }
    case XCB_MOTION_NOTIFY: {
      const auto& motion = *reinterpret_cast<const xcb_motion_notify_event_t*>(event);
      post_(pointerInputJson("move", -1, motion.event_x / scale, motion.event_y / scale,
                             (motion.state & kButtonsHeld) ? kPressedPressure : 0));
      return true;
    }
    case XCB_ENTER_NOTIFY:
    case XCB_LEAVE_NOTIFY: {
      // Enter and leave events share one layout. They are posted as moves, so the program learns
      // the last position at the edge.
      const auto& crossing = *reinterpret_cast<const xcb_enter_notify_event_t*>(event);
      post_(pointerInputJson("move", -1, crossing.event_x / scale, crossing.event_y / scale,
                             (crossing.state & kButtonsHeld) ? kPressedPressure : 0));
      return true;
    }
    case XCB_FOCUS_IN:
      focused_ = true;
      return true;
    case XCB_FOCUS_OUT:
      loseFocus(*reinterpret_cast<const xcb_focus_out_event_t*>(event));
      return true;
    default:
      return false;
  }
}

void LinuxPlayerInput::postKey(const xcb_key_press_event_t& event, bool down, bool withText) {
  // The low byte holds the eight modifiers; above it come the button bits, then the keyboard group
  // in bits 13 and 14.
  uint8_t modifierByte = event.state & 0xFF;
  std::string key = "Unidentified";
  if (state_) {
    // The event's own state replaces whatever xkb held: a state of 0x2001 gives modifier mask 0x01
    // and group 1. The modifiers go in as depressed, the group as the locked layout.
    xkb_state_update_mask(state_.get(), event.state & 0xFF, 0, 0, 0, 0, (event.state >> 13) & 3);
    const xkb_keysym_t keysym = xkb_state_key_get_one_sym(state_.get(), event.detail);
    // X reports the state from before the event, so pressing Shift arrives without the Shift bit
    // and releasing it arrives with it. The bit is corrected here so that the message shows the
    // state after the key.
    if (const uint8_t bit = modifierBitOf(keysym)) modifierByte = down ? (modifierByte | bit) : (modifierByte & ~bit);
    key = toNamedKey(keysym);
  }
  KeyText text;
  if (text_ && withText) text = text_->key(event, down, state_.get());
  // The text input may put its own key name in place of the one from the keymap.
  if (!text.key.empty()) key = std::move(text.key);

  const uint32_t id = nextKeyId_++;
  {
    // Stored before the message is posted, because the answer may arrive on another thread at
    // once. When a 65th key comes, the oldest entry goes; a late answer to it finds nothing, and
    // that key is not forwarded.
    std::lock_guard lock(pendingMutex_);
    if (pending_.size() >= kMaxPendingKeys) pending_.pop_front();
    pending_.push_back(PendingKey{id, event});
  }
  post_(keyInputJson(down ? "down" : "up", keyCode(event.detail), key, modifiersFromState(modifierByte), id));
  // Text messages follow the key message that caused them.
  for (std::string& message : text.messages) post_(std::move(message));
}

void LinuxPlayerInput::loseFocus(const xcb_focus_out_event_t& event) {
  focused_ = false;
  // Forgets the click, so a later focus request cannot use it to pull the focus back.
  lastPress_ = 0;
  // Keys held while the focus leaves never see their release here; the program gets one for each.
  for (size_t code = 0; code < pressed_.size(); ++code) {
    if (!pressed_.test(code)) continue;
    xcb_key_release_event_t release{};
    release.response_type = XCB_KEY_RELEASE;
    release.detail = static_cast<xcb_keycode_t>(code);
    release.event = event.event;
    release.same_screen = 1;
    // Skips the text input, as no real key event stands behind this. The release still gets an id
    // and, if untaken, goes to the parent.
    postKey(release, false, false);
  }
  pressed_.reset();
}

void LinuxPlayerInput::keyResult(uint32_t id, bool taken) {
  xcb_key_press_event_t event;
  {
    std::lock_guard lock(pendingMutex_);
    auto it = pending_.begin();
    while (it != pending_.end() && it->id != id) ++it;
    if (it == pending_.end()) return;
    // Copied out so that the lock is released before the X calls.
    event = it->event;
    pending_.erase(it);
  }
  if (taken || !parent_) return;
  // The event is readdressed to the parent, but keeps its key code, state and press or release
  // type.
  event.event = parent_;
  event.child = 0;
  const bool press = (event.response_type & 0x7F) == XCB_KEY_PRESS;
  xcb_send_event(connection_, 0, parent_, press ? XCB_EVENT_MASK_KEY_PRESS : XCB_EVENT_MASK_KEY_RELEASE,
                 reinterpret_cast<const char*>(&event));
  xcb_flush(connection_);
}

void LinuxPlayerInput::setKeyFocus(bool focus) {
  // Kept even when the focus is not taken now. With a click at 5000 ms, a request at 5800 takes
  // the focus, while one at 6200 leaves it to the next click.
  focusWanted_ = focus;
  if (focus) {
    const int64_t press = lastPress_;
    if (!focused_ && press != 0 && steadyMs() - press <= kFocusAfterPressMs) takeFocus();
    return;
  }
  // Gives back the focus just when this window has it, so another window's focus is not disturbed.
  if (focused_ && parent_) {
    xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_PARENT, parent_, XCB_CURRENT_TIME);
    xcb_flush(connection_);
  }
}

void LinuxPlayerInput::takeFocus() {
  // If the window stops being viewable, the server moves the focus to its parent. focused_ changes
  // later, when the focus event arrives.
  xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_PARENT, child_, XCB_CURRENT_TIME);
  xcb_flush(connection_);
}

bool LinuxPlayerInput::setCursor(std::string_view name) {
  std::lock_guard lock(cursorMutex_);
  const std::string_view xName = toCursorName(name);
  xcb_cursor_t cursor = 0;
  // An empty X name stands for a hidden pointer.
  if (xName.empty()) {
    cursor = invisibleCursor();
  } else if (const auto it = cursors_.find(xName); it != cursors_.end()) {
    cursor = it->second;
  } else {
    // The view need not end in NUL, which the C call requires.
    const std::string owned(xName);
    cursor = cursorContext_ ? xcb_cursor_load_cursor(cursorContext_, owned.c_str()) : 0;
    // Failures are stored too, as 0, so a missing cursor is not looked up again on every request.
    cursors_.emplace(owned, cursor);
  }
  if (!cursor) return false;
  xcb_change_window_attributes(connection_, child_, XCB_CW_CURSOR, &cursor);
  xcb_flush(connection_);
  return true;
}

xcb_cursor_t LinuxPlayerInput::invisibleCursor() {
  if (invisible_) return invisible_;
  // A 1 x 1 bitmap cleared to 0 serves as source and mask: nothing is drawn.
  const xcb_pixmap_t pixmap = xcb_generate_id(connection_);
  // Depth 1, as X requires for a cursor's source and mask. A new pixmap has undefined contents, so
  // the fill below is needed before use.
  xcb_create_pixmap(connection_, 1, pixmap, child_, 1, 1);
  const xcb_gcontext_t gc = xcb_generate_id(connection_);
  const uint32_t foreground = 0;
  xcb_create_gc(connection_, gc, pixmap, XCB_GC_FOREGROUND, &foreground);
  const xcb_rectangle_t all{0, 0, 1, 1};
  xcb_poly_fill_rectangle(connection_, pixmap, gc, 1, &all);
  xcb_free_gc(connection_, gc);
  invisible_ = xcb_generate_id(connection_);
  xcb_create_cursor(connection_, invisible_, pixmap, pixmap, 0, 0, 0, 0, 0, 0, 0, 0);
  // The cursor does not depend on the pixmap once created, so this can be freed now.
  xcb_free_pixmap(connection_, pixmap);
  return invisible_;
}

void LinuxPlayerInput::startText() {
  text_ = std::make_unique<LinuxTextInput>(xkbContext_.get());
  std::lock_guard lock(textModeMutex_);
  // A copy under its own mutex lets other threads read the mode without touching text_, which
  // belongs to the event thread.
  textMode_ = text_->mode();
}

// Keys handled after this are still posted, without text; textMode_ keeps its last value.
void LinuxPlayerInput::stopText() { text_.reset(); }

std::string LinuxPlayerInput::textMode() const {
  std::lock_guard lock(textModeMutex_);
  return textMode_;
}

}  // namespace tavrin::player
