/*
 * Connects the application's managed state to the local-network switches. LocalNetwork is looked
 * up in the application, and setting a switch or loading a page also hands it a callback built
 * from the managed GatedClosers table, which says how each gated service is closed. The web
 * commands read their arguments, run the operation and reply with ordered JSON or the error.
 */
#include "network/network.h"

namespace tavrin::shell::network {

namespace {

// The state's field name in the commands' refusals when it was never managed.
constexpr std::string_view kStateField = "network";

// Runs each gated closer from the application's table; a missing table or entry closes nothing.
CloseGated closersOf(webview::App& app) {
  auto table = app.state<GatedClosers>();
  if (!table) return nullptr;
  // The closer holds on to the table but only refers to app, so it must not outlive the
  // application.
  return [&app, table](Gated gated) {
    const GatedClosers::Close* close = nullptr;
    switch (gated) {
      case Gated::Osc: close = &table->osc; break;
      case Gated::NdiSend: close = &table->ndiSend; break;
      case Gated::Ndi: close = &table->ndi; break;
      case Gated::NetworkMidi: close = &table->networkMidi; break;
    }
    // Both tests matter: a value outside the switch leaves the pointer null, and calling an empty
    // std::function throws.
    if (close && *close) (*close)(app);
  };
}

template <class T>
void answer(webview::Invoke& call, const player::Result<T>& result) {
  if (result) {
    call.reply.okOrdered(to_json(result.value()));
  } else {
    call.reply.error(result.error());
  }
}

}  // namespace

std::optional<std::string> require_on(webview::App& app, NetworkFeature feature) {
  auto network = app.state<LocalNetwork>();
  // Never managed: nothing was ever turned on.
  if (!network) return LocalNetwork().require_on(feature);
  return network->require_on(feature);
}

player::Result<FeatureState> network_set(webview::App& app, LocalNetwork& network, NetworkFeature feature,
                                         bool enabled) {
  return network.set(feature, enabled, closersOf(app));
}

void on_page_load(webview::App& app) {
  auto network = app.state<LocalNetwork>();
  auto close = closersOf(app);
  if (network) {
    network->reset(close);
  } else {
    // A temporary stands in for the missing state, so the closers still run when the switches were
    // never managed.
    LocalNetwork().reset(close);
  }
}

void network_state_command(webview::Invoke& call) {
  auto network = call.state<LocalNetwork>(kStateField);
  call.reply.okOrdered(to_json(network->switches()));
}

void network_set_command(webview::Invoke& call) {
  auto feature = call.arg<NetworkFeature>("feature");
  auto enabled = call.arg<bool>("enabled");
  auto network = call.state<LocalNetwork>(kStateField);
  answer(call, network_set(*call.app, *network, feature, enabled));
}

void network_self_test_command(webview::Invoke& call) { answer(call, network_self_test()); }

}  // namespace tavrin::shell::network
