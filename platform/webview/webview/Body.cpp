/*
 * Extracts bytes from a command's argument, either from a body already parsed or straight from
 * JSON text. Both ways accept the whole array or nothing: one unsuitable element discards what was
 * gathered before it.
 */
#include "webview/Body.h"

namespace tavrin::webview {

std::optional<Bytes> bodyBytes(const InvokeBody& body) {
  if (const auto* raw = std::get_if<Bytes>(&body)) return *raw;
  const Json& json = std::get<Json>(body);
  if (!json.is_array()) return std::nullopt;
  Bytes bytes;
  bytes.reserve(json.size());
  for (const auto& element : json) {
    // Only numbers written as non-negative integers count: -1, 1.5, 1e2 and "7" do not.
    if (!element.is_number_unsigned()) return std::nullopt;
    auto value = element.get<uint64_t>();
    // Checked before narrowing, since 256 would otherwise turn into 0.
    if (value > 255) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(value));
  }
  return bytes;
}

std::optional<Bytes> byteArrayText(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t at = 0;
  auto skip = [&] {
    while (at < text.size() && space(text[at])) ++at;
  };
  skip();
  if (at == text.size() || text[at] != '[') return std::nullopt;
  ++at;
  skip();
  Bytes bytes;
  // Each element takes at least a digit and a separator or bracket, so half the length is enough:
  // "[1,2,3]" has 7 characters and reserves 3.
  bytes.reserve(text.size() / 2);
  if (at < text.size() && text[at] == ']') {
    ++at;
  } else {
    for (;;) {
      const size_t first = at;
      unsigned value = 0;
      // Stops after four digits, which is enough to see that a number is too long and keeps value
      // from overflowing.
      while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - first < 4) {
        value = value * 10 + static_cast<unsigned>(text[at] - '0');
        ++at;
      }
      const size_t digits = at - first;
      // Zero digits also catches a trailing comma, as in "[1,]". A lone "0" passes, while "07"
      // does not.
      if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[first] == '0')) return std::nullopt;
      bytes.push_back(static_cast<uint8_t>(value));
      skip();
      if (at == text.size()) return std::nullopt;
      if (text[at] == ']') {
        ++at;
        break;
      }
      if (text[at] != ',') return std::nullopt;
      ++at;
      skip();
    }
  }
  skip();
  if (at != text.size()) return std::nullopt;
  return bytes;
}

}  // namespace tavrin::webview
