/*
 * Converts between MIDI 1.0 bytes and Universal MIDI Packets. Towards packets, feed collects bytes
 * into messages, keeping a partial one between calls, and each_packet splits a finished message
 * into packets. Towards bytes, BytesOutput::send chooses by message type: channel voice packets
 * are translated and sent at once, while system exclusive packets gather in sysex_ until one ends
 * the message. The packets of one such message must therefore reach the same object in order.
 */
#include "midi_virtual/bytes.h"

#include <array>
#include <string>

namespace tavrin::shell::midi_virtual {

std::optional<std::vector<uint8_t>> BytesToUmp::push(uint8_t byte) {
  // One byte completes at most one message, so a single optional is enough; the copy is needed
  // because feed's span is valid only during the call.
  std::optional<std::vector<uint8_t>> complete;
  feed(byte, [&](std::span<const uint8_t> message) { complete.emplace(message.begin(), message.end()); });
  return complete;
}

std::vector<Packet> BytesToUmp::convert(std::span<const uint8_t> bytes) {
  std::vector<Packet> packets;
  for (uint8_t byte : bytes) {
    feed(byte, [&](std::span<const uint8_t> message) {
      each_packet(message, [&](std::span<const uint32_t> words) { packets.emplace_back(words.begin(), words.end()); });
    });
  }
  return packets;
}

std::vector<Packet> message_to_ump(std::span<const uint8_t> message) {
  std::vector<Packet> packets;
  each_packet(message, [&](std::span<const uint32_t> words) { packets.emplace_back(words.begin(), words.end()); });
  return packets;
}

std::vector<Packet> sysex_to_ump(std::span<const uint8_t> payload) {
  std::vector<uint8_t> message;
  // The F0 and F7 are put back because each_packet recognises system exclusive by them. Eight
  // payload bytes become two packets, of six and two bytes; an empty payload still gives one
  // packet with a count of 0.
  message.reserve(payload.size() + 2);
  message.push_back(0xF0);
  message.insert(message.end(), payload.begin(), payload.end());
  message.push_back(0xF7);
  return message_to_ump(message);
}

namespace {

// How many bytes a message of this status has, 0 for none that can be sent alone.
size_t bytes_for_status(uint8_t status) {
  if (status < 0x80) return 0;
  if (status < 0xC0 || (status >= 0xE0 && status < 0xF0) || status == 0xF2) return 3;
  // Lower statuses have already returned, so the first test matches 0xC0 to 0xDF here.
  if (status < 0xE0 || status == 0xF1 || status == 0xF3) return 2;
  switch (status) {
    case 0xF6: case 0xF8: case 0xFA: case 0xFB: case 0xFC: case 0xFE: case 0xFF:
      return 1;
    default:
      return 0;
  }
}

using midi::Error;
using midi::Result;
using Message = std::array<uint8_t, 3>;

// A control change, three bytes.
Message control(uint8_t channel, uint8_t number, uint32_t value) {
  // The mask lets callers pass a wider value shifted so that the wanted seven bits are lowest.
  return {static_cast<uint8_t>(0xB0 | channel), number, static_cast<uint8_t>(value & 0x7F)};
}

// A MIDI 2.0 channel voice message as the MIDI 1.0 messages that say the same, scaled down by dropping
// low bits; the error when MIDI 1.0 has no form for it.
Result<std::vector<Message>> midi2_to_midi1(uint32_t first, uint32_t second) {
  const auto opcode = static_cast<uint8_t>((first >> 20) & 0xF);
  const auto channel = static_cast<uint8_t>((first >> 16) & 0xF);
  const auto index = static_cast<uint8_t>((first >> 8) & 0x7F);
  const auto low = static_cast<uint8_t>(first & 0x7F);
  const auto status = static_cast<uint8_t>(opcode << 4 | channel);
  // Keeps the top seven of 32 bits: 0x80000000 becomes 64.
  const auto seven = static_cast<uint8_t>(second >> 25);
  switch (opcode) {
    case 0x9:
      // A MIDI 2.0 note on of any velocity sounds; 0 would be a note off in MIDI 1.0.
      return std::vector<Message>{{status, index, seven == 0 ? uint8_t{1} : seven}};
    case 0x8:
    case 0xA:
    case 0xB:
      return std::vector<Message>{{status, index, seven}};
    case 0xC: {
      std::vector<Message> out;
      // The lowest bit marks the bank as valid. The bank controllers go out before the program
      // change, since a receiver applies the bank when the program arrives.
      if ((first & 1) != 0) {
        out.push_back(control(channel, 0x00, second >> 8));
        out.push_back(control(channel, 0x20, second));
      }
      // The last 0 is padding; send takes the length from the status, here two bytes.
      out.push_back({status, static_cast<uint8_t>((second >> 24) & 0x7F), 0});
      return out;
    }
    case 0xD:
      return std::vector<Message>{{status, seven, 0}};
    case 0xE: {
      // Fourteen bits remain, sent low seven first: the centre 0x80000000 becomes 8192, sent as 0
      // and 64.
      const uint32_t bend = second >> 18;
      return std::vector<Message>{{status, static_cast<uint8_t>(bend & 0x7F), static_cast<uint8_t>(bend >> 7)}};
    }
    case 0x2:
    case 0x3: {
      // Registered controllers select with CC 101/100, assignable ones with CC 99/98; data entry in CC 6/38.
      const bool registered = opcode == 0x2;
      const uint32_t value = second >> 18;
      return std::vector<Message>{control(channel, registered ? 101 : 99, index),
                                  control(channel, registered ? 100 : 98, low), control(channel, 6, value >> 7),
                                  control(channel, 38, value)};
    }
    case 0x0:
    case 0x1:
      return Error{"MIDI 1.0 has no per-note controller"};
    case 0x4:
    case 0x5:
      return Error{"MIDI 1.0 has no relative controller"};
    case 0x6:
      return Error{"MIDI 1.0 has no per-note pitch bend"};
    case 0xF:
      return Error{"MIDI 1.0 has no per-note management"};
    default:
      return Error{"MIDI 2.0 channel voice status " + std::to_string(opcode) + " is not defined"};
  }
}

}  // namespace

Status BytesOutput::send(std::span<const uint32_t> words) {
  if (words.empty()) return midi::done();
  const uint32_t first = words[0];
  const uint32_t type = first >> 28;
  if (type == 4) {
    // Checked before words[1] is read.
    if (words.size() != 2) return Error{"a MIDI 2.0 channel voice message is two words"};
    auto messages = midi2_to_midi1(first, words[1]);
    if (!messages.ok()) return Error{std::move(messages).take_error()};
    for (const Message& message : *messages) {
      const size_t length = bytes_for_status(message[0]);
      // The first failure stops the loop; messages sent before it are not taken back.
      if (auto sent = connection_->send(std::span<const uint8_t>(message.data(), length)); !sent.ok()) return sent;
    }
    return midi::done();
  }
  if (type == 1 || type == 2) {
    const auto status = static_cast<uint8_t>(first >> 16);
    const size_t length = bytes_for_status(status);
    if (length == 0) return midi::done();
    const uint8_t message[3] = {status, static_cast<uint8_t>((first >> 8) & 0x7F), static_cast<uint8_t>(first & 0x7F)};
    return connection_->send(std::span<const uint8_t>(message, length));
  }
  if (type != 3 || words.size() != 2) return midi::done();
  const uint32_t status = (first >> 20) & 0xF;
  // The count field can say up to 15, but two words carry at most six payload bytes.
  const size_t count = std::min<uint32_t>((first >> 16) & 0xF, 6);
  if (status == 0 || status == 1) {
    // A complete (0) or starting (1) packet discards any unfinished message.
    sysex_.emplace();
    sysex_->reserve(64);
    sysex_->push_back(0xF0);
  } else if (!sysex_) {
    return midi::done();
  }
  const uint32_t second = words[1];
  const uint8_t payload[6] = {static_cast<uint8_t>(first >> 8),   static_cast<uint8_t>(first),
                              static_cast<uint8_t>(second >> 24), static_cast<uint8_t>(second >> 16),
                              static_cast<uint8_t>(second >> 8),  static_cast<uint8_t>(second)};
  // Clearing the top bit keeps a payload byte from being read as a status byte.
  for (size_t i = 0; i < count; ++i) sysex_->push_back(payload[i] & 0x7F);
  if (sysex_->size() > kSysexLimit) {
    // With the message gone, its remaining continue and end packets are dropped above until a new
    // start arrives.
    sysex_.reset();
    return midi::done();
  }
  if (status != 0 && status != 3) return midi::done();
  std::vector<uint8_t> message = std::move(*sysex_);
  // Cleared before sending, so a failed send leaves nothing behind for the next message.
  sysex_.reset();
  message.push_back(0xF7);
  return connection_->send(message);
}

}  // namespace tavrin::shell::midi_virtual
