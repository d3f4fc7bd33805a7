#pragma once
// The nine binding installers, in the order the table runs them. Each runs on the JS thread inside the
// script host's guard, defines its globals and returns the state the host keeps exactly as long as the
// runtime; an exception fails the start.

#include <memory>

#include "host/PlayerBindingContext.h"

namespace tavrin::player {

std::shared_ptr<void> installPlayerGlobals(jsi::Runtime&, const PlayerBindingContext&);
std::shared_ptr<void> installWebGpu(jsi::Runtime&, const PlayerBindingContext&);
std::shared_ptr<void> installSkia(jsi::Runtime&, const PlayerBindingContext&);
std::shared_ptr<void> installYoga(jsi::Runtime&, const PlayerBindingContext&);
std::shared_ptr<void> installEngineBinding(jsi::Runtime&, const PlayerBindingContext&);
std::shared_ptr<void> installAccessibility(jsi::Runtime&, const PlayerBindingContext&);
std::shared_ptr<void> installVideo(jsi::Runtime&, const PlayerBindingContext&);
std::shared_ptr<void> installExport(jsi::Runtime&, const PlayerBindingContext&);
std::shared_ptr<void> installLiveSources(jsi::Runtime&, const PlayerBindingContext&);

}  // namespace tavrin::player
