// MIDI 1.0 bytes cut into messages, on arbitrary bytes: every accepted message has the length its first byte
// calls for (system exclusive from 0xF0 to its only 0xF7, real-time bytes alone), no byte is lost or made up,
// and cutting the cut messages again gives them back.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "midi/output.h"

namespace {

bool real_time(uint8_t b) { return b == 0xF8 || b == 0xFA || b == 0xFB || b == 0xFC || b == 0xFE || b == 0xFF; }

size_t table_length(uint8_t b) {
  if (b >= 0x80 && b <= 0xBF) return 3;
  if (b >= 0xC0 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b == 0xF1 || b == 0xF3) return 2;
  if (b == 0xF2) return 3;
  if (b == 0xF6 || real_time(b)) return 1;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace midi = tavrin::shell::midi;
  auto cut = midi::cut_messages({data, size});
  if (!cut) {
    if (cut.error().empty()) std::abort();
    return 0;
  }
  size_t total = 0;
  std::vector<uint8_t> joined;
  for (const auto& message : *cut) {
    if (message.empty()) std::abort();
    total += message.size();
    joined.insert(joined.end(), message.begin(), message.end());
    const uint8_t first = message[0];
    if (first == 0xF0) {
      if (message.size() < 2 || message.back() != 0xF7) std::abort();
      for (size_t i = 1; i + 1 < message.size(); ++i) {
        if (message[i] >= 0x80) std::abort();
      }
      continue;
    }
    if (message.size() != table_length(first)) std::abort();
    for (size_t i = 1; i < message.size(); ++i) {
      if (message[i] >= 0x80) std::abort();
    }
  }
  if (total != size) std::abort();
  auto again = midi::cut_messages(joined);
  if (!again || *again != *cut) std::abort();
  return 0;
}
