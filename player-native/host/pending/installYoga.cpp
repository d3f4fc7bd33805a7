// Placeholder until the layout binding is built: keeps the release queue and defines no `__tavrinYoga`.
#include "host/PlayerInstallers.h"

namespace tavrin::player {

namespace {

struct PendingYoga {
  std::shared_ptr<JsReleaseQueue> releases;
};

}  // namespace

std::shared_ptr<void> installYoga(jsi::Runtime&, const PlayerBindingContext& context) {
  return std::make_shared<PendingYoga>(PendingYoga{context.releases});
}

}  // namespace tavrin::player
