/*
 * Packs a script's source and its code cache into one byte buffer behind a fixed header, and reads
 * such a buffer back. The reader goes from the cheap checks to the dear one: magic, version,
 * header size, total size, then the checksum over both parts. The view it returns points into the
 * caller's buffer, which must therefore outlive the view.
 */
#include "tavrin/js/ScriptPack.h"

#include <algorithm>
#include <cstring>

namespace tavrin::js {
namespace {

constexpr const char* kSizesDoNotFit = "its source and code cache sizes do not fit the file";
constexpr const char* kHeaderSizeWrong = "its header size is not the one of this format version";
constexpr const char* kChecksumWrong = "its checksum does not match its contents";

uint64_t mix(uint64_t h, uint64_t word) {
  h ^= word;
  h *= 0x100000001b3ull;
  return h ^ (h >> 29);
}

// Eight bytes go in at a time; the 0 to 7 left over become a zero-padded last word, with the low
// byte of the length xored in at bit 56. For 11 bytes that is one full word, then 3 bytes mixed
// with 11 << 56.
uint64_t hashBytes(uint64_t h, const uint8_t* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = mix(h, w);
  }
  uint64_t tail = 0;
  std::memcpy(&tail, p + i, n - i);
  return mix(h, tail ^ (static_cast<uint64_t>(n) << 56));
}

}  // namespace

uint64_t scriptPackChecksum(std::string_view source, std::span<const uint8_t> cache) {
  uint64_t h = 0xcbf29ce484222325ull;
  h = hashBytes(h, reinterpret_cast<const uint8_t*>(source.data()), source.size());
  return hashBytes(h, cache.data(), cache.size());
}

bool looksLikeScriptPack(const uint8_t* data, size_t size) {
  return size >= sizeof(kScriptPackMagic) && std::memcmp(data, kScriptPackMagic, sizeof(kScriptPackMagic)) == 0;
}

ScriptPackView readScriptPack(const uint8_t* data, size_t size) {
  ScriptPackView view;
  if (size < sizeof(ScriptPackHeader) || !looksLikeScriptPack(data, size)) {
    view.fault = ScriptPackFault::notAPack;
    return view;
  }
  ScriptPackHeader header;
  std::memcpy(&header, data, sizeof header);
  view.version = header.version;
  if (header.version != kScriptPackVersion) {
    view.fault = ScriptPackFault::wrongVersion;
    return view;
  }
  // Set ahead of the remaining checks, so that each early return below reports damage and only has
  // to add its reason.
  view.fault = ScriptPackFault::damaged;
  if (header.headerSize != sizeof(ScriptPackHeader)) {
    view.reason = kHeaderSizeWrong;
    return view;
  }
  // Summed in 64 bits: two sizes near 4 GiB would wrap in 32 bits and could then match a small
  // file.
  const uint64_t total = uint64_t{header.headerSize} + header.sourceSize + header.cacheSize;
  if (total != size) {
    view.reason = kSizesDoNotFit;
    return view;
  }
  const auto* source = reinterpret_cast<const char*>(data) + header.headerSize;
  view.source = std::string_view(source, header.sourceSize);
  view.cache = std::span<const uint8_t>(data + header.headerSize + header.sourceSize, header.cacheSize);
  if (scriptPackChecksum(view.source, view.cache) != header.checksum) {
    view.reason = kChecksumWrong;
    view.source = {};
    view.cache = {};
    return view;
  }
  const auto* engine = reinterpret_cast<const char*>(data) + offsetof(ScriptPackHeader, engine);
  view.engine = std::string_view(engine, strnlen(engine, sizeof header.engine));
  view.fault = ScriptPackFault::none;
  return view;
}

std::vector<uint8_t> writeScriptPack(std::string_view source, std::span<const uint8_t> cache,
                                     std::string_view engine) {
  ScriptPackHeader header{};
  std::memcpy(header.magic, kScriptPackMagic, sizeof header.magic);
  header.version = kScriptPackVersion;
  header.headerSize = sizeof(ScriptPackHeader);
  header.sourceSize = static_cast<uint32_t>(source.size());
  header.cacheSize = static_cast<uint32_t>(cache.size());
  header.checksum = scriptPackChecksum(source, cache);
  // The header starts zeroed and the copy stops one byte short of the field, so a long engine name
  // is cut but still ends in a zero.
  std::memcpy(header.engine, engine.data(), std::min(engine.size(), sizeof header.engine - 1));

  std::vector<uint8_t> out(sizeof header + source.size() + cache.size());
  std::memcpy(out.data(), &header, sizeof header);
  std::memcpy(out.data() + sizeof header, source.data(), source.size());
  if (!cache.empty()) std::memcpy(out.data() + sizeof header + source.size(), cache.data(), cache.size());
  return out;
}

}  // namespace tavrin::js
