/*
 * Finds an embedded asset by computing its one possible slot and comparing the key stored there,
 * and walks the entries in slot order.
 */
#include "context/AssetTable.h"

namespace tavrin::context {

std::optional<std::span<const uint8_t>> lookupAsset(const AssetMap& map, std::string_view key) {
  if (map.entryCount == 0 || map.bucketCount == 0) return std::nullopt;
  AssetHashes h = assetHashes(key, map.key);
  const Displacement& d = map.displacements[h.g % map.bucketCount];
  const AssetEntry& entry = map.entries[assetSlot(h, d, map.entryCount)];
  // Any key, even an unknown one, hashes to some slot, so only this comparison rejects strangers.
  if (entry.key != key) return std::nullopt;
  return std::span<const uint8_t>(entry.data, entry.size);
}

void EmbeddedAssets::forEach(const std::function<void(std::string_view, std::span<const uint8_t>)>& visit) const {
  for (size_t i = 0; i < map_.entryCount; ++i) {
    visit(map_.entries[i].key, std::span<const uint8_t>(map_.entries[i].data, map_.entries[i].size));
  }
}

}  // namespace tavrin::context
