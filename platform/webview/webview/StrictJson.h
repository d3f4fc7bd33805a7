// JSON texts whose objects may not repeat a key. nlohmann keeps the last of repeated keys without a
// word; readers that must refuse such texts read them here instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webview/Json.h"

namespace tavrin::webview {

// Nothing when the text is not one JSON value (white space around it allowed) or an object in it
// repeats a key.
std::optional<Json> parseRefusingRepeatedKeys(std::string_view text);

struct RememberedJson {
  Json value;  // the last of repeated keys stands, as with nlohmann
  // JSON pointers ("/frame/x") of every key that an object repeated, in the order they were met.
  std::vector<std::string> repeatedKeys;
};

// Nothing when the text is not one JSON value.
std::optional<RememberedJson> parseRememberingRepeatedKeys(std::string_view text);

}  // namespace tavrin::webview
