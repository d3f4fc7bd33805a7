/*
 * Translates between packet words and sequencer events, taking a received packet's length from its
 * first word through packet_words.
 */
#include "midi/ump.h"

#include <algorithm>

namespace tavrin::shell::midi::ump {

std::span<const uint32_t> event_packet(const SeqUmpEvent& event) {
  if ((event.flags & kEventUmpFlag) == 0) return {};
  return std::span<const uint32_t>(event.ump, packet_words(event.ump[0]));
}

SeqUmpEvent direct_event(uint8_t port, std::span<const uint32_t> words) {
  SeqUmpEvent event{};
  event.flags = kEventUmpFlag;
  event.queue = kQueueDirect;
  event.source = SeqAddress{0, port};
  event.dest = SeqAddress{kAddressSubscribers, kAddressUnknown};
  // The event has room for four words; a shorter packet leaves the rest zero from the
  // initialisation above.
  std::copy_n(words.begin(), std::min<size_t>(words.size(), 4), event.ump);
  return event;
}

}  // namespace tavrin::shell::midi::ump
