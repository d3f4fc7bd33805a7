#pragma once
// The text that key presses make for the program: the key's character in the current keyboard state, and
// what dead keys and the Compose key compose through the compose table of the user's locale.

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>
#include <string>
#include <vector>

namespace tavrin::player {

// The answer for one key.
struct KeyText {
  // When not empty, replaces the key name of the key message.
  std::string key;
  // Complete "input" text messages, posted after the key message in order.
  std::vector<std::string> messages;
};

// The first of LC_ALL, LC_CTYPE and LANG that is set and not empty, else "C".
std::string composeLocale();

// Lives on the view's event thread, for one run of it.
class LinuxTextInput {
 public:
  // The context may be null: no compose then.
  explicit LinuxTextInput(xkb_context* context);

  // "compose" when the locale's compose table could be opened, else "none".
  const char* mode() const { return compose_ ? "compose" : "none"; }

  // The state must already hold the event's modifiers; releases and a null state give nothing.
  KeyText key(const xcb_key_press_event_t& event, bool down, xkb_state* state);

 private:
  struct ComposeDeleter {
    void operator()(xkb_compose_table* table) const { xkb_compose_table_unref(table); }
    void operator()(xkb_compose_state* state) const { xkb_compose_state_unref(state); }
  };
  struct Compose {
    std::unique_ptr<xkb_compose_table, ComposeDeleter> table;
    std::unique_ptr<xkb_compose_state, ComposeDeleter> state;
  };
  static std::unique_ptr<Compose> open(xkb_context* context);

  std::unique_ptr<Compose> compose_;
};

}  // namespace tavrin::player
