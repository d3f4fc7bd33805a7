/*
 * Builds the application by passing one builder through a fixed list of registration steps. Each
 * step takes the builder over and returns it for the next, so the order of the list is the order
 * of registration.
 */
#include "features.h"

#include "audio_bridge/audio_bridge.h"
#include "capture/registry.h"
#include "crash_reports.h"
#include "files/access.h"
#include "frames/commands.h"
#include "links.h"
#include "midi/watch.h"
#include "midi_virtual/virtual_ports.h"
#include "navigation.h"
#include "network/network.h"
#include "ndi/plugin.h"
#include "ndi_send/plugin.h"
#include "network_midi/network_midi.h"
#include "osc/osc.h"
#include "player/player.h"
#include "page_load.h"
#include "single_instance.h"
#include "storage.h"
#include "updates.h"

namespace tavrin::shell {

namespace menu {
webview::Builder register_(webview::Builder builder) { return builder; }
}  // namespace menu

namespace features {

// The size is part of the type, here and in the header, so adding or removing a feature means
// changing the number in each place. With too few rows the array would still compile, and its tail
// would hold null steps that register_all would call.
const std::array<Feature, 20>& table() {
  static const std::array<Feature, 20> features = {{
      {"single_instance", single_instance::register_},
      {"crash_reports", crash_reports::register_},
      {"storage", storage::register_},
      {"navigation", navigation::register_},
      {"menu", menu::register_},
      {"updates", updates::register_},
      {"midi", midi::register_},
      {"midi_virtual", midi_virtual::register_},
      {"network", network::register_},
      {"network_midi", network_midi::register_},
      {"osc", osc::register_},
      {"audio_bridge", audio_bridge::register_},
      {"frames", frames::register_},
      {"capture", capture::register_},
      // Before NDI: its set-ups read whether the player owns previews, and set-ups run in this order.
      {"player", player::register_},
      {"ndi", ndi::register_},
      {"ndi_send", ndi_send::register_},
      {"page_load", page_load::register_},
      {"files", files::register_},
      {"links", links::register_},
  }};
  return features;
}

webview::Builder register_all(webview::Builder builder) {
  // The builder is moved into each step and replaced by what the step returns, so a step has to
  // hand back the builder that later features are to extend.
  for (const auto& feature : table()) builder = feature.step(std::move(builder));
  return builder;
}

}  // namespace features

}  // namespace tavrin::shell
