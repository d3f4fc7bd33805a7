#pragma once
// Turns a binding's message "ClassName: sentence" into a JavaScript error of that class, for the caller to throw.

#include <jsi/jsi.h>

#include <string_view>

namespace tavrin::player {

namespace jsi = facebook::jsi;

// Only "Error", "TypeError", "RangeError" and "SyntaxError" before the first ": " choose the class, and the
// message is what follows; any other text makes an Error whose message is the whole text.
jsi::JSError typedError(jsi::Runtime& runtime, std::string_view text);

}  // namespace tavrin::player
