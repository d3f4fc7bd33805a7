/*
 * Turns key presses into text messages. Each press goes to the locale's compose state first, and
 * falls through to the key's own character when no sequence is under way. If the table or its
 * state cannot be made, compose is dropped as a whole and key() works from the keyboard state
 * alone.
 */
#include "views/LinuxTextInput.h"

#include <algorithm>
#include <cstdlib>

#include "views/InputMessages.h"

namespace tavrin::player {

namespace {

constexpr size_t kTextBuffer = 64;

}  // namespace

std::string composeLocale() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return "C";
}

LinuxTextInput::LinuxTextInput(xkb_context* context) : compose_(open(context)) {}

std::unique_ptr<LinuxTextInput::Compose> LinuxTextInput::open(xkb_context* context) {
  if (!context) return nullptr;
  auto compose = std::make_unique<Compose>();
  compose->table.reset(
      xkb_compose_table_new_from_locale(context, composeLocale().c_str(), XKB_COMPOSE_COMPILE_NO_FLAGS));
  if (!compose->table) return nullptr;
  compose->state.reset(xkb_compose_state_new(compose->table.get(), XKB_COMPOSE_STATE_NO_FLAGS));
  if (!compose->state) return nullptr;
  return compose;
}

KeyText LinuxTextInput::key(const xcb_key_press_event_t& event, bool down, xkb_state* state) {
  KeyText answer;
  if (!down || !state) return answer;
  const xkb_keysym_t keysym = xkb_state_key_get_one_sym(state, event.detail);
  char text[kTextBuffer];
  // Modifier keysyms are ignored by the feed, so pressing Shift in the middle of a sequence does
  // not break it.
  if (compose_ && xkb_compose_state_feed(compose_->state.get(), keysym) == XKB_COMPOSE_FEED_ACCEPTED) {
    switch (xkb_compose_state_get_status(compose_->state.get())) {
      case XKB_COMPOSE_COMPOSING:
        answer.key = "Dead";
        return answer;
      // A dead acute followed by e commits "é", two bytes of UTF-8. The reset lets the next key
      // start afresh.
      case XKB_COMPOSE_COMPOSED: {
        const int length = xkb_compose_state_get_utf8(compose_->state.get(), text, sizeof text);
        xkb_compose_state_reset(compose_->state.get());
        // The length leaves out the terminator; one that does not fit is cut at the buffer.
        const size_t kept = length < 0 ? 0 : std::min(size_t(length), sizeof text - 1);
        answer.messages.push_back(textInputJson("commit", std::string_view(text, kept), 0));
        return answer;
      }
      // The key that breaks a sequence is swallowed: it gives no text of its own.
      case XKB_COMPOSE_CANCELLED:
        xkb_compose_state_reset(compose_->state.get());
        return answer;
      case XKB_COMPOSE_NOTHING:
        break;
    }
  }
  const int length = xkb_state_key_get_utf8(state, event.detail, text, sizeof text);
  const size_t kept = length < 0 ? 0 : std::min(size_t(length), sizeof text - 1);
  const std::string_view keyText(text, kept);
  // Control and Mod1 combinations are shortcuts, and keys such as Return yield a control
  // character; neither is committed as text.
  if (!keyText.empty() && !(event.state & (kStateControl | kStateMod1)) && !hasControlCharacter(keyText))
    answer.messages.push_back(textInputJson("commit", keyText, 0));
  return answer;
}

}  // namespace tavrin::player
