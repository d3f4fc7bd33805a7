// The routed audio batch as the audio bridge hands it to the player's sink: a 16-byte little-endian header
// (channels, frames, dropped, batch number) and channel-major f32 samples.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavrin::shell::player::live_audio {

// Value i of the result is sample (i mod channels) × frames + (i div channels).
std::vector<float> interleave(std::span<const float> samples, uint32_t channels, uint32_t frames);

struct Batch {
  uint32_t channels = 0;
  uint32_t frames = 0;
  std::vector<float> interleaved;
};
// None when the batch is shorter than its header, holds no channel or no frame, counts more than 2^62 - 1
// samples, or its sample bytes are not exactly channels × frames × 4.
std::optional<Batch> decode_batch(std::span<const uint8_t> bytes);

}  // namespace tavrin::shell::player::live_audio
