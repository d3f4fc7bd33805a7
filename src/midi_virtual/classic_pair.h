// The MIDI 1.0 virtual pair "Tavrin" through the MIDI port library, and its self-test peer.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "midi/port_library.h"
#include "midi_virtual/system.h"

namespace tavrin::shell::midi_virtual::classic_pair {

inline constexpr std::string_view kPortName = "Tavrin";
inline constexpr std::string_view kPeerName = "Tavrin Self-Test Peer";
inline constexpr std::string_view kNoPort = "no virtual MIDI port named ";

Result<std::unique_ptr<midi::InputClient>> input(midi::PortLibrary& library, std::string_view client_name);
Result<std::unique_ptr<midi::OutputClient>> output(midi::PortLibrary& library, std::string_view client_name);

// Opens the pair; `deliver` gets every packet that arrives at its input, with the library's time.
Result<Pair> open(midi::PortLibrary& library, UmpSink deliver);

// The first listed port that is "Tavrin" of client "Tavrin"; unreadable names are skipped. The page's own
// MIDI 1.0 connections bear the same names, and the library cannot tell the pair's ports from them.
std::optional<midi::LibraryPort> find(midi::PortLister& client);

// A peer connected to the pair's two ports.
Result<std::unique_ptr<Peer>> peer(midi::PortLibrary& library);

}  // namespace tavrin::shell::midi_virtual::classic_pair
