/*
 * Builds the JSON text of input messages and translates X values into the DOM's terms for them.
 * The translators work from constant tables, ranges and bit masks, and the builders share no state
 * with them: a caller translates first, then passes the results to a builder. Each builder writes
 * its object keys in alphabetical order and wraps the event in the same kind and version fields.
 */
#include "views/InputMessages.h"

#include <xkbcommon/xkbcommon-keysyms.h>

#include "runtime/JsonWriter.h"

namespace tavrin::player {

namespace {

// Indexed by distance from XKB_KEY_F1, so the order must follow the keysyms.
constexpr std::array<std::string_view, 24> kFunctions = {
    "F1",  "F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "F8",  "F9",  "F10", "F11", "F12",
    "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24"};

struct NamedKey {
  xkb_keysym_t keysym;
  std::string_view key;
};

// toNamedKey searches this before asking for a character, because keys such as Tab, Return and
// Escape also have control characters and would otherwise end up as "Unidentified". Left, right
// and keypad variants share one DOM name, and ISO_Left_Tab, the usual keysym of Shift+Tab, is
// still "Tab".
constexpr NamedKey kNamedKeys[] = {
    {XKB_KEY_Tab, "Tab"},           {XKB_KEY_ISO_Left_Tab, "Tab"},    {XKB_KEY_BackSpace, "Backspace"},
    {XKB_KEY_Return, "Enter"},      {XKB_KEY_KP_Enter, "Enter"},      {XKB_KEY_Escape, "Escape"},
    {XKB_KEY_Home, "Home"},         {XKB_KEY_KP_Home, "Home"},        {XKB_KEY_Left, "ArrowLeft"},
    {XKB_KEY_KP_Left, "ArrowLeft"}, {XKB_KEY_Up, "ArrowUp"},          {XKB_KEY_KP_Up, "ArrowUp"},
    {XKB_KEY_Right, "ArrowRight"},  {XKB_KEY_KP_Right, "ArrowRight"}, {XKB_KEY_Down, "ArrowDown"},
    {XKB_KEY_KP_Down, "ArrowDown"}, {XKB_KEY_Prior, "PageUp"},        {XKB_KEY_KP_Prior, "PageUp"},
    {XKB_KEY_Next, "PageDown"},     {XKB_KEY_KP_Next, "PageDown"},    {XKB_KEY_End, "End"},
    {XKB_KEY_KP_End, "End"},        {XKB_KEY_Insert, "Insert"},       {XKB_KEY_KP_Insert, "Insert"},
    {XKB_KEY_Menu, "ContextMenu"},  {XKB_KEY_Delete, "Delete"},       {XKB_KEY_KP_Delete, "Delete"},
    {XKB_KEY_Shift_L, "Shift"},     {XKB_KEY_Shift_R, "Shift"},       {XKB_KEY_Control_L, "Control"},
    {XKB_KEY_Control_R, "Control"}, {XKB_KEY_Caps_Lock, "CapsLock"},  {XKB_KEY_Meta_L, "Meta"},
    {XKB_KEY_Meta_R, "Meta"},       {XKB_KEY_Super_L, "Meta"},        {XKB_KEY_Super_R, "Meta"},
    {XKB_KEY_Alt_L, "Alt"},         {XKB_KEY_Alt_R, "Alt"},
};

// The index is a physical key position, so the name ignores the layout: 30 is "KeyA" even where
// that key types another letter. Positions not listed, such as 84, keep the empty view that
// codes{} gives them.
constexpr std::array<std::string_view, 256> makeCodes() {
  std::array<std::string_view, 256> codes{};
  const std::pair<int, std::string_view> named[] = {
      {1, "Escape"},          {2, "Digit1"},        {3, "Digit2"},        {4, "Digit3"},
      {5, "Digit4"},          {6, "Digit5"},        {7, "Digit6"},        {8, "Digit7"},
      {9, "Digit8"},          {10, "Digit9"},       {11, "Digit0"},       {12, "Minus"},
      {13, "Equal"},          {14, "Backspace"},    {15, "Tab"},          {16, "KeyQ"},
      {17, "KeyW"},           {18, "KeyE"},         {19, "KeyR"},         {20, "KeyT"},
      {21, "KeyY"},           {22, "KeyU"},         {23, "KeyI"},         {24, "KeyO"},
      {25, "KeyP"},           {26, "BracketLeft"},  {27, "BracketRight"}, {28, "Enter"},
      {29, "ControlLeft"},    {30, "KeyA"},         {31, "KeyS"},         {32, "KeyD"},
      {33, "KeyF"},           {34, "KeyG"},         {35, "KeyH"},         {36, "KeyJ"},
      {37, "KeyK"},           {38, "KeyL"},         {39, "Semicolon"},    {40, "Quote"},
      {41, "Backquote"},      {42, "ShiftLeft"},    {43, "Backslash"},    {44, "KeyZ"},
      {45, "KeyX"},           {46, "KeyC"},         {47, "KeyV"},         {48, "KeyB"},
      {49, "KeyN"},           {50, "KeyM"},         {51, "Comma"},        {52, "Period"},
      {53, "Slash"},          {54, "ShiftRight"},   {55, "NumpadMultiply"}, {56, "AltLeft"},
      {57, "Space"},          {58, "CapsLock"},     {59, "F1"},           {60, "F2"},
      {61, "F3"},             {62, "F4"},           {63, "F5"},           {64, "F6"},
      {65, "F7"},             {66, "F8"},           {67, "F9"},           {68, "F10"},
      {69, "NumLock"},        {70, "ScrollLock"},   {71, "Numpad7"},      {72, "Numpad8"},
      {73, "Numpad9"},        {74, "NumpadSubtract"}, {75, "Numpad4"},    {76, "Numpad5"},
      {77, "Numpad6"},        {78, "NumpadAdd"},    {79, "Numpad1"},      {80, "Numpad2"},
      {81, "Numpad3"},        {82, "Numpad0"},      {83, "NumpadDecimal"}, {86, "IntlBackslash"},
      {87, "F11"},            {88, "F12"},          {96, "NumpadEnter"},  {97, "ControlRight"},
      {98, "NumpadDivide"},   {99, "PrintScreen"},  {100, "AltRight"},    {102, "Home"},
      {103, "ArrowUp"},       {104, "PageUp"},      {105, "ArrowLeft"},   {106, "ArrowRight"},
      {107, "End"},           {108, "ArrowDown"},   {109, "PageDown"},    {110, "Insert"},
      {111, "Delete"},        {117, "NumpadEqual"}, {119, "Pause"},       {125, "MetaLeft"},
      {126, "MetaRight"},     {127, "ContextMenu"}, {183, "F13"},         {184, "F14"},
      {185, "F15"},           {186, "F16"},         {187, "F17"},         {188, "F18"},
      {189, "F19"},           {190, "F20"},         {191, "F21"},         {192, "F22"},
      {193, "F23"},
  };
  for (const auto& [code, name] : named) codes[code] = name;
  return codes;
}

void appendBool(std::string& out, bool value) { out += value ? "true" : "false"; }

}  // namespace

bool hasControlCharacter(std::string_view text) {
  for (const char c : text) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass the test for below
    // 0x20, making "é" count as a control character.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

const std::array<std::string_view, 256> kCodes = makeCodes();

// Several CSS names share a shape; the two-way diagonals borrow a single corner, as nwse-resize
// does with bottom_right_corner. The empty name of "none" is a real answer, distinct from a name
// missing here.
const std::array<CursorName, 36> kCursors = {{
    {"default", "left_ptr"},
    {"auto", "left_ptr"},
    {"context-menu", "left_ptr"},
    {"alias", "left_ptr"},
    {"copy", "left_ptr"},
    {"zoom-in", "left_ptr"},
    {"zoom-out", "left_ptr"},
    {"pointer", "hand2"},
    {"text", "xterm"},
    {"vertical-text", "xterm"},
    {"crosshair", "crosshair"},
    {"cell", "plus"},
    {"move", "fleur"},
    {"all-scroll", "fleur"},
    {"grab", "hand1"},
    {"grabbing", "fleur"},
    {"not-allowed", "circle"},
    {"no-drop", "circle"},
    {"wait", "watch"},
    {"progress", "watch"},
    {"help", "question_arrow"},
    {"ew-resize", "sb_h_double_arrow"},
    {"col-resize", "sb_h_double_arrow"},
    {"e-resize", "right_side"},
    {"w-resize", "left_side"},
    {"ns-resize", "sb_v_double_arrow"},
    {"row-resize", "sb_v_double_arrow"},
    {"n-resize", "top_side"},
    {"s-resize", "bottom_side"},
    {"nw-resize", "top_left_corner"},
    {"ne-resize", "top_right_corner"},
    {"sw-resize", "bottom_left_corner"},
    {"se-resize", "bottom_right_corner"},
    {"nwse-resize", "bottom_right_corner"},
    {"nesw-resize", "bottom_left_corner"},
    {"none", ""},
}};

// The values fill the struct by position, so they must stay in its field order. State 0x45 has
// bits 0, 2 and 6 set and gives shift, ctrl and meta without alt; other bits, such as Caps Lock's,
// are ignored.
KeyModifiers modifiersFromState(uint32_t state) {
  return KeyModifiers{(state & kStateMod1) != 0, (state & kStateControl) != 0, (state & kStateMod4) != 0,
                      (state & kStateShift) != 0};
}

// Appends a complete object with all four flags, false ones included; the caller has already
// written the key and colon.
void appendModifiers(std::string& out, const KeyModifiers& modifiers) {
  out += R"({"alt":)";
  appendBool(out, modifiers.alt);
  out += R"(,"ctrl":)";
  appendBool(out, modifiers.ctrl);
  out += R"(,"meta":)";
  appendBool(out, modifiers.meta);
  out += R"(,"shift":)";
  appendBool(out, modifiers.shift);
  out += '}';
}

// The pointer is fixed as mouse 1. The literals put no quotes around the phase, because
// appendJsonString has to supply them along with any escaping.
std::string pointerInputJson(std::string_view phase, int button, double x, double y, double pressure) {
  std::string out = R"({"event":{"button":)";
  appendJsonInteger(out, int64_t{button});
  out += R"(,"phase":)";
  appendJsonString(out, phase);
  out += R"(,"pointerId":1,"pointerType":"mouse","pressure":)";
  appendJsonNumber(out, pressure);
  out += R"(,"type":"pointer","x":)";
  appendJsonNumber(out, x);
  out += R"(,"y":)";
  appendJsonNumber(out, y);
  out += R"(},"kind":"input","version":1})";
  return out;
}

std::string wheelInputJson(double deltaX, double deltaY, double x, double y,
                           const std::optional<KeyModifiers>& modifiers) {
  std::string out = R"({"event":{"deltaX":)";
  appendJsonNumber(out, deltaX);
  out += R"(,"deltaY":)";
  appendJsonNumber(out, deltaY);
  // The comma belongs to the optional part, so leaving it out still yields valid JSON.
  if (modifiers) {
    out += R"(,"modifiers":)";
    appendModifiers(out, *modifiers);
  }
  out += R"(,"type":"wheel","x":)";
  appendJsonNumber(out, x);
  out += R"(,"y":)";
  appendJsonNumber(out, y);
  out += R"(},"kind":"input","version":1})";
  return out;
}

std::string keyInputJson(std::string_view phase, std::string_view code, std::string_view key,
                         const KeyModifiers& modifiers, std::optional<uint32_t> id) {
  std::string out = R"({"event":{"code":)";
  appendJsonString(out, code);
  // Tests presence, not value: an id of 0 is written.
  if (id) {
    out += R"(,"id":)";
    appendJsonInteger(out, uint64_t{*id});
  }
  out += R"(,"key":)";
  appendJsonString(out, key);
  out += R"(,"modifiers":)";
  appendModifiers(out, modifiers);
  out += R"(,"phase":)";
  appendJsonString(out, phase);
  out += R"(,"type":"key"},"kind":"input","version":1})";
  return out;
}

// cursor is written as given, with no check against the length of text.
std::string textInputJson(std::string_view phase, std::string_view text, uint32_t cursor) {
  std::string out = R"({"event":{"cursor":)";
  appendJsonInteger(out, uint64_t{cursor});
  out += R"(,"phase":)";
  appendJsonString(out, phase);
  out += R"(,"text":)";
  appendJsonString(out, text);
  out += R"(,"type":"text"},"kind":"input","version":1})";
  return out;
}

// X uses buttons 4 to 7 for scrolling, so they get -1, and the side buttons 8 and 9 follow on as 3
// and 4.
int pointerButton(uint8_t button) {
  switch (button) {
    case 1: return 0;
    case 2: return 1;
    case 3: return 2;
    case 8: return 3;
    case 9: return 4;
    default: return -1;
  }
}

// X key code 38 gives index 30, "KeyA". The guard keeps the index from going negative, and the
// largest, 255 - 8 = 247, is inside the table.
std::string_view keyCode(uint8_t xKeycode) { return xKeycode < 8 ? std::string_view() : kCodes[xKeycode - 8]; }

// Tries the table, the function keys, the dead keys and then the character; the first match wins.
// Only the keysym is looked at, so layout and Shift must already be applied: the keysym for A
// gives "A", the one for a gives "a".
std::string toNamedKey(xkb_keysym_t keysym) {
  for (const NamedKey& named : kNamedKeys)
    if (named.keysym == keysym) return std::string(named.key);
  if (keysym >= XKB_KEY_F1 && keysym <= XKB_KEY_F24) return std::string(kFunctions[keysym - XKB_KEY_F1]);
  if (keysym >= XKB_KEY_dead_grave && keysym <= XKB_KEY_dead_greek) return "Dead";
  char utf8[64];
  const int written = xkb_keysym_to_utf8(keysym, utf8, sizeof utf8);
  // The count includes the terminator; 0 means no character, -1 a buffer too small.
  if (written <= 1) return "Unidentified";
  // For "é" written is 3, two bytes and the terminator, so the view is 2 long.
  const std::string_view text(utf8, size_t(written - 1));
  // Catches keysyms outside the table whose character is a control one, such as Linefeed.
  if (hasControlCharacter(text)) return "Unidentified";
  return std::string(text);
}

// Exact, case-sensitive match. An empty result means the "none" cursor, so callers must not take
// it for a failed lookup.
std::string_view toCursorName(std::string_view css) {
  for (const CursorName& cursor : kCursors)
    if (cursor.css == css) return cursor.x;
  return "left_ptr";
}

}  // namespace tavrin::player
