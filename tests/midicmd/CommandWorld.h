// The MIDI state of the commands on both faces of the fake sequencer: the MIDI 1.0 source and the virtual
// ports on the fake MIDI port library, the ALSA UMP source on the fake libasound, a MIDI 1.0 keyboard
// "Keys" and a UMP synthesiser "Synth", and a clock the test moves.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "MidiWorld.h"
#include "VirtualWorld.h"
#include "midi/alsa_ump_source.h"
#include "midi/classic_source.h"
#include "midi/commands.h"
#include "midi/state.h"

namespace tavrin::test::midicmd {

using midiseq::Address;
using midistate::ManualClock;
using midistate::RecordingPage;
using shell::midi::Midi;

inline constexpr uint32_t kUmpCaps = 0x63;  // read, write and both subscriptions

struct CommandWorld : midivirtual::VirtualWorld {
  ManualClock clock;
  int keys = sequencer->add_client("Keys", 1);
  Address keys_out = sequencer->add_port(keys, 0, "Keys out", midiseq::kTypeMidiGeneric, midivirtual::kOutCaps);
  Address keys_in = sequencer->add_port(keys, 1, "Keys in", midiseq::kTypeMidiGeneric, midivirtual::kInCaps);
  // A UMP device: type 0, so the MIDI 1.0 listing leaves it out.
  int synth = sequencer->add_client("Synth", 2);
  Address synth_port = sequencer->add_port(synth, 0, "Synth", 0, kUmpCaps);
  std::shared_ptr<Midi> midi;

  // `real_clock`: the shell's own clock instead of the test's.
  explicit CommandWorld(bool real_clock = false) {
    clock.set(1'000'000);
    std::vector<std::shared_ptr<shell::midi::PortSource>> sources = {
        std::make_shared<shell::midi::ClassicSource>(library), std::make_shared<shell::midi::AlsaUmpSource>(), ports};
    midi = std::make_shared<Midi>(
        Midi::Setup{library, std::move(sources), real_clock ? shell::midi::MicrosClock(shell::midi::clock_micros) : clock.fn()});
  }

  // Connections close while the fake libasound is still attached: the scheduler threads share the maps and
  // may let them go after the world is gone.
  ~CommandWorld() {
    midi->on_page_load();
    midi.reset();
  }
  CommandWorld(const CommandWorld&) = delete;
  CommandWorld& operator=(const CommandWorld&) = delete;

  static std::string ump_id(Address port) { return "alsa:" + port.text(); }

  // The address of the first port with this name.
  std::optional<Address> port_named(const std::string& name) const {
    for (const auto& info : sequencer->enumerate()) {
      if (info.port_name == name) return info.address;
    }
    return std::nullopt;
  }
  size_t ports_named(const std::string& name) const {
    size_t count = 0;
    for (const auto& info : sequencer->enumerate()) count += info.port_name == name ? 1 : 0;
    return count;
  }
};

// Little-endian reading of a UMP input frame: the stamp, then the words.
struct Frame {
  uint64_t stamp = 0;
  std::vector<uint32_t> words;
};
inline Frame decode_frame(const std::vector<uint8_t>& bytes) {
  Frame frame;
  for (int i = 7; i >= 0; --i) frame.stamp = frame.stamp << 8 | bytes.at(static_cast<size_t>(i));
  for (size_t at = 8; at + 4 <= bytes.size(); at += 4) {
    frame.words.push_back(uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
                          uint32_t(bytes[at + 3]) << 24);
  }
  return frame;
}

}  // namespace tavrin::test::midicmd
