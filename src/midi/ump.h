// Universal MIDI Packets as the ALSA sequencer carries them: the packet size rule and the sequencer's
// 32-byte UMP event, declared here because the system's alsa-lib headers may predate UMP.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrin::shell::midi::ump {

// Words of the packet whose first word is `first`, by its message type (reserved types included).
constexpr size_t packet_words(uint32_t first) {
  constexpr std::array<uint8_t, 16> sizes{1, 1, 1, 2, 2, 4, 1, 1, 2, 2, 2, 3, 3, 4, 4, 4};
  return sizes[first >> 28];
}

// ALSA's values.
inline constexpr int kOpenDuplex = 3;
inline constexpr int kClientUmpMidi1 = 1;
inline constexpr int kClientUmpMidi2 = 2;
inline constexpr unsigned kCapRead = 0x01;
inline constexpr unsigned kCapWrite = 0x02;
inline constexpr unsigned kCapSubsRead = 0x20;
inline constexpr unsigned kCapSubsWrite = 0x40;
inline constexpr unsigned kCapNoExport = 0x80;
inline constexpr unsigned kCapInactive = 0x100;
inline constexpr unsigned kCapUmpEndpoint = 0x200;
inline constexpr unsigned kPortTypeMidiGeneric = 0x2;
inline constexpr unsigned kPortTypeApplication = 0x100000;
inline constexpr uint8_t kEventUmpFlag = 0x20;
inline constexpr uint8_t kQueueDirect = 253;
inline constexpr uint8_t kAddressSubscribers = 254;
inline constexpr uint8_t kAddressUnknown = 253;

struct SeqAddress {
  uint8_t client;
  uint8_t port;
};

// snd_seq_ump_event_t.
struct SeqUmpEvent {
  uint8_t type;
  uint8_t flags;
  uint8_t tag;
  uint8_t queue;
  uint32_t time[2];  // tick or real time; always 0 here
  SeqAddress source;
  SeqAddress dest;
  uint32_t ump[4];
};
static_assert(sizeof(SeqUmpEvent) == 32);
static_assert(offsetof(SeqUmpEvent, type) == 0);
static_assert(offsetof(SeqUmpEvent, flags) == 1);
static_assert(offsetof(SeqUmpEvent, tag) == 2);
static_assert(offsetof(SeqUmpEvent, queue) == 3);
static_assert(offsetof(SeqUmpEvent, time) == 4);
static_assert(offsetof(SeqUmpEvent, source) == 12);
static_assert(offsetof(SeqUmpEvent, dest) == 14);
static_assert(offsetof(SeqUmpEvent, ump) == 16);

// The words of a received event as one packet: none without the UMP flag, else cut to the first word's size.
std::span<const uint32_t> event_packet(const SeqUmpEvent& event);

// The event that sends `words` (1 to 4) from our port `port` straight to its subscribers.
SeqUmpEvent direct_event(uint8_t port, std::span<const uint32_t> words);

}  // namespace tavrin::shell::midi::ump
