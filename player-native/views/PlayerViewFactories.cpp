// The view kinds this build can make. The X11 child view (kind 2) and the frame-sink view (kind 3) join the
// table when they are built; until then every attach finds no factory.
#include "views/PlayerView.h"

namespace tavrin::player {

std::span<const PlayerViewFactory> playerViewFactories() { return {}; }

const PlayerViewFactory* findViewFactory(std::span<const PlayerViewFactory> factories, uint32_t kind) {
  for (const PlayerViewFactory& factory : factories)
    if (factory.kind == kind && factory.make) return &factory;
  return nullptr;
}

}  // namespace tavrin::player
