// The embedded web assets as the custom scheme sees them: a table of brotli streams by key, the
// mapping from a request path to a key, and content types.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrin::webview {

using Bytes = std::vector<uint8_t>;

// A read-only table of files, each stored as one brotli stream under a key such as "/index.html".
class AssetTable {
 public:
  virtual ~AssetTable() = default;
  // The stored stream for exactly this key, or nothing. Any thread.
  virtual std::optional<std::span<const uint8_t>> get(std::string_view key) const = 0;
  // Walks every entry. Any thread.
  virtual void forEach(const std::function<void(std::string_view key, std::span<const uint8_t> stream)>& visit) const = 0;
};

// A request path that does not name a key of the table: why it was refused.
struct AssetRefusal {
  std::string reason;
  unsigned status = 403;  // the HTTP status a scheme answers with
};

// Turns the path of a request to the application's scheme into a table key. "/" and "" become
// "/index.html". Refuses dot segments, empty segments, encoded dots and separators, backslashes
// and control characters, so that no path can step outside the table's namespace.
std::variant<std::string, AssetRefusal> assetKeyForPath(std::string_view requestPath);

// Content type by the key's extension; "application/octet-stream" when unknown.
std::string_view contentTypeFor(std::string_view key);

// Decompresses one whole brotli stream; throws std::runtime_error on a corrupt or truncated stream.
Bytes decompressBrotli(std::span<const uint8_t> stream);

}  // namespace tavrin::webview
