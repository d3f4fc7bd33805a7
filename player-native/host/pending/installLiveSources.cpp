// Placeholder until the live-source binding is built: keeps the live sources and defines no
// `__tavrinLiveSources`.
#include "host/PlayerInstallers.h"

namespace tavrin::player {

namespace {

struct PendingLiveSources {
  std::shared_ptr<PlayerLiveSources> liveSources;
};

}  // namespace

std::shared_ptr<void> installLiveSources(jsi::Runtime&, const PlayerBindingContext& context) {
  return std::make_shared<PendingLiveSources>(PendingLiveSources{context.liveSources});
}

}  // namespace tavrin::player
