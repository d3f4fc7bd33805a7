// The listener's cut of a sequencer event into one packet, on arbitrary event bytes: an event without the
// UMP flag gives nothing, any other gives exactly the words its first word's type calls for, and the
// sender's event of those words cuts back to the same packet.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "midi/ump.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ump = tavrin::shell::midi::ump;
  ump::SeqUmpEvent event{};
  std::memcpy(&event, data, std::min(size, sizeof event));
  auto words = ump::event_packet(event);
  if ((event.flags & ump::kEventUmpFlag) == 0) {
    if (!words.empty()) std::abort();
    return 0;
  }
  if (words.size() != ump::packet_words(event.ump[0]) || words.size() < 1 || words.size() > 4) std::abort();
  if (!std::equal(words.begin(), words.end(), event.ump)) std::abort();
  const ump::SeqUmpEvent sent = ump::direct_event(event.source.port, words);
  auto again = ump::event_packet(sent);
  if (!std::equal(again.begin(), again.end(), words.begin(), words.end())) std::abort();
  for (size_t i = words.size(); i < 4; ++i) {
    if (sent.ump[i] != 0) std::abort();
  }
  return 0;
}
