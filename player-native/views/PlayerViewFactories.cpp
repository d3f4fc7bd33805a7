// The view kinds this build can make.
#include "views/LinuxFrameSinkView.h"
#include "views/LinuxPlayerView.h"
#include "views/PlayerView.h"

namespace tavrin::player {

namespace {

constexpr PlayerViewFactory kFactories[] = {
    {TAVRIN_PLAYER_VIEW_X11_CHILD, &createLinuxPlayerView},
    {TAVRIN_PLAYER_VIEW_FRAME_SINK, &createLinuxFrameSinkView},
};

}  // namespace

std::span<const PlayerViewFactory> playerViewFactories() { return kFactories; }

// Entries are tried in table order and one whose make is null is passed over, so a later entry of
// the same kind can still match. The result points into the caller's span and lives no longer than
// its storage.
const PlayerViewFactory* findViewFactory(std::span<const PlayerViewFactory> factories, uint32_t kind) {
  for (const PlayerViewFactory& factory : factories)
    if (factory.kind == kind && factory.make) return &factory;
  return nullptr;
}

}  // namespace tavrin::player
