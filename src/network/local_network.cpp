/*
 * Keeps the on/off flag and system state of each network feature, and closes the services behind a
 * feature when it is switched off. Changes are made under the mutex, and the closers are called
 * after it is released. Feature names in messages and JSON come from the shared feature table.
 */
#include "network/local_network.h"

namespace tavrin::shell::network {

namespace {

constexpr std::array<Gated, 1> kOscGated = {Gated::Osc};
// Order matters to callers, who close from left to right: senders go before the NDI service
// itself.
constexpr std::array<Gated, 2> kNdiGated = {Gated::NdiSend, Gated::Ndi};
constexpr std::array<Gated, 1> kNetworkMidiGated = {Gated::NetworkMidi};
constexpr std::array<Gated, 4> kEveryGated = {Gated::Osc, Gated::NdiSend, Gated::Ndi, Gated::NetworkMidi};

std::string withFeature(std::string_view pattern, NetworkFeature feature) {
  std::string text(pattern);
  // 9 is the length of the placeholder. A pattern without it would make replace throw.
  text.replace(text.find("{feature}"), 9, json_name(feature));
  return text;
}

}  // namespace

std::span<const Gated> gated_by(NetworkFeature feature) {
  switch (feature) {
    case NetworkFeature::Osc: return kOscGated;
    case NetworkFeature::Link: return {};
    case NetworkFeature::Ndi: return kNdiGated;
    case NetworkFeature::NetworkMidi: return kNetworkMidiGated;
  }
  return {};
}

Switches LocalNetwork::switches() const {
  std::lock_guard lock(mutex_);
  return switches_;
}

std::optional<std::string> LocalNetwork::require_on(NetworkFeature feature) const {
  bool on;
  {
    std::lock_guard lock(mutex_);
    on = switches_[index(feature)].enabled;
  }
  if (on) return std::nullopt;
  return withFeature(kOffMessage, feature);
}

player::Result<FeatureState> LocalNetwork::set(NetworkFeature feature, bool enabled, const CloseGated& close) {
  SystemState system;
  {
    std::lock_guard lock(mutex_);
    auto& entry = switches_[index(feature)];
    // Tested before the store, so a refusal leaves the flag as it was. Turning a denied feature
    // off is still allowed.
    if (enabled && entry.system == SystemState::Denied) return player::Error{withFeature(kDeniedMessage, feature)};
    entry.enabled = enabled;
    system = entry.system;
  }
  // A closer may call back into this object, which would deadlock on the non-recursive mutex if it
  // were still held. An empty closer is skipped.
  if (!enabled && close) {
    for (Gated gated : gated_by(feature)) close(gated);
  }
  return FeatureState{enabled, system};
}

void LocalNetwork::reset(const CloseGated& close) {
  {
    std::lock_guard lock(mutex_);
    switches_.fill(FeatureState{});
  }
  if (!close) return;
  for (Gated gated : kEveryGated) close(gated);
}

void LocalNetwork::set_system(NetworkFeature feature, SystemState state) {
  std::lock_guard lock(mutex_);
  // The enabled flag stays untouched: a feature denied while on remains on, and require_on still
  // lets it pass.
  switches_[index(feature)].system = state;
}

webview::OrderedJson to_json(const FeatureState& state) {
  webview::OrderedJson json = webview::OrderedJson::object();
  json["enabled"] = state.enabled;
  json["system"] = json_name(state.system);
  return json;
}

webview::OrderedJson to_json(const Switches& switches) {
  webview::OrderedJson json = webview::OrderedJson::object();
  for (const auto& entry : kFeatures) json[std::string(entry.json)] = to_json(switches[index(entry.feature)]);
  return json;
}

}  // namespace tavrin::shell::network
