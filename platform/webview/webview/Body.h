// The argument part of a command call: a JSON value, or a raw byte body.
#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "webview/Assets.h"
#include "webview/Json.h"

namespace tavrin::webview {

using InvokeBody = std::variant<Json, Bytes>;

// A raw body unchanged; a JSON array whose every element is a whole number from 0 to 255 as those
// bytes in order (an empty array gives no bytes); nothing for any other value.
std::optional<Bytes> bodyBytes(const InvokeBody& body);

// The same array as JSON text ("[47, 97, 0]"), read straight into bytes: such a body is one value a byte,
// far past what a body may hold as JSON values, and the raw-body commands take it to the body's own cap.
// Nothing for any other text (fractions, signs, exponents, leading zeros, anything but numbers 0 to 255).
std::optional<Bytes> byteArrayText(std::string_view text);

}  // namespace tavrin::webview
