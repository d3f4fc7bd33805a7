// The four local-network switches: each feature's enabled flag and system state under one mutex.
// Turning a switch off closes what its feature has open; the closers run with the mutex released,
// since they take the locks of their own services.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "network/feature.h"
#include "player/result.h"
#include "webview/Json.h"

namespace tavrin::shell::network {

struct FeatureState {
  bool enabled = false;
  SystemState system = SystemState::Available;
  bool operator==(const FeatureState&) const = default;
};

// Indexed by NetworkFeature.
using Switches = std::array<FeatureState, kFeatures.size()>;

// The services a switch closes when it is turned off.
enum class Gated { Osc, NdiSend, Ndi, NetworkMidi };

// What turning the feature off closes, in closing order ("link" closes nothing).
std::span<const Gated> gated_by(NetworkFeature feature);

// Closes every open instance of one gated service.
using CloseGated = std::function<void(Gated)>;

inline constexpr std::string_view kOffMessage = "{feature} is off: turn it on in Settings to use the local network";
inline constexpr std::string_view kDeniedMessage = "the system denies {feature} the local network";

class LocalNetwork {
 public:
  // Any thread.
  Switches switches() const;

  // Nothing when the feature's switch is on, whatever its system state; else the "is off" text.
  // Openers close the gap between this check and their new socket on their own side, relying on `set`
  // storing the flag before it closes: keep that order. Any thread.
  std::optional<std::string> require_on(NetworkFeature feature) const;

  // Stores the flag, then (turning off, also when already off) closes what the feature gates with the
  // lock released. Turning on a denied feature changes nothing and answers the refusal. Any thread.
  player::Result<FeatureState> set(NetworkFeature feature, bool enabled, const CloseGated& close);

  // Every switch off and every system state available, then every gated service closed in order.
  // Any thread.
  void reset(const CloseGated& close);

  // Where a query of the operating system (or a test) records what it allows. Any thread.
  void set_system(NetworkFeature feature, SystemState state);

 private:
  mutable std::mutex mutex_;
  Switches switches_{};  // guarded by mutex_
};

// {"enabled":…,"system":…}
webview::OrderedJson to_json(const FeatureState& state);
// {"osc":…,"link":…,"ndi":…,"networkMidi":…}
webview::OrderedJson to_json(const Switches& switches);

}  // namespace tavrin::shell::network
