// The layout of a generated asset map and its hash, shared by the packing tool and the lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavrin::context {

struct AssetEntry {
  std::string_view key;
  const uint8_t* data;
  size_t size;
};

struct Displacement {
  uint32_t d1;
  uint32_t d2;
};

// Entries sit in slot order; every bucket has one displacement pair.
struct AssetMap {
  uint64_t key;
  const Displacement* displacements;
  size_t bucketCount;
  const AssetEntry* entries;
  size_t entryCount;
};

// The hashes of one key: its bucket selector and the two values that, displaced, give its slot.
struct AssetHashes {
  uint32_t g;
  uint32_t f1;
  uint32_t f2;
};

// A seeded 64-bit FNV-1a pass with a strong final mix, run twice; shared with the packing tool.
constexpr uint64_t mix64(uint64_t h) {
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebull;
  h ^= h >> 31;
  return h;
}

constexpr uint64_t hash64(std::string_view text, uint64_t seed) {
  uint64_t h = 0xcbf29ce484222325ull ^ mix64(seed);
  for (char c : text) {
    h ^= static_cast<uint8_t>(c);
    h *= 0x100000001b3ull;
  }
  return mix64(h ^ text.size());
}

constexpr AssetHashes assetHashes(std::string_view key, uint64_t hashKey) {
  uint64_t a = hash64(key, hashKey);
  uint64_t b = hash64(key, hashKey ^ 0x9e3779b97f4a7c15ull);
  return {static_cast<uint32_t>(a >> 32), static_cast<uint32_t>(a), static_cast<uint32_t>(b)};
}

constexpr size_t assetSlot(const AssetHashes& h, Displacement d, size_t entryCount) {
  return static_cast<size_t>((static_cast<uint64_t>(d.d2) + static_cast<uint64_t>(h.f1) * d.d1 + h.f2) % entryCount);
}

}  // namespace tavrin::context
