// UMP words framed into packets, on arbitrary words: an accepted batch holds at most 4,096 words, each
// packet has the size of its first word's message type, and the packets joined are the words given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "midi/output.h"
#include "midi/ump.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace midi = tavrin::shell::midi;
  // The first byte stretches short inputs past the batch limit now and then.
  std::vector<uint32_t> words(size / 4);
  if (!words.empty()) std::memcpy(words.data(), data, words.size() * 4);
  if (size % 4 == 1 && data[size - 1] == 0xFF) words.resize(4096 + words.size() % 3, words.empty() ? 0 : words[0]);
  auto framed = midi::frame_ump(words);
  if (!framed) {
    if (framed.error().empty()) std::abort();
    if (words.size() <= midi::kMaxUmpWords) {
      // Refused below the limit only when the last packet runs past the end.
      size_t index = 0;
      while (index < words.size() && midi::ump::packet_words(words[index]) <= words.size() - index) {
        index += midi::ump::packet_words(words[index]);
      }
      if (index == words.size()) std::abort();
    }
    return 0;
  }
  if (words.size() > midi::kMaxUmpWords) std::abort();
  std::vector<uint32_t> joined;
  for (const auto& packet : *framed) {
    if (packet.empty() || packet.size() != midi::ump::packet_words(packet[0])) std::abort();
    joined.insert(joined.end(), packet.begin(), packet.end());
  }
  if (joined != words) std::abort();
  return 0;
}
