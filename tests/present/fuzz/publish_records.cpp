// The publish-sink and shared-texture record readers on arbitrary bytes. The first byte picks the reader; a
// refused record is fine, an accepted one must keep every rule the readers promise.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "runtime/PlayerRecords.h"
#include "tavrin_player.h"

namespace {

void fuzzPublishFrame(void*, const TavrinPlayerFrame*, uint64_t) {}
void fuzzPublishCopied(void*, uint64_t) {}
void fuzzPublishState(void*, int32_t*, int32_t*) {}
void fuzzPublishReleased(void*) {}

void checkSharedTexture(const TavrinPlayerSharedTexture& record,
                        const std::optional<tavrin::player::PlayerSharedTextureIn>& read) {
  const bool valid = record.size >= 56 && record.handle != 0 && record.width >= 1 && record.width <= 65535 &&
                     record.height >= 1 && record.height <= 65535 && record.syncKind <= 2 &&
                     (record.syncKind != 2 || record.syncHandle != 0);
  if (valid != read.has_value()) __builtin_trap();
  if (read && (read->handle != record.handle || read->width != record.width || read->height != record.height ||
               read->kind != record.kind))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool sink = data[0] & 1;
  ++data;
  --size;
  if (!sink) {
    TavrinPlayerSharedTexture record{};
    std::memcpy(&record, data, std::min(size, sizeof record));
    checkSharedTexture(record, tavrin::player::PlayerSharedTextureIn::read(&record));
    return 0;
  }
  TavrinPlayerPublishSink record{};
  std::memcpy(&record, data, std::min(size, sizeof record));
  // Callback slots are kept null or not as the input says, but never point at garbage.
  record.frame = record.frame ? fuzzPublishFrame : nullptr;
  record.copied = record.copied ? fuzzPublishCopied : nullptr;
  record.state = record.state ? fuzzPublishState : nullptr;
  record.released = record.released ? fuzzPublishReleased : nullptr;
  const auto read = tavrin::player::PlayerPublishSinkIn::read(&record);
  if (!read) return 0;
  const uint32_t maxRate = record.mode == 0 ? 30 : 60;
  if (record.size < 120 || record.mode > 1 || record.framesPerSecond < 1 || record.framesPerSecond > maxRate)
    __builtin_trap();
  if (record.mode == 0 && !record.frame) __builtin_trap();
  if (record.frame && (record.maxSide < 1 || record.maxSide > 960)) __builtin_trap();
  if (record.mode == 1) {
    if (!read->texture) __builtin_trap();
    checkSharedTexture(record.texture, read->texture);
  } else if (read->texture) {
    __builtin_trap();
  }
  return 0;
}
