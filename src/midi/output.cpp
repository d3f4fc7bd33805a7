/*
 * Cuts outgoing MIDI into whole units and refuses input that does not divide evenly. cut_messages
 * walks the bytes with at most one message open, taking its length from opened_length; frame_ump
 * steps through the words by the size each packet's first word announces. Both answer either the
 * full list or an error text, so units already cut are dropped when a later part is bad.
 */
#include "midi/output.h"

#include <cstdio>
#include <optional>
#include <string>

#include "midi/ump.h"

namespace tavrin::shell::midi {

namespace {

std::string hex_byte(uint8_t byte) {
  char text[5];
  std::snprintf(text, sizeof text, "0x%02x", byte);
  return text;
}

bool is_real_time(uint8_t byte) {
  return byte == 0xF8 || byte == 0xFA || byte == 0xFB || byte == 0xFC || byte == 0xFE || byte == 0xFF;
}

// The length of the message a byte opens; 0 for system exclusive, which ends at 0xF7; none when it opens none.
std::optional<size_t> opened_length(uint8_t byte) {
  if (byte >= 0x80 && byte <= 0xBF) return 3;
  if (byte >= 0xC0 && byte <= 0xDF) return 2;
  if (byte >= 0xE0 && byte <= 0xEF) return 3;
  switch (byte) {
    case 0xF0: return 0;
    case 0xF1: return 2;
    case 0xF2: return 3;
    case 0xF3: return 2;
    case 0xF6: return 1;
    // Data bytes below 0x80, a lone 0xF7 and the statuses 0xF4, 0xF5, 0xF9 and 0xFD land here, and
    // the caller reports that they start no message.
    default: return std::nullopt;
  }
}

player::Error holds_status(size_t start) {
  return player::Error{"the message at byte " + std::to_string(start) + " holds a status byte"};
}

}  // namespace

player::Result<std::vector<MidiMessage>> cut_messages(std::span<const uint8_t> bytes) {
  std::vector<MidiMessage> messages;
  struct Open {
    size_t length = 0;  // 0: system exclusive
    MidiMessage bytes;
    size_t start = 0;
  };
  std::optional<Open> open;
  for (size_t index = 0; index < bytes.size(); ++index) {
    const uint8_t byte = bytes[index];
    // Real-time bytes are taken out before the open message is looked at, so they may fall inside
    // another one: 90 3C F8 64 gives F8 first, then 90 3C 64.
    if (is_real_time(byte)) {
      messages.push_back({byte});
      continue;
    }
    if (!open) {
      auto length = opened_length(byte);
      if (!length) {
        return player::Error{"byte " + std::to_string(index) + " (" + hex_byte(byte) + ") starts no message"};
      }
      // A one-byte message must leave at once: completion is tested only after a further byte is
      // added, when the size would already be 2.
      if (*length == 1) {
        messages.push_back({byte});
        continue;
      }
      open = Open{*length, {byte}, index};
      continue;
    }
    if (open->length == 0) {
      // Only 0xF7 closes system exclusive. Any other status byte that gets this far is an error,
      // reported at the position of the opening byte, not its own.
      if (byte >= 0x80 && byte != 0xF7) return holds_status(open->start);
      open->bytes.push_back(byte);
      if (byte == 0xF7) {
        messages.push_back(std::move(open->bytes));
        open.reset();
      }
      continue;
    }
    if (byte >= 0x80) return holds_status(open->start);
    open->bytes.push_back(byte);
    if (open->bytes.size() == open->length) {
      messages.push_back(std::move(open->bytes));
      open.reset();
    }
  }
  if (open) {
    const std::string start = std::to_string(open->start);
    if (open->length == 0) return player::Error{"the system exclusive message at byte " + start + " never ends"};
    return player::Error{"the message at byte " + start + " is incomplete"};
  }
  return messages;
}

player::Result<std::vector<UmpPacket>> frame_ump(std::span<const uint32_t> words) {
  if (words.size() > kMaxUmpWords) {
    return player::Error{"a UMP batch may hold at most " + std::to_string(kMaxUmpWords) + " words"};
  }
  std::vector<UmpPacket> packets;
  size_t index = 0;
  while (index < words.size()) {
    const size_t size = ump::packet_words(words[index]);
    // index is below words.size(), so the subtraction cannot wrap. A packet of 2 words that starts
    // at the last word finds 1 left and is refused.
    if (size > words.size() - index) {
      char type[4];
      std::snprintf(type, sizeof type, "0x%x", static_cast<unsigned>(words[index] >> 28));
      return player::Error{"the packet at word " + std::to_string(index) + " (message type " + type + ") needs " +
                           std::to_string(size) + " words"};
    }
    packets.emplace_back(words.begin() + static_cast<ptrdiff_t>(index),
                         words.begin() + static_cast<ptrdiff_t>(index + size));
    index += size;
  }
  return packets;
}

}  // namespace tavrin::shell::midi
