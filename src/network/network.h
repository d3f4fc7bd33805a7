// The local-network switches as the application holds them: managed state, the operations the network
// media services call, the page-load step and the commands of the web UI.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "network/feature.h"
#include "network/local_network.h"
#include "network/self_test.h"
#include "webview/App.h"

namespace tavrin::shell::network {

// The close-all operation of each gated service. Managed state, so that tests put a recording table
// in place before the feature registers the services' own.
struct GatedClosers {
  using Close = std::function<void(webview::App& app)>;
  Close osc;
  Close ndiSend;
  Close ndi;
  Close networkMidi;
};

// Makes LocalNetwork (every switch off, every system state available) and the services' closers managed.
webview::Builder register_(webview::Builder builder);

// Nothing when the feature's switch is on; the "is off" text otherwise, also when the switches were
// never managed. Openers rely on `network_set` storing the flag before it closes; see
// LocalNetwork::require_on. Any thread.
std::optional<std::string> require_on(webview::App& app, NetworkFeature feature);

// Sets one switch; turning it off closes what it gates with no lock held. Any thread.
player::Result<FeatureState> network_set(webview::App& app, LocalNetwork& network, NetworkFeature feature,
                                         bool enabled);

// The page-load step: every switch off, then OSC, NDI send, NDI receive and network MIDI closed in that
// order. Reports nothing to its caller. Main thread.
void on_page_load(webview::App& app);

// The commands. network_state and network_set run inside the dispatch; network_self_test on a task.
void network_state_command(webview::Invoke& call);
void network_set_command(webview::Invoke& call);
void network_self_test_command(webview::Invoke& call);

}  // namespace tavrin::shell::network
