// The input messages byte for byte, and the tables that name buttons, keys, codes and cursors.
#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <cstdlib>
#include <string>

#include "views/InputMessages.h"
#include "views/LinuxTextInput.h"

namespace tavrin::player {
namespace {

// Whole strings are compared, so member order and number formatting are part of what is checked:
// 20.5 keeps its fraction and 50 has none. An empty optional leaves its member out instead of
// writing null, as the wheel case without modifiers and the key case without an id show.
TEST(InputMessages, WritersHaveSortedKeysAndOptionalMembers) {
  // The fields are alt, ctrl, meta, shift in that order, so this sets alt and shift, as the wheel
  // message below shows.
  const KeyModifiers shiftAlt{true, false, false, true};
  EXPECT_EQ(pointerInputJson("down", -1, 50, 20.5, 0.5),
            R"({"event":{"button":-1,"phase":"down","pointerId":1,"pointerType":"mouse","pressure":0.5,)"
            R"("type":"pointer","x":50,"y":20.5},"kind":"input","version":1})");
  EXPECT_EQ(wheelInputJson(0, 53, 50, 20, shiftAlt),
            R"({"event":{"deltaX":0,"deltaY":53,"modifiers":{"alt":true,"ctrl":false,"meta":false,"shift":true},)"
            R"("type":"wheel","x":50,"y":20},"kind":"input","version":1})");
  EXPECT_EQ(wheelInputJson(-53, 0, 1, 2, std::nullopt),
            R"({"event":{"deltaX":-53,"deltaY":0,"type":"wheel","x":1,"y":2},"kind":"input","version":1})");
  // 4294967295 is the largest uint32_t, so an id that went through a signed type would come out
  // negative. The quote checks that the key is escaped.
  EXPECT_EQ(keyInputJson("up", "KeyA", "\"", {}, 4294967295u),
            R"({"event":{"code":"KeyA","id":4294967295,"key":"\"","modifiers":{"alt":false,"ctrl":false,)"
            R"("meta":false,"shift":false},"phase":"up","type":"key"},"kind":"input","version":1})");
  EXPECT_EQ(keyInputJson("down", "", "Unidentified", {false, true, true, false}, std::nullopt),
            R"({"event":{"code":"","key":"Unidentified","modifiers":{"alt":false,"ctrl":true,"meta":true,)"
            R"("shift":false},"phase":"down","type":"key"},"kind":"input","version":1})");
  // This expectation is an ordinary literal because a raw string would not turn \xC3\xA9 into the
  // two UTF-8 bytes of é, which must pass through unescaped.
  EXPECT_EQ(textInputJson("commit", "\xC3\xA9", 0),
            "{\"event\":{\"cursor\":0,\"phase\":\"commit\",\"text\":\"\xC3\xA9\",\"type\":\"text\"},"
            "\"kind\":\"input\",\"version\":1}");
}

TEST(InputMessages, ModifierFlagsComeFromTheirStateBits) {
  // Bits 0, 2, 3 and 6 stand for shift, ctrl, alt and meta; Lock in bit 1 sets no flag. 0x4D is 64
  // + 8 + 4 + 1, so it sets the four flags together.
  const struct {
    uint32_t state;
    bool alt, ctrl, meta, shift;
  } cases[] = {{0, false, false, false, false},     {1u << 0, false, false, false, true},
               {1u << 1, false, false, false, false} /* Lock */, {1u << 2, false, true, false, false},
               {1u << 3, true, false, false, false}, {1u << 6, false, false, true, false},
               {0x4D, true, true, true, true}};
  for (const auto& c : cases) {
    const KeyModifiers m = modifiersFromState(c.state);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((std::tuple{m.alt, m.ctrl, m.meta, m.shift}), (std::tuple{c.alt, c.ctrl, c.meta, c.shift}))
        << c.state;
  }
}

TEST(InputMessages, ButtonsAndKeyCodes) {
  // X buttons 1 to 3 become 0 to 2, and 8 and 9 become 3 and 4. Numbers without a mapping, the
  // wheel's 4 among them, give -1.
  const std::pair<uint8_t, int> buttons[] = {{1, 0}, {2, 1}, {3, 2}, {8, 3}, {9, 4}, {10, -1}, {0, -1}, {4, -1}};
  for (const auto& [x, dom] : buttons) EXPECT_EQ(pointerButton(x), dom) << int(x);
  // An X keycode is the evdev code plus 8, so 38 looks up evdev 30, KeyA. Keycodes 0 and 7 lie
  // below that offset and must give an empty name, not wrap round to a large index.
  const std::pair<uint8_t, std::string_view> codes[] = {
      {38, "KeyA"}, {9, "Escape"}, {8, ""}, {7, ""}, {0, ""}, {94, "IntlBackslash"}, {201, "F23"}, {202, ""},
      {255, ""},    {65, "Space"}, {133, "MetaLeft"}, {125, "NumpadEqual"}, {93, ""}};
  for (const auto& [x, code] : codes) EXPECT_EQ(keyCode(x), code) << int(x);
  size_t named = 0;
  for (const auto code : kCodes) named += !code.empty();
  EXPECT_EQ(named, 117u) << "every named evdev code, and only those";
}

TEST(InputMessages, KeyNames) {
  // Left, right and keypad variants share one name, and printable keysyms give their UTF-8 text.
  // Control characters count as Unidentified, also in the form 0x1000000 plus the code point, as
  // with 0x100007F.
  const std::pair<xkb_keysym_t, const char*> cases[] = {
      {XKB_KEY_ISO_Left_Tab, "Tab"}, {XKB_KEY_KP_Enter, "Enter"},       {XKB_KEY_KP_Next, "PageDown"},
      {XKB_KEY_Super_R, "Meta"},     {XKB_KEY_Caps_Lock, "CapsLock"},   {XKB_KEY_F1, "F1"},
      {XKB_KEY_F24, "F24"},          {XKB_KEY_dead_grave, "Dead"},      {XKB_KEY_dead_greek, "Dead"},
      {XKB_KEY_a, "a"},              {XKB_KEY_eacute, "\xC3\xA9"},      {XKB_KEY_space, " "},
      {XKB_KEY_Num_Lock, "Unidentified"}, {XKB_KEY_NoSymbol, "Unidentified"},
      {XKB_KEY_Linefeed, "Unidentified"} /* U+000A */, {0x100007F, "Unidentified"} /* U+007F */,
      {XKB_KEY_KP_Multiply, "*"},
  };
  for (const auto& [keysym, key] : cases) EXPECT_EQ(toNamedKey(keysym), key) << std::hex << keysym;
}

TEST(InputMessages, CursorNames) {
  // Names are matched with their case, so "Pointer" falls back to left_ptr like an unknown one.
  // "none" gives an empty name, which is distinct from that fallback.
  const std::pair<const char*, const char*> cases[] = {
      {"wait", "watch"}, {"pointer", "hand2"}, {"nesw-resize", "bottom_left_corner"}, {"none", ""},
      {"", "left_ptr"},  {"bogus", "left_ptr"}, {"Pointer", "left_ptr"}, {"default", "left_ptr"}};
  for (const auto& [css, x] : cases) EXPECT_EQ(toCursorName(css), x) << css;
}

TEST(InputMessages, ComposeLocaleIsTheFirstSetAndNonEmptyVariable) {
  const struct {
    const char *all, *ctype, *lang, *expected;
  } cases[] = {
      {"de_DE.UTF-8", "fr_FR.UTF-8", "en_GB.UTF-8", "de_DE.UTF-8"},
      {"", "fr_FR.UTF-8", "en_GB.UTF-8", "fr_FR.UTF-8"},
      {nullptr, "", "en_GB.UTF-8", "en_GB.UTF-8"},
      {"", "", "", "C"},
      {nullptr, nullptr, nullptr, "C"},
  };
  // A null pointer unsets the variable while "" sets it to an empty value; the table needs both,
  // since both must be passed over.
  const auto set = [](const char* name, const char* value) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  };
  for (const auto& c : cases) {
    set("LC_ALL", c.all);
    set("LC_CTYPE", c.ctype);
    set("LANG", c.lang);
    EXPECT_EQ(composeLocale(), c.expected) << (c.all ? c.all : "(unset)") << " " << (c.ctype ? c.ctype : "(unset)");
  }
  unsetenv("LC_ALL");
  unsetenv("LC_CTYPE");
  unsetenv("LANG");
}

TEST(InputMessages, NoContextMeansNoComposeAndNoTextWithoutAState) {
  // A null context must leave the object usable: the mode reads "none", and a press without a
  // keyboard state gives neither a key name nor messages.
  LinuxTextInput text(nullptr);
  EXPECT_STREQ(text.mode(), "none");
  xcb_key_press_event_t press{};
  press.detail = 38;
  const KeyText answer = text.key(press, true, nullptr);
  EXPECT_TRUE(answer.key.empty());
  EXPECT_TRUE(answer.messages.empty());
}

}  // namespace
}  // namespace tavrin::player
