#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The container in which the player's JavaScript is shipped: a fixed header, the UTF-8 source and the
// V8 code cache made from it at build time. Reading it checks the structure only; whether V8 accepts the
// cache is answered by V8Runtime::loadScriptPack.
namespace tavrin::js {

inline constexpr char kScriptPackMagic[8] = {'T', 'V', 'R', 'N', 'P', 'A', 'C', 'K'};
inline constexpr uint32_t kScriptPackVersion = 1;

// Little-endian on disk, as laid out here.
struct ScriptPackHeader {
  char magic[8];
  uint32_t version;
  uint32_t headerSize;
  uint32_t sourceSize;
  uint32_t cacheSize;
  uint64_t checksum;  // over source and cache
  char engine[32];    // the V8 version that made the cache, zero-padded
};
static_assert(offsetof(ScriptPackHeader, magic) == 0);
static_assert(offsetof(ScriptPackHeader, version) == 8);
static_assert(offsetof(ScriptPackHeader, headerSize) == 12);
static_assert(offsetof(ScriptPackHeader, sourceSize) == 16);
static_assert(offsetof(ScriptPackHeader, cacheSize) == 20);
static_assert(offsetof(ScriptPackHeader, checksum) == 24);
static_assert(offsetof(ScriptPackHeader, engine) == 32);
static_assert(sizeof(ScriptPackHeader) == 64);

// What is wrong with a container, in the order the checks run.
enum class ScriptPackFault {
  none,
  notAPack,      // shorter than the header, or the magic differs
  wrongVersion,  // a container format this build does not read
  damaged,       // sizes or checksum do not fit: the reason says which
  rejected,      // V8 refused the code cache: the reason says why
};

struct ScriptPackView {
  ScriptPackFault fault = ScriptPackFault::none;
  uint32_t version = 0;  // the file's format version, once the magic matched
  std::string reason;    // for damaged and rejected
  std::string_view engine;
  std::string_view source;
  std::span<const uint8_t> cache;
};

// True when the bytes start with the container's magic (the header may still be short).
bool looksLikeScriptPack(const uint8_t* data, size_t size);

// Checks magic, format version, sizes and checksum. The views point into `data`.
ScriptPackView readScriptPack(const uint8_t* data, size_t size);

std::vector<uint8_t> writeScriptPack(std::string_view source, std::span<const uint8_t> cache,
                                     std::string_view engine);

uint64_t scriptPackChecksum(std::string_view source, std::span<const uint8_t> cache);

}  // namespace tavrin::js
