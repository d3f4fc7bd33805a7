/*
 * Translates between network features and their JSON names, with kFeatures as the single source
 * for lookups in both directions and for the error text. A command argument is first reduced to a
 * name, then looked up by exact match.
 */
#include "network/feature.h"

namespace tavrin::shell::network {

namespace {

// "\"osc\", \"link\", \"ndi\" or \"networkMidi\"", from the one table.
std::string acceptedNames() {
  std::string text;
  for (size_t i = 0; i < kFeatures.size(); ++i) {
    if (i > 0) text += i + 1 == kFeatures.size() ? " or " : ", ";
    text += '"';
    text += kFeatures[i].json;
    text += '"';
  }
  return text;
}

}  // namespace

// A value cast from outside the enumeration makes at throw instead of reading past the table.
std::string_view json_name(NetworkFeature feature) { return kFeatures.at(index(feature)).json; }

std::string_view json_name(SystemState state) { return state == SystemState::Denied ? "denied" : "available"; }

std::optional<NetworkFeature> feature_named(std::string_view name) {
  for (const auto& entry : kFeatures) {
    if (entry.json == name) return entry.feature;
  }
  return std::nullopt;
}

NetworkFeature read_feature(const webview::Json& value) {
  std::optional<NetworkFeature> feature;
  if (value.is_string()) {
    feature = feature_named(value.get_ref<const std::string&>());
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    feature = feature_named(value.begin().key());
  }
  if (!feature) {
    // Built once, on the first refusal; fail throws, so the dereference below always has a value.
    static const std::string expected = acceptedNames();
    webview::args::fail(expected, value);
  }
  return *feature;
}

}  // namespace tavrin::shell::network
