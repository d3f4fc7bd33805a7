#pragma once
// The single-line JSON messages the native side writes: events for the host and messages for the program,
// and the one reader of program output, which takes the MIDI-out events out of a "midiOut" line.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/PlayerMidiMessage.h"

namespace tavrin::player {

// Events for the host.
std::string runtimeErrorJson(std::string_view message, std::string_view source);
std::string programLostJson(std::string_view reason);
std::string diagnosticJson(std::string_view level, std::string_view message);
std::string audioDeviceJson(std::string_view change, std::string_view deviceId, std::string_view message,
                            uint64_t threadId, AudioDeviceRate rate);

// Messages for the program.
std::string midiMessageJson(const PlayerMidiMessage* messages, size_t count);
std::string hostTransportJson(std::optional<int64_t> jump, std::optional<uint32_t> midiHorizon,
                              std::optional<double> tempo);
// The state must itself be a JSON value: it is inserted unchanged between these two.
inline constexpr std::string_view kStateLoadHead = "{\"action\":\"load\",\"kind\":\"state\",\"state\":";
inline constexpr std::string_view kStateLoadTail = ",\"version\":1}";
std::string stateLoadJson(std::string_view state);
std::string pathChosenJson(std::string_view requestId, const std::optional<std::string>& path);

// The MIDI-out events of a "midiOut" line; empty when the line is not a well-formed "midiOut" line.
// The line need not be NUL-terminated: nothing past its end is read.
std::optional<std::vector<PlayerMidiMessage>> readMidiOutEvent(std::string_view line);

}  // namespace tavrin::player
