// The output path's pure parts: MIDI 1.0 bytes cut into whole messages, UMP words framed into packets, and the
// timed item both schedulers carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "player/result.h"

namespace tavrin::shell::midi {

// Both kinds of MIDI send share one budget of this many bytes; each message or packet costs 64 more.
inline constexpr size_t kMidiBudgetLimit = 16'777'216;
inline constexpr size_t kPerMessageCost = 64;
inline constexpr size_t kMaxUmpWords = 4096;

inline constexpr std::string_view kTooManyWaiting = "too many MIDI sends are waiting";
inline constexpr std::string_view kClosedChannel = "sending on a closed channel";
inline constexpr std::string_view kNoOpenOutput = "no open MIDI output ";

using MidiMessage = std::vector<uint8_t>;
using UmpPacket = std::vector<uint32_t>;

// One timed send: its whole messages (or packets) for one connection, and what it cost the budget.
template <class P>
struct Delivery {
  std::vector<P> messages;
  uint64_t connection = 0;
  size_t cost = 0;
  uint64_t seq = 0;
};

// Whole messages in the order they complete; real-time bytes stand alone wherever they appear. No running
// status. Any thread.
player::Result<std::vector<MidiMessage>> cut_messages(std::span<const uint8_t> bytes);

// Packets by the size of each first word's message type; at most 4,096 words. Any thread.
player::Result<std::vector<UmpPacket>> frame_ump(std::span<const uint32_t> words);

}  // namespace tavrin::shell::midi
