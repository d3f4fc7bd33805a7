// The web UI's MIDI commands: their bodies on the MIDI state, and the forms the dispatcher calls, which read
// the managed state and the arguments of the call and answer it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "midi/state.h"
#include "midi/watch.h"
#include "webview/Invoke.h"

namespace tavrin::shell::midi {

inline constexpr std::string_view kSelfTestPort = "Tavrin Self-Test";
inline constexpr std::string_view kSelfTestUmpPort = "Tavrin Self-Test MIDI 2.0";
inline constexpr std::string_view kSelfTestNotRequested = "the self-test was not requested";
inline constexpr std::string_view kUmpMissing = "missing";
// Note On, channel 0, note 60, velocity 100; and the same as a MIDI 2.0 note at full velocity.
inline constexpr std::array<uint8_t, 3> kSelfTestNote = {0x90, 0x3C, 0x64};
inline constexpr std::array<uint32_t, 2> kSelfTestUmpNote = {0x40903C00, 0xFFFF0000};

// --- bodies ---

// Refreshes the listing (announcing a change), starts the watcher on the first call for this state, and
// answers the stored listing.
MidiPorts midi_ports(Midi& midi, const Announce& announce, const std::function<void()>& start_watching);
// "missing" unless some source answers that UMP is ready.
std::optional<std::string> midi_ump_status(Midi& midi);
uint64_t midi_clock_now();

// A UMP input whose packets reach `page` (a byte channel with `sendBytes`) as stamped frames.
template <class Page>
Result<uint64_t> midi_open_ump_input(Midi& midi, std::string_view id, Page page) {
  return midi.registry.open_input(id, ump_input_callback(std::move(page), midi.clock()));
}

// Publish the self-test port once per process and, with `write`, play the test note into it at once.
Result<std::string> midi_self_test_port(bool self_test_requested, Midi& midi, bool write);
Result<std::string> midi_self_test_ump_port(bool self_test_requested, Midi& midi, bool write);

// --- the dispatcher's forms (arguments already checked by the dispatcher) ---
namespace command {

void midi_ports(webview::Invoke& call);
void midi_ump_status(webview::Invoke& call);
void midi_clock_now(webview::Invoke& call);
void midi_open_input(webview::Invoke& call);
void midi_close_input(webview::Invoke& call);
void midi_open_output(webview::Invoke& call);
void midi_close_output(webview::Invoke& call);
void midi_clear_output(webview::Invoke& call);
void midi_send(webview::Invoke& call);
void midi_open_ump_input(webview::Invoke& call);
void midi_close_ump_input(webview::Invoke& call);
void midi_open_ump_output(webview::Invoke& call);
void midi_close_ump_output(webview::Invoke& call);
void midi_send_ump(webview::Invoke& call);
// Whether this run is a self-test is the caller's to say.
void midi_self_test_port(webview::Invoke& call, bool self_test_requested);
void midi_self_test_ump_port(webview::Invoke& call, bool self_test_requested);

}  // namespace command

}  // namespace tavrin::shell::midi
