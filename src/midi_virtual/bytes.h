// MIDI 1.0 bytes and Universal MIDI Packets, both ways, for the shell's MIDI 1.0 virtual pair and its
// self-test peer. Every packet made here carries group 0; malformed input is dropped, never an error.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "midi/port_library.h"
#include "midi/registry.h"

namespace tavrin::shell::midi_virtual {

using midi::Status;

using Packet = std::vector<uint32_t>;

// A system exclusive message being collected holds at most this many bytes, its F0 included.
inline constexpr size_t kSysexLimit = 65'536;

// Cuts one port's incoming byte stream into complete messages. Keeps its state across calls, so a
// message may arrive split over several library callbacks. One thread at a time.
class BytesToUmp {
 public:
  BytesToUmp() { buffer_.reserve(64); }

  // The complete message `byte` finishes, if any.
  std::optional<std::vector<uint8_t>> push(uint8_t byte);
  // The packets of every message the bytes complete, in order.
  std::vector<Packet> convert(std::span<const uint8_t> bytes);

  // The same cut without copies: `on_message` sees each complete message, valid only during the call.
  template <class OnMessage>
  void feed(uint8_t byte, OnMessage&& on_message);

 private:
  void reset() {
    buffer_.clear();
    expected_.reset();
    in_sysex_ = false;
  }

  std::optional<size_t> expected_;
  std::vector<uint8_t> buffer_;
  bool in_sysex_ = false;
};

std::vector<Packet> message_to_ump(std::span<const uint8_t> message);
// `payload` is the message without its F0 and F7.
std::vector<Packet> sysex_to_ump(std::span<const uint8_t> payload);

// Calls `on_packet` with each packet's words in order, without building the list.
template <class OnPacket>
void each_packet(std::span<const uint8_t> message, OnPacket&& on_packet);

// Turns outgoing packets back into MIDI 1.0 messages on a library output connection; MIDI 2.0 channel voice
// packets become the MIDI 1.0 messages that say the same, or an error when there are none. Called one packet
// at a time under its owner's lock.
class BytesOutput final : public midi::UmpSend {
 public:
  explicit BytesOutput(std::unique_ptr<midi::OutputConnection> connection) : connection_(std::move(connection)) {}

  Status send(std::span<const uint32_t> words) override;

  // The system exclusive message being put together, F0 first; none between messages.
  const std::optional<std::vector<uint8_t>>& sysex() const { return sysex_; }

 private:
  std::unique_ptr<midi::OutputConnection> connection_;
  std::optional<std::vector<uint8_t>> sysex_;
};

// --- templates ---

template <class OnMessage>
void BytesToUmp::feed(uint8_t byte, OnMessage&& on_message) {
  switch (byte) {
    case 0xF8: case 0xFA: case 0xFB: case 0xFC: case 0xFE: case 0xFF: {
      // Real time may sit inside any message, system exclusive included, without disturbing it.
      const uint8_t alone[1] = {byte};
      on_message(std::span<const uint8_t>(alone));
      return;
    }
    case 0xF0:
      reset();
      buffer_.push_back(0xF0);
      in_sysex_ = true;
      return;
    case 0xF7:
      // A stray F7 also ends whatever else was in progress.
      if (in_sysex_) {
        buffer_.push_back(0xF7);
        on_message(std::span<const uint8_t>(buffer_));
      }
      reset();
      return;
    default:
      break;
  }
  if (byte < 0x80) {
    if (in_sysex_) {
      if (buffer_.size() >= kSysexLimit) {
        reset();
        return;
      }
      buffer_.push_back(byte);
      return;
    }
    // No running status: data without its status byte is dropped.
    if (!expected_) return;
    buffer_.push_back(byte);
    if (buffer_.size() == *expected_) {
      on_message(std::span<const uint8_t>(buffer_));
      reset();
    }
    return;
  }
  reset();
  buffer_.push_back(byte);
  if (byte < 0xC0 || (byte >= 0xE0 && byte < 0xF0) || byte == 0xF2) {
    expected_ = 3;
  } else if (byte < 0xE0 || byte == 0xF1 || byte == 0xF3) {
    expected_ = 2;
  } else if (byte == 0xF6) {
    on_message(std::span<const uint8_t>(buffer_));
    reset();
  }
  // F4, F5, F9 and FD expect nothing: the data after them is dropped.
}

template <class OnPacket>
void each_packet(std::span<const uint8_t> message, OnPacket&& on_packet) {
  if (message.empty()) return;
  if (message.size() >= 2 && message.front() == 0xF0 && message.back() == 0xF7) {
    auto payload = message.subspan(1, message.size() - 2);
    const size_t chunks = payload.empty() ? 1 : (payload.size() + 5) / 6;
    for (size_t i = 0; i < chunks; ++i) {
      const uint32_t status = chunks == 1 ? 0 : i == 0 ? 1 : i + 1 == chunks ? 3 : 2;
      auto chunk = payload.subspan(i * 6, std::min<size_t>(6, payload.size() - i * 6));
      uint8_t bytes[6] = {};
      for (size_t k = 0; k < chunk.size(); ++k) bytes[k] = chunk[k];
      const uint32_t words[2] = {
          0x30000000u | status << 20 | static_cast<uint32_t>(chunk.size()) << 16 | uint32_t{bytes[0]} << 8 | bytes[1],
          uint32_t{bytes[2]} << 24 | uint32_t{bytes[3]} << 16 | uint32_t{bytes[4]} << 8 | bytes[5]};
      on_packet(std::span<const uint32_t>(words));
    }
    return;
  }
  const uint32_t type = message[0] < 0xF0 ? 2 : 1;
  const uint32_t data1 = message.size() > 1 ? message[1] : 0;
  const uint32_t data2 = message.size() > 2 ? message[2] : 0;
  const uint32_t word[1] = {type << 28 | uint32_t{message[0]} << 16 | data1 << 8 | data2};
  on_packet(std::span<const uint32_t>(word));
}

}  // namespace tavrin::shell::midi_virtual
