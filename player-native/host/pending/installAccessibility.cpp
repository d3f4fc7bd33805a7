// Placeholder until the accessibility binding is built: keeps the shared tree and defines no
// `__tavrinAccessibility`.
#include "host/PlayerInstallers.h"

namespace tavrin::player {

namespace {

struct PendingAccessibility {
  std::shared_ptr<PlayerAccessibility> accessibility;
};

}  // namespace

std::shared_ptr<void> installAccessibility(jsi::Runtime&, const PlayerBindingContext& context) {
  return std::make_shared<PendingAccessibility>(PendingAccessibility{context.accessibility});
}

}  // namespace tavrin::player
