/*
 * Reads a JSON value as a known list of fields, given either as an object by key or as an array by
 * position. `read` only places the values, with slot `i` belonging to `fields[i]`; the caller then
 * converts each one with `number`, `boolean` or `u32`. Whatever does not fit ends in a
 * `ConversionError`.
 */
#include "player/record.h"

#include <limits>

#include "webview/Args.h"

namespace tavrin::shell::player::record {

namespace {

using webview::ConversionError;
using webview::Json;

[[noreturn]] void failKey(const char* key, std::string_view expected, const Json& value) {
  throw ConversionError("field `" + std::string(key) + "`: expected " + std::string(expected) + ", got " +
                        webview::args::describe(value));
}

}  // namespace

std::vector<std::optional<Json>> read(const Json& value, std::span<const Field> fields, size_t least_in_array,
                       std::string_view pointer, const webview::RepeatedKeys& repeated) {
  std::vector<std::optional<Json>> out(fields.size());
  if (value.is_array()) {
    // With four fields and a least of 2, an array of one value is answered with "expected an array
    // of 2 to 4 values, got 1".
    if (value.size() < least_in_array || value.size() > fields.size()) {
      throw ConversionError("expected an array of " + std::to_string(least_in_array) +
                            (least_in_array == fields.size() ? "" : " to " + std::to_string(fields.size())) +
                            " values, got " + std::to_string(value.size()));
    }
    // Slots past the array's end stay empty; `required` is not consulted for arrays.
    for (size_t i = 0; i < value.size(); ++i) out[i] = value[i];
    return out;
  }
  if (!value.is_object()) throw ConversionError("expected an object or an array, got " + webview::args::describe(value));
  for (const auto& field : fields) {
    // Checked for all fields first, so a duplicate is reported ahead of a missing field.
    if (repeated.contains(pointer, field.key)) throw ConversionError("duplicate field `" + std::string(field.key) + "`");
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    auto found = value.find(fields[i].key);
    if (found == value.end()) {
      if (fields[i].required) throw ConversionError("missing field `" + std::string(fields[i].key) + "`");
      continue;
    }
    // A key holding JSON null counts as present.
    out[i] = *found;
  }
  return out;
}

double number(const Json& value, const char* key) {
  if (!value.is_number()) failKey(key, "a number", value);
  return value.get<double>();
}

bool boolean(const Json& value, const char* key) {
  if (!value.is_boolean()) failKey(key, "a boolean", value);
  return value.get<bool>();
}

uint32_t u32(const Json& value, const char* key) {
  // Compared as 64 bits, so 4294967296 is refused and does not wrap to 0.
  if (!value.is_number_unsigned() || value.get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
    failKey(key, "a whole number from 0 to 4294967295", value);
  }
  return static_cast<uint32_t>(value.get<uint64_t>());
}

}  // namespace tavrin::shell::player::record
