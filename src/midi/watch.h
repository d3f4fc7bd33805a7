// The MIDI feature's place in the application: its registration, the port watching that announces
// "midi://ports-changed", and its page-load teardown.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "midi/state.h"
#include "webview/App.h"

namespace tavrin::shell::midi {

inline constexpr std::string_view kPortsChanged = "midi://ports-changed";

// Manages one `Midi` for the whole run.
webview::Builder register_(webview::Builder builder);

// Hands a changed listing to whoever announces it.
using Announce = std::function<void(const MidiPorts& ports)>;

// Emits "midi://ports-changed" with the listing to every window of the application.
Announce announce_to(webview::App& app);

// Refreshes the listing and announces it when it changed. Any thread.
void refresh(Midi& midi, const Announce& announce);
// The same on the managed `Midi`, announced to every window.
void refresh(webview::App& app);

// Starts the poll thread, once: every `period`, a refresh when the sequencer is present (a listing
// without one could only fail). A thread that cannot start is fatal.
void start_polling(std::shared_ptr<Midi> midi, Announce announce,
                   std::chrono::milliseconds period = std::chrono::seconds(1));
void start_polling(webview::App& app);
// At exit: ends the poll thread, whose announcements reach the application, before the application goes.
void stop_watching(webview::App& app);

// Closes the previous page's MIDI connections.
void on_page_load(webview::App& app);

}  // namespace tavrin::shell::midi
