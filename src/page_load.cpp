/*
 * Tears down what a page opened by walking a fixed table of named steps. The hook registered on
 * the builder forwards each page-load event, and anything but Finished runs the table from top to
 * bottom on the calling thread. Each step is a plain function that is handed the app, so the table
 * needs no captured state and can be constexpr.
 */
#include "page_load.h"

#include <array>
#include <cstdio>
#include <exception>

#include "audio_bridge/audio_bridge.h"
#include "capture/linux_screen/portal.h"
#include "frames/commands.h"
#include "midi/watch.h"
#include "midi_virtual/virtual_ports.h"
#include "network/network.h"
#include "player/audio.h"
#include "webview/Panic.h"

namespace tavrin::shell {

namespace {

constexpr std::string_view kVirtualPortsMissing = "the virtual MIDI ports were never managed";

void closeVirtualPorts(webview::App& app) {
  auto ports = app.state<midi_virtual::VirtualPorts>();
  // Missing state counts as a broken setup, not as nothing to close; the next line dereferences
  // `ports` and relies on this check.
  if (!ports) webview::panic(kVirtualPortsMissing);
  ports->close();
}

// A picker the page asked for has nobody to answer any more.
void cancelScreenPortal(webview::App&) { capture::linux_screen::cancel_requests(); }

// Array order is run order. An eighth entry does not compile until the 7 is raised, but with too
// few entries the last step would hold a null `run`.
constexpr std::array<ShutdownStep, 7> kTeardown = {{
    {"screen_portal", cancelScreenPortal},
    {"midi", midi::on_page_load},
    {"midi_virtual", closeVirtualPorts},
    {"network", network::on_page_load},
    {"audio_bridge", audio_bridge::on_page_load},
    {"frames", frames::on_page_load},
    {"player_audio", player::audio::on_page_load},
}};

}  // namespace

void runSteps(webview::App& app, std::span<const ShutdownStep> steps) {
  auto observer = app.state<StepObserver>();
  for (const auto& step : steps) {
    // Told before the step runs, so a step that throws has still been seen. Both the state and its
    // callback may be empty.
    if (observer && observer->seen) observer->seen(step.name);
    // A step owns its failures; one that escapes anyway must not keep the later steps from running.
    try {
      step.run(app);
    } catch (const std::exception& e) {
      // A string_view need not end in a NUL, so the length is passed along, as the int that `%.*s`
      // expects.
      std::fprintf(stderr, "%.*s failed: %s\n", static_cast<int>(step.name.size()), step.name.data(), e.what());
    }
  }
}

namespace page_load {

std::span<const ShutdownStep> teardown() { return kTeardown; }

void on_page_load(webview::App& app, webview::PageLoadEvent event) {
  if (event == webview::PageLoadEvent::Finished) return;
  runSteps(app, teardown());
}

webview::Builder register_(webview::Builder builder) {
  builder.onPageLoad(
      [](webview::App& app, const webview::WebviewLink&, webview::PageLoadEvent event) { on_page_load(app, event); });
  return builder;
}

}  // namespace page_load

}  // namespace tavrin::shell
