// MIDI 1.0 bytes to UMP and back, on arbitrary input. The first byte picks the mode:
//  0: the rest is a byte stream, cut at a point the second byte gives into two callbacks; the packets must be
//     those of the whole stream, and a BytesOutput fed with them must send exactly the completed messages.
//  1: the rest is UMP words fed one packet at a time to a BytesOutput: every message it sends is whole MIDI 1.0,
//     it never holds more than the sysex limit, and only MIDI 2.0 channel voice packets can be refused.
//  2: two bytes give a length up to 131,071; a sysex with that many payload bytes (from the rest, repeated)
//     goes through both ways: it arrives whole exactly when within the limit.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "midi_virtual/bytes.h"

namespace {

namespace mv = tavrin::shell::midi_virtual;
namespace midi = tavrin::shell::midi;

struct Sent {
  std::vector<std::vector<uint8_t>> messages;
};

class Recorder final : public midi::OutputConnection {
 public:
  explicit Recorder(Sent& sent) : sent_(sent) {}
  midi::Status send(std::span<const uint8_t> message) override {
    sent_.messages.emplace_back(message.begin(), message.end());
    return midi::done();
  }

 private:
  Sent& sent_;
};

void require(bool holds) {
  if (!holds) std::abort();
}

size_t table_length(uint8_t b) {
  if (b >= 0x80 && b <= 0xBF) return 3;
  if (b >= 0xC0 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b == 0xF1 || b == 0xF3) return 2;
  if (b == 0xF2) return 3;
  if (b == 0xF6 || b == 0xF8 || b == 0xFA || b == 0xFB || b == 0xFC || b == 0xFE || b == 0xFF) return 1;
  return 0;
}

void require_whole(const std::vector<uint8_t>& message) {
  require(!message.empty());
  if (message[0] == 0xF0) {
    require(message.size() >= 2 && message.size() <= mv::kSysexLimit + 1 && message.back() == 0xF7);
    for (size_t i = 1; i + 1 < message.size(); ++i) require(message[i] < 0x80);
    return;
  }
  require(table_length(message[0]) == message.size());
  for (size_t i = 1; i < message.size(); ++i) require(message[i] < 0x80);
}

// Every packet of `packets` into a fresh BytesOutput; what it sent.
std::vector<std::vector<uint8_t>> replay(const std::vector<mv::Packet>& packets) {
  Sent sent;
  mv::BytesOutput output(std::make_unique<Recorder>(sent));
  for (const auto& packet : packets) {
    require(packet[0] >> 28 == 1 || packet[0] >> 28 == 2 || packet[0] >> 28 == 3);
    require(((packet[0] >> 24) & 0xF) == 0);
    require(output.send(packet).ok());
    if (output.sysex()) require(output.sysex()->size() <= mv::kSysexLimit);
  }
  return sent.messages;
}

void bytes_mode(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const size_t cut = data[0] % (size);
  std::span<const uint8_t> stream(data + 1, size - 1);
  const size_t at = std::min(cut, stream.size());
  mv::BytesToUmp whole;
  std::vector<std::vector<uint8_t>> completed;
  for (uint8_t byte : stream) {
    if (auto message = whole.push(byte)) completed.push_back(std::move(*message));
  }
  mv::BytesToUmp split;
  auto packets = split.convert(stream.subspan(0, at));
  auto rest = split.convert(stream.subspan(at));
  packets.insert(packets.end(), rest.begin(), rest.end());
  std::vector<mv::Packet> from_messages;
  for (const auto& message : completed) {
    require_whole(message);
    auto made = mv::message_to_ump(message);
    from_messages.insert(from_messages.end(), made.begin(), made.end());
  }
  require(packets == from_messages);
  require(replay(packets) == completed);
}

void words_mode(const uint8_t* data, size_t size) {
  std::vector<uint32_t> words;
  for (size_t i = 0; i + 4 <= size; i += 4) {
    words.push_back(uint32_t{data[i]} << 24 | uint32_t{data[i + 1]} << 16 | uint32_t{data[i + 2]} << 8 | data[i + 3]);
  }
  Sent sent;
  mv::BytesOutput output(std::make_unique<Recorder>(sent));
  // Packets of one to four words, the count taken from each first word's low bits.
  for (size_t i = 0; i < words.size();) {
    const size_t count = std::min<size_t>(1 + (words[i] & 0x3) % 3, words.size() - i);
    // Only a MIDI 2.0 channel voice message without a MIDI 1.0 form, or of the wrong size, is refused.
    const bool sent_ok = output.send(std::span<const uint32_t>(words.data() + i, count)).ok();
    require(sent_ok || words[i] >> 28 == 4);
    if (output.sysex()) require(output.sysex()->size() <= mv::kSysexLimit);
    i += count;
  }
  for (const auto& message : sent.messages) require_whole(message);
}

void long_sysex_mode(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const size_t length = (size_t{data[0]} << 9 | size_t{data[1]} << 1) | (size & 1);
  std::vector<uint8_t> bytes{0xF0};
  for (size_t i = 0; i < length; ++i) bytes.push_back(size > 2 ? data[2 + i % (size - 2)] & 0x7F : 0x11);
  bytes.push_back(0xF7);
  mv::BytesToUmp converter;
  auto packets = converter.convert(bytes);
  auto sent = replay(packets);
  if (length <= mv::kSysexLimit - 1) {
    require(sent.size() == 1 && sent[0] == bytes);
  } else {
    require(packets.empty() && sent.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0: bytes_mode(data + 1, size - 1); break;
    case 1: words_mode(data + 1, size - 1); break;
    default: long_sysex_mode(data + 1, size - 1); break;
  }
  return 0;
}
