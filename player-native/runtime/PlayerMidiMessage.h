#pragma once
// The player's 16-byte MIDI record and the device figures that audio device events carry.

#include <cstddef>
#include <cstdint>

namespace tavrin::player {

struct PlayerMidiMessage {
  int64_t time = 0;      // sample time
  uint8_t length = 0;    // 1 to 3
  uint8_t data[3] = {};
  uint8_t clock = 0;     // 1: the time is already a sample time of the engine's clock
  uint8_t jump = 0;
};

static_assert(sizeof(PlayerMidiMessage) == 16);
static_assert(offsetof(PlayerMidiMessage, length) == 8);
static_assert(offsetof(PlayerMidiMessage, data) == 9);
static_assert(offsetof(PlayerMidiMessage, clock) == 12);
static_assert(offsetof(PlayerMidiMessage, jump) == 13);

// 0 means unknown and leaves the member out of the event.
struct AudioDeviceRate {
  uint32_t sampleRate = 0;
  uint32_t bufferFrames = 0;
};

}  // namespace tavrin::player
