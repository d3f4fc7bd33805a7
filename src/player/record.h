// Records read from a command's argument: an object with named keys (other keys ignored, a repeated key
// refused) or an array of the values in key order.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "webview/Json.h"
#include "webview/StrictJson.h"

namespace tavrin::shell::player::record {

struct Field {
  const char* key;
  bool required;
};

// The values in field order, none for an absent optional one. `repeated` holds the keys that the body
// repeated; `pointer` is the record's own (such as "/frame"). An array gives the first
// fields, at least `least_in_array` of them. Throws webview::ConversionError.
std::vector<std::optional<webview::Json>> read(const webview::Json& value, std::span<const Field> fields, size_t least_in_array,
                                std::string_view pointer, const webview::RepeatedKeys& repeated);

// Each reads one value of the record or throws webview::ConversionError naming the key.
double number(const webview::Json& value, const char* key);
bool boolean(const webview::Json& value, const char* key);
uint32_t u32(const webview::Json& value, const char* key);

}  // namespace tavrin::shell::player::record
