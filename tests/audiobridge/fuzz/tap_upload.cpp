// The tap upload on arbitrary headers and bodies. Input: one flag byte (bit 0: a stereo tap; bit 1: the body is
// not bytes; bit 2: no heard-at header; bit 3: the tap header names another tap), then the tap header's text,
// a NUL, the heard-at header's text, a NUL, and the body. An accepted upload hands exactly its samples to the
// subscriber and takes the tap from the player; a refused one hands nothing and leaves the tap to the player.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "audio_bridge/bridge.h"

namespace {

namespace bridge = tavrin::shell::audio_bridge;

// The decimal reading the headers must follow, written plainly.
std::optional<uint64_t> reference(const std::string& text) {
  size_t at = !text.empty() && text[0] == '+' ? 1 : 0;
  if (at == text.size()) return std::nullopt;
  unsigned __int128 value = 0;
  for (; at < text.size(); at++) {
    if (text[at] < '0' || text[at] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[at] - '0');
    if (value > UINT64_MAX) return std::nullopt;
  }
  return static_cast<uint64_t>(value);
}

// Takes bytes up to the next NUL (or the end).
std::string field(const uint8_t*& data, size_t& size) {
  const auto* end = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  const size_t length = end == nullptr ? size : static_cast<size_t>(end - data);
  std::string text(reinterpret_cast<const char*>(data), length);
  const size_t used = end == nullptr ? length : length + 1;
  data += used;
  size -= used;
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  data++;
  size--;
  const std::string tapText = field(data, size);
  const std::string heardAtText = field(data, size);
  const std::vector<uint8_t> body(data, data + size);

  bridge::AudioBridge audio;
  std::vector<bridge::OutputBatch> seen;
  std::vector<std::vector<float>> seenSamples;
  audio.subscribe([&](const bridge::OutputBatch& batch) {
    seen.push_back(batch);
    seenSamples.emplace_back(batch.samples.begin(), batch.samples.end());
  });
  const uint64_t channels = (flags & 1) ? 2 : 1;
  const uint64_t tap = *audio.open_tap(channels);
  bridge::Headers headers{{"x-audio-bridge-tap", (flags & 8) ? tapText : std::to_string(tap)}};
  if (!(flags & 4)) headers.emplace("x-audio-bridge-heard-at", heardAtText);
  std::optional<std::span<const uint8_t>> offered;
  if (!(flags & 2)) offered = std::span<const uint8_t>(body);

  auto done = audio.tap_push(offered, headers);

  const auto tapRead = reference(headers["x-audio-bridge-tap"]);
  const auto heardAt = (flags & 4) ? std::nullopt : reference(heardAtText);
  const size_t frames = body.size() / (4 * channels);
  const bool acceptable = offered && tapRead && heardAt && *tapRead == tap && !body.empty() &&
                          body.size() % (4 * channels) == 0 && frames <= 480;
  if (done.ok() != acceptable) std::abort();
  if (done.ok()) {
    if (seen.size() != 1 || seen[0].tap != tap || seen[0].channels != channels || seen[0].frames != frames ||
        seen[0].heard_at_micros != *heardAt || seenSamples[0].size() * 4 != body.size()) {
      std::abort();
    }
    // Bit for bit: NaN payloads must pass unchanged too.
    for (size_t i = 0; i < seenSamples[0].size(); i++) {
      const uint32_t bits = static_cast<uint32_t>(body[4 * i]) | (static_cast<uint32_t>(body[4 * i + 1]) << 8) |
                            (static_cast<uint32_t>(body[4 * i + 2]) << 16) |
                            (static_cast<uint32_t>(body[4 * i + 3]) << 24);
      if (std::bit_cast<uint32_t>(seenSamples[0][i]) != bits) std::abort();
    }
  } else if (!seen.empty()) {
    std::abort();
  }
  // Player output reaches the tap only while the page has not fed it.
  seen.clear();
  std::vector<float> block(channels, 0.5f);
  audio.push_output(1, channels, block);
  if (seen.size() != (done.ok() ? 0u : 1u)) std::abort();
  return 0;
}
