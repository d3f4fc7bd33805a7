// The four local-network features, their JSON names, and how a command argument names one.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "webview/Args.h"

namespace tavrin::shell::network {

enum class NetworkFeature { Osc = 0, Link = 1, Ndi = 2, NetworkMidi = 3 };

// Whether the operating system lets a feature use the local network at all.
enum class SystemState { Available = 0, Denied = 1 };

struct FeatureName {
  NetworkFeature feature;
  std::string_view json;
};

// In feature order; every switch table is indexed by it.
inline constexpr std::array<FeatureName, 4> kFeatures = {{
    {NetworkFeature::Osc, "osc"},
    {NetworkFeature::Link, "link"},
    {NetworkFeature::Ndi, "ndi"},
    {NetworkFeature::NetworkMidi, "networkMidi"},
}};

inline constexpr size_t index(NetworkFeature feature) { return static_cast<size_t>(feature); }

std::string_view json_name(NetworkFeature feature);
std::string_view json_name(SystemState state);
std::optional<NetworkFeature> feature_named(std::string_view name);

// The feature a JSON value names: its name as a text, or an object whose one member is named after a
// feature and holds null. Throws ConversionError naming the four accepted names in order.
NetworkFeature read_feature(const webview::Json& value);

}  // namespace tavrin::shell::network

namespace tavrin::webview::args {

template <>
struct Reader<shell::network::NetworkFeature> {
  static shell::network::NetworkFeature read(const Json& value) { return shell::network::read_feature(value); }
};

}  // namespace tavrin::webview::args
