#include "midi_virtual/bytes.h"

namespace tavrin::shell::midi_virtual {

std::optional<std::vector<uint8_t>> BytesToUmp::push(uint8_t byte) {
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
  if (status < 0xE0 || status == 0xF1 || status == 0xF3) return 2;
  switch (status) {
    case 0xF6: case 0xF8: case 0xFA: case 0xFB: case 0xFC: case 0xFE: case 0xFF:
      return 1;
    default:
      return 0;
  }
}

}  // namespace

Status BytesOutput::send(std::span<const uint32_t> words) {
  if (words.empty()) return midi::done();
  const uint32_t first = words[0];
  const uint32_t type = first >> 28;
  if (type == 1 || type == 2) {
    const auto status = static_cast<uint8_t>(first >> 16);
    const size_t length = bytes_for_status(status);
    if (length == 0) return midi::done();
    const uint8_t message[3] = {status, static_cast<uint8_t>((first >> 8) & 0x7F), static_cast<uint8_t>(first & 0x7F)};
    return connection_->send(std::span<const uint8_t>(message, length));
  }
  if (type != 3 || words.size() != 2) return midi::done();
  const uint32_t status = (first >> 20) & 0xF;
  const size_t count = std::min<uint32_t>((first >> 16) & 0xF, 6);
  if (status == 0 || status == 1) {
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
  for (size_t i = 0; i < count; ++i) sysex_->push_back(payload[i] & 0x7F);
  if (sysex_->size() > kSysexLimit) {
    sysex_.reset();
    return midi::done();
  }
  if (status != 0 && status != 3) return midi::done();
  std::vector<uint8_t> message = std::move(*sysex_);
  sysex_.reset();
  message.push_back(0xF7);
  return connection_->send(message);
}

}  // namespace tavrin::shell::midi_virtual
