/*
 * Reads the program's output lines by text search and writes the outgoing messages by appending
 * text. Each typed reader first tests the line's kind, then pulls its fields through readField,
 * which the number and boolean readers share; an empty result means either another kind or a field
 * that did not read, and the two are not told apart. The writers put the keys of each object in
 * alphabetical order.
 */
#include "views/ViewMessages.h"

#include <cmath>
#include <cstdlib>

#include "runtime/EventKind.h"
#include "runtime/JsonWriter.h"

namespace tavrin::player {

namespace {

constexpr std::string_view kCursorKind = R"("kind":"cursor")";
constexpr std::string_view kCursorKey = R"("cursor":")";
// This is 2^32 - 1, so an id that passes the check fits uint32_t; converting a larger double would
// be undefined.
constexpr double kMaxKeyId = 4294967295.0;

// The match is exact: a quoted "true", or one with a space before it, gives no value.
std::optional<bool> readBoolField(std::string_view line, std::string_view key) {
  const auto value = readField(line, key);
  if (value == "true") return true;
  if (value == "false") return false;
  return std::nullopt;
}

}  // namespace

// For {"id":7,"taken":true} and the key id, the colon is at 5 and the comma at 7, so the result is
// the one byte "7". The view points into the line and must not outlive it.
std::optional<std::string_view> readField(std::string_view line, std::string_view key) {
  const size_t colon = findTopLevelKey(line, key);
  if (colon == std::string_view::npos) return std::nullopt;
  const size_t end = line.find_first_of(",}", colon + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return line.substr(colon + 1, end - colon - 1);
}

std::optional<double> readNumberField(std::string_view line, std::string_view key) {
  const auto value = readField(line, key);
  if (!value || value->empty()) return std::nullopt;
  const std::string text(*value);  // strtod needs the terminator
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  // The end test refuses trailing text such as 12px, and the finite test refuses inf, nan and an
  // overflow such as 1e999.
  if (end != text.c_str() + text.size() || !std::isfinite(number)) return std::nullopt;
  return number;
}

std::optional<std::string> readCursorEvent(std::string_view line) {
  if (line.find(kCursorKind) == std::string_view::npos) return std::nullopt;
  const size_t key = line.find(kCursorKey);
  if (key == std::string_view::npos) return std::nullopt;
  const size_t start = key + kCursorKey.size();
  const size_t close = line.find('"', start);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view name = line.substr(start, close - start);
  // Escapes are not decoded, so a name with a backslash is refused. This also catches a search
  // that stopped at an escaped quote: a\"b is cut to a\, which still holds the backslash.
  if (name.find('\\') != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

std::optional<std::pair<uint32_t, bool>> readKeyResultEvent(std::string_view line) {
  if (!isKind(line, "keyResult")) return std::nullopt;
  const auto id = readNumberField(line, "id");
  const auto taken = readBoolField(line, "taken");
  if (!id || !taken || *id < 0 || *id > kMaxKeyId) return std::nullopt;
  return std::pair{uint32_t(*id), *taken};
}

std::optional<bool> readFocusEvent(std::string_view line) {
  if (!isKind(line, "focus")) return std::nullopt;
  return readBoolField(line, "focused");
}

std::optional<TextInputState> readTextInputEvent(std::string_view line) {
  if (!isKind(line, "textInput")) return std::nullopt;
  const auto active = readBoolField(line, "active");
  const auto x = readNumberField(line, "x");
  const auto y = readNumberField(line, "y");
  const auto width = readNumberField(line, "width");
  const auto height = readNumberField(line, "height");
  // One missing or malformed field drops the whole event, so the view never gets a half-filled
  // state.
  if (!active || !x || !y || !width || !height) return std::nullopt;
  return TextInputState{*active, *x, *y, *width, *height};
}

std::string viewMessageJson(double width, double height, double pixelRatio, bool visible) {
  std::string out = R"({"height":)";
  appendJsonNumber(out, height);
  out += R"(,"kind":"view","pixelRatio":)";
  appendJsonNumber(out, pixelRatio);
  out += R"(,"version":1,"visible":)";
  out += visible ? "true" : "false";
  out += R"(,"width":)";
  appendJsonNumber(out, width);
  out += '}';
  return out;
}

std::string windowClosedJson() { return R"({"kind":"windowClosed","version":1})"; }

namespace {

// Absent and empty differ: no text gives null, while an empty text gives an empty JSON string.
void appendOptionalString(std::string& out, std::optional<std::string_view> text) {
  if (text)
    appendJsonString(out, *text);
  else
    out += "null";
}

}  // namespace

std::string frameRouteJson(std::optional<std::string_view> route, std::optional<std::string_view> reason,
                           const std::vector<FrameRouteSkip>& skipped) {
  std::string out = R"({"kind":"frameRoute","reason":)";
  appendOptionalString(out, reason);
  out += R"(,"route":)";
  appendOptionalString(out, route);
  out += R"(,"skipped":[)";
  for (size_t i = 0; i < skipped.size(); ++i) {
    if (i) out += ',';
    out += R"({"reason":)";
    appendJsonString(out, skipped[i].reason);
    out += R"(,"route":)";
    appendJsonString(out, skipped[i].route);
    out += '}';
  }
  out += R"(],"version":1})";
  return out;
}

std::string menuSelectedJson(std::string_view id) {
  std::string out = R"({"id":)";
  appendJsonString(out, id);
  out += R"(,"kind":"menuSelected","version":1})";
  return out;
}

}  // namespace tavrin::player
