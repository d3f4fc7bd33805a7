#include "midi/watch.h"

#include <system_error>
#include <thread>

#include "webview/Panic.h"

namespace tavrin::shell::midi {

namespace {

constexpr std::string_view kNotManaged = "the MIDI state was never managed";

std::shared_ptr<Midi> managed(webview::App& app) {
  auto midi = app.state<Midi>();
  if (!midi) webview::panic(kNotManaged);
  return midi;
}

}  // namespace

// App::emit cannot fail, so the stderr line for an event that could not be sent never arises here.
Announce announce_to(webview::App& app) {
  return [&app](const MidiPorts& ports) { app.emit(kPortsChanged, webview::Json::parse(to_json(ports))); };
}

webview::Builder register_(webview::Builder builder) {
  builder.manage(std::make_shared<Midi>());
  return builder;
}

void refresh(Midi& midi, const Announce& announce) {
  if (auto changed = midi.refresh_ports()) announce(*changed);
}

void refresh(webview::App& app) { refresh(*managed(app), announce_to(app)); }

void start_polling(std::shared_ptr<Midi> midi, Announce announce, std::chrono::milliseconds period) {
  Midi::Watcher& watcher = midi->watcher;
  std::lock_guard guard(watcher.lock);
  if (watcher.stopping || watcher.thread.joinable()) return;
  try {
    // The state owns the thread and joins it before it goes, so the thread holds no reference of its own.
    watcher.thread = std::thread([midi = midi.get(), announce = std::move(announce), period] {
      Midi::Watcher& watcher = midi->watcher;
      for (;;) {
        {
          std::unique_lock wait(watcher.lock);
          if (watcher.wake.wait_for(wait, period, [&] { return watcher.stopping; })) return;
        }
        // Without a sequencer ALSA and RtMidi print at every attempt, and the listing could only fail.
        if (midi->sequencer_present()) refresh(*midi, announce);
      }
    });
  } catch (const std::system_error&) {
    thread_spawn_failed();
  }
}

void stop_watching(webview::App& app) {
  if (auto midi = app.state<Midi>()) midi->stop_watching();
}

void start_polling(webview::App& app) { start_polling(managed(app), announce_to(app)); }

void on_page_load(webview::App& app) { managed(app)->on_page_load(); }

}  // namespace tavrin::shell::midi
