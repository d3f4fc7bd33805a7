// The embedded web-asset table: a perfect-hash map from key to one brotli stream, generated at build
// time, so that a lookup costs one hash and one comparison and nothing is set up at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "context/AssetHash.h"
#include "webview/Assets.h"

namespace tavrin::context {

// The stored stream of exactly this key, or nothing.
std::optional<std::span<const uint8_t>> lookupAsset(const AssetMap& map, std::string_view key);

// The framework's view of a generated map.
class EmbeddedAssets final : public webview::AssetTable {
 public:
  explicit EmbeddedAssets(const AssetMap& map) : map_(map) {}
  std::optional<std::span<const uint8_t>> get(std::string_view key) const override { return lookupAsset(map_, key); }
  void forEach(const std::function<void(std::string_view, std::span<const uint8_t>)>& visit) const override;

 private:
  const AssetMap& map_;
};

}  // namespace tavrin::context
