// Placeholder until the display-list binding is built: defines no `__tavrinSkia` and keeps nothing.
#include "host/PlayerInstallers.h"

namespace tavrin::player {

std::shared_ptr<void> installSkia(jsi::Runtime&, const PlayerBindingContext&) { return nullptr; }

}  // namespace tavrin::player
