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
    if (value > 255) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(value));
  }
  return bytes;
}

}  // namespace tavrin::webview
