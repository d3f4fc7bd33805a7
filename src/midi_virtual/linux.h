// The virtual ports on the ALSA sequencer: the MIDI 1.0 pair through the MIDI port library, the MIDI 2.0
// pair "Tavrin MIDI 2.0" through the sequencer's UMP back end, and a peer for either.
#pragma once

#include <memory>
#include <string_view>

#include "midi/port_library.h"
#include "midi_virtual/system.h"

namespace tavrin::shell::midi_virtual {

inline constexpr std::string_view kMidi2PortName = "Tavrin MIDI 2.0";
inline constexpr std::string_view kNoMidi2Port = "no virtual MIDI 2.0 port named ";

class LinuxSystem final : public VirtualSystem {
 public:
  // Holds no state of its own beyond the library its MIDI 1.0 side talks through.
  explicit LinuxSystem(std::shared_ptr<midi::PortLibrary> library) : library_(std::move(library)) {}

  bool supported() override { return true; }
  Result<Pair> open_midi1(UmpSink deliver) override;
  // A destination, then a source, each through a fresh UMP back end object.
  Result<Pair> open_midi2(UmpSink deliver) override;
  Result<std::unique_ptr<Peer>> peer(bool midi2) override;

 private:
  std::shared_ptr<midi::PortLibrary> library_;
};

// A peer on the MIDI 2.0 pair, through a fresh UMP back end object.
Result<std::unique_ptr<Peer>> ump_peer();

}  // namespace tavrin::shell::midi_virtual
