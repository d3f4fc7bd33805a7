#pragma once
// Turns an X11 view's input events into "input" messages for the program, sends the keys the program does not
// take on to the host's parent window, and applies the cursor and keyboard focus the program asks for.

#include <xcb/xcb.h>
#include <xcb/xcb_cursor.h>
#include <xkbcommon/xkbcommon.h>

#include <atomic>
#include <bitset>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "views/LinuxTextInput.h"

namespace tavrin::player {

class LinuxPlayerInput {
 public:
  // Keys the program has not answered yet; past this the oldest is dropped.
  static constexpr size_t kMaxPendingKeys = 64;
  // A focus request this long after the last click in the view waits for the next click.
  static constexpr int64_t kFocusAfterPressMs = 1000;

  // The connection and windows are the view's and outlive the input. `parent` is 0 when there is none.
  LinuxPlayerInput(xcb_connection_t* connection, const xcb_screen_t& screen, xcb_window_t child,
                   std::function<void(std::string)> post, xcb_window_t parent);
  ~LinuxPlayerInput();
  LinuxPlayerInput(const LinuxPlayerInput&) = delete;
  LinuxPlayerInput& operator=(const LinuxPlayerInput&) = delete;

  // Event thread: one event with the view's current scale; true for the event types it knows.
  bool handle(const xcb_generic_event_t* event, double scale);

  // JS thread (through the view): whether an X cursor was applied.
  bool setCursor(std::string_view name);
  // JS thread: the program's answer for key `id`; an untaken key goes on to the parent window.
  void keyResult(uint32_t id, bool taken);
  // JS thread: the program wants (or gives up) the keyboard.
  void setKeyFocus(bool focus);
  // Gives the X input focus to the view window.
  void takeFocus();

  // Event thread, at its start and end.
  void startText();
  void stopText();
  // Any thread.
  std::string textMode() const;

 private:
  struct PendingKey {
    uint32_t id;
    xcb_key_press_event_t event;
  };
  struct XkbDeleter {
    void operator()(xkb_context* context) const { xkb_context_unref(context); }
    void operator()(xkb_keymap* keymap) const { xkb_keymap_unref(keymap); }
    void operator()(xkb_state* state) const { xkb_state_unref(state); }
  };

  void setUpKeyboard();
  // Event thread.
  void postKey(const xcb_key_press_event_t& event, bool down, bool withText);
  void loseFocus(const xcb_focus_out_event_t& event);
  // Cursor mutex held.
  xcb_cursor_t invisibleCursor();

  xcb_connection_t* connection_;
  xcb_window_t child_;
  xcb_window_t parent_;
  std::function<void(std::string)> post_;

  std::mutex cursorMutex_;
  xcb_cursor_context_t* cursorContext_ = nullptr;
  std::map<std::string, xcb_cursor_t, std::less<>> cursors_;
  xcb_cursor_t invisible_ = 0;

  std::unique_ptr<xkb_context, XkbDeleter> xkbContext_;
  std::unique_ptr<xkb_keymap, XkbDeleter> keymap_;
  std::unique_ptr<xkb_state, XkbDeleter> state_;

  // Event thread only.
  std::bitset<256> pressed_;
  std::unique_ptr<LinuxTextInput> text_;
  uint32_t nextKeyId_ = 1;

  std::mutex pendingMutex_;
  std::deque<PendingKey> pending_;

  std::atomic<bool> focusWanted_{false};
  // Steady-clock milliseconds of the last button press in the view, 0 for none.
  std::atomic<int64_t> lastPress_{0};
  std::atomic<bool> focused_{false};

  mutable std::mutex textModeMutex_;
  std::string textMode_ = "none";
};

}  // namespace tavrin::player
