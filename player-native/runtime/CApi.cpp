#include "tavrin_player.h"

#include <chrono>
#include <cstring>

extern "C" TavrinPlayerStatus tavrin_player_clock_ns(uint64_t* out) {
  if (!out) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  *out = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
  return TAVRIN_PLAYER_OK;
}

extern "C" TavrinPlayerStatus tavrin_player_frame_probe(uint8_t* out, size_t capacity) {
  if (!out || capacity < 64) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  for (uint32_t i = 0; i < 16; ++i) {
    const uint32_t red = (i % 4) * 0x55;
    const uint32_t green = 0xff - i * 0x11;
    const uint32_t blue = i * 0x11;
    const uint32_t word = 0xff000000u | (blue << 16) | (green << 8) | red;
    // Little-endian on the wire whatever the host's order.
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<uint8_t>(word >> (8 * b));
  }
  return TAVRIN_PLAYER_OK;
}
