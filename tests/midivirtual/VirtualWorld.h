// The virtual ports on both faces of the fake sequencer: the MIDI port library for the MIDI 1.0 pair and
// the fake libasound for the MIDI 2.0 pair, with a program "Outside" that plays and listens from outside.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FakeLibrary.h"
#include "UmpWorld.h"
#include "midi_virtual/linux.h"
#include "midi_virtual/virtual_ports.h"

namespace tavrin::test::midivirtual {

using midiseq::Address;
using midiseq::FakeSequencer;

inline constexpr uint32_t kOutCaps = midiseq::kCapRead | midiseq::kCapSubsRead;
inline constexpr uint32_t kInCaps = midiseq::kCapWrite | midiseq::kCapSubsWrite;

// The first port of a client named `client` whose capabilities include `caps`.
inline std::optional<Address> port_of(const FakeSequencer& sequencer, const std::string& client, uint32_t caps) {
  for (const auto& info : sequencer.enumerate()) {
    if (info.client_name == client && (info.caps & caps) == caps) return info.address;
  }
  return std::nullopt;
}

struct VirtualWorld {
  umpfake::Control& control = ump::attached_control();
  std::shared_ptr<FakeSequencer> sequencer = std::make_shared<FakeSequencer>();
  std::shared_ptr<shell::midi::PortLibrary> library = midiseq::fake_library(sequencer);
  std::shared_ptr<shell::midi_virtual::VirtualPorts> ports = std::make_shared<shell::midi_virtual::VirtualPorts>(
      std::make_unique<shell::midi_virtual::LinuxSystem>(library));
  // Another program: plays from "out" and listens on "in".
  int outside = sequencer->add_client("Outside", 0);
  Address out = sequencer->add_port(outside, 0, "out", midiseq::kTypeMidiGeneric, kOutCaps);
  Address in = sequencer->add_port(outside, 1, "in", midiseq::kTypeMidiGeneric, kInCaps);

  VirtualWorld() { control.reset(sequencer.get()); }
  ~VirtualWorld() {
    ports->close();
    control.reset(nullptr);
  }

  // The shell's MIDI 1.0 input and output ports, as others see them.
  Address midi1_input() const { return *port_of(*sequencer, "Tavrin", kInCaps); }
  Address midi1_output() const { return *port_of(*sequencer, "Tavrin", kOutCaps); }
  Address midi2_input() const { return *port_of(*sequencer, "Tavrin MIDI 2.0", kInCaps); }
  Address midi2_output() const { return *port_of(*sequencer, "Tavrin MIDI 2.0", kOutCaps); }

  // Outside writes MIDI 1.0 bytes into the shell's "Tavrin" input.
  void play(std::vector<uint8_t> bytes) {
    sequencer->subscribe(out, midi1_input());
    sequencer->emit(out, std::move(bytes), 1234);
  }
  // Outside writes one UMP packet into the shell's "Tavrin MIDI 2.0" destination.
  void play_ump(std::vector<uint32_t> words) {
    sequencer->subscribe(out, midi2_input());
    control.deliver(out, ump::ump_event(std::move(words)));
  }
  void listen_midi1() { ASSERT_TRUE(sequencer->subscribe(midi1_output(), in)); }
};

// Polls `ready` until it holds or a generous deadline passes.
template <class Ready>
bool eventually(Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tavrin::test::midivirtual
