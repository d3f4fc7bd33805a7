#pragma once
// The messages the program sends its view ("cursor", "keyResult", "focus", "textInput"), read straight from
// its output lines without parsing them as JSON, and the performance window's "windowClosed" event.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "views/PlayerView.h"

namespace tavrin::player {

std::optional<std::string> readCursorEvent(std::string_view line);
std::optional<std::pair<uint32_t, bool>> readKeyResultEvent(std::string_view line);
std::optional<bool> readFocusEvent(std::string_view line);
std::optional<TextInputState> readTextInputEvent(std::string_view line);

// The raw value text after a depth-1 key: every byte up to the first comma or closing brace.
std::optional<std::string_view> readField(std::string_view line, std::string_view key);
// A field whose whole value text is a finite number.
std::optional<double> readNumberField(std::string_view line, std::string_view key);

std::string windowClosedJson();

}  // namespace tavrin::player
