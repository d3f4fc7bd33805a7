#pragma once
// The "input" messages a view posts to the program (pointer, wheel, key, text), and the tables that name X
// buttons, keys and cursors the way the DOM does.

#include <xkbcommon/xkbcommon.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::player {

// Modifier bits of an X state word.
inline constexpr uint32_t kStateShift = 1u << 0;
inline constexpr uint32_t kStateControl = 1u << 2;
inline constexpr uint32_t kStateMod1 = 1u << 3;
inline constexpr uint32_t kStateMod4 = 1u << 6;

struct KeyModifiers {
  bool alt = false;
  bool ctrl = false;
  bool meta = false;
  bool shift = false;
};

// alt = Mod1, ctrl = Control, meta = Mod4, shift = Shift of an X state word.
KeyModifiers modifiersFromState(uint32_t state);

void appendModifiers(std::string& out, const KeyModifiers& modifiers);
std::string pointerInputJson(std::string_view phase, int button, double x, double y, double pressure);
// Without modifiers the key is left out.
std::string wheelInputJson(double deltaX, double deltaY, double x, double y,
                           const std::optional<KeyModifiers>& modifiers);
// Without an id the key is left out.
std::string keyInputJson(std::string_view phase, std::string_view code, std::string_view key,
                         const KeyModifiers& modifiers, std::optional<uint32_t> id);
std::string textInputJson(std::string_view phase, std::string_view text, uint32_t cursor);

// The DOM button of an X button: 1 → 0, 2 → 1, 3 → 2, 8 → 3, 9 → 4, anything else -1.
int pointerButton(uint8_t button);

// The DOM "code" of each Linux evdev key code (the X key code minus 8); empty where a key has no name.
extern const std::array<std::string_view, 256> kCodes;
// The code of an X key code ("" below 8).
std::string_view keyCode(uint8_t xKeycode);

// True when a code point of the UTF-8 text is below U+0020 or is U+007F. Those are single bytes in UTF-8 and
// never part of a longer sequence, so a byte scan is exact.
bool hasControlCharacter(std::string_view text);

// The DOM "key" of a keysym: a name for the keys that have one, else its character, else "Unidentified".
std::string toNamedKey(xkb_keysym_t keysym);

struct CursorName {
  std::string_view css;
  std::string_view x;  // empty: the invisible cursor
};
extern const std::array<CursorName, 36> kCursors;
// The X cursor-theme name for a CSS cursor name; "left_ptr" for names outside the table.
std::string_view toCursorName(std::string_view css);

}  // namespace tavrin::player
