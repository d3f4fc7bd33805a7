/*
 * Turns a routed batch of bytes into samples ordered frame by frame. decode_batch checks the
 * header against the byte count before it allocates, reads the little-endian values, then has
 * interleave reorder them.
 */
#include "player/live_audio/batch.h"

#include <endian.h>

#include <bit>
#include <cstring>

namespace tavrin::shell::player::live_audio {

namespace {
constexpr size_t kHeaderBytes = 16;
}

std::vector<float> interleave(std::span<const float> samples, uint32_t channels, uint32_t frames) {
  const size_t total = static_cast<size_t>(channels) * frames;
  std::vector<float> out(total);
  // With 2 channels of 3 frames, output 3 takes input 1 * 3 + 1 = 4, the second channel's middle
  // sample.
  for (size_t i = 0; i < total; i++) out[i] = samples[(i % channels) * frames + i / channels];
  return out;
}

std::optional<Batch> decode_batch(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderBytes) return std::nullopt;
  uint32_t channels;
  uint32_t frames;
  std::memcpy(&channels, bytes.data(), 4);
  std::memcpy(&frames, bytes.data() + 4, 4);
  channels = le32toh(channels);
  frames = le32toh(frames);
  if (channels == 0 || frames == 0) return std::nullopt;
  const uint64_t count = static_cast<uint64_t>(channels) * frames;
  // Keeps count * 4 below from wrapping: 2^62 * 4 would be 0 in 64 bits.
  if (count > (uint64_t{1} << 62) - 1) return std::nullopt;
  if (bytes.size() - kHeaderBytes != count * 4) return std::nullopt;
  std::vector<float> samples(count);
  for (size_t i = 0; i < count; i++) {
    uint32_t bits;
    std::memcpy(&bits, bytes.data() + kHeaderBytes + i * 4, 4);
    samples[i] = std::bit_cast<float>(le32toh(bits));
  }
  return Batch{channels, frames, interleave(samples, channels, frames)};
}

}  // namespace tavrin::shell::player::live_audio
