// The argument part of a command call: a JSON value, or a raw byte body.
#pragma once

#include <optional>
#include <variant>

#include "webview/Assets.h"
#include "webview/Json.h"

namespace tavrin::webview {

using InvokeBody = std::variant<Json, Bytes>;

// A raw body unchanged; a JSON array whose every element is a whole number from 0 to 255 as those
// bytes in order (an empty array gives no bytes); nothing for any other value.
std::optional<Bytes> bodyBytes(const InvokeBody& body);

}  // namespace tavrin::webview
