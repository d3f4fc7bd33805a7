// The routed audio batch decoder on arbitrary bytes: a batch is taken only when its bytes are exactly its
// header and its samples, and then every sample lands where interleaving puts it.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "player/live_audio/batch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace live = tavrin::shell::player::live_audio;
  auto batch = live::decode_batch(std::span<const uint8_t>(data, size));
  if (!batch) return 0;
  const uint64_t count = static_cast<uint64_t>(batch->channels) * batch->frames;
  if (batch->channels == 0 || batch->frames == 0 || size != 16 + count * 4 || batch->interleaved.size() != count) {
    std::abort();
  }
  for (size_t i = 0; i < count; i++) {
    const size_t from = (i % batch->channels) * batch->frames + i / batch->channels;
    uint32_t bits;
    std::memcpy(&bits, data + 16 + from * 4, 4);
    if (std::bit_cast<uint32_t>(batch->interleaved[i]) != bits) std::abort();
  }
  return 0;
}
