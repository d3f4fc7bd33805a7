/*
 * Runs installer rows in order against a new runtime and collects their states, which the caller
 * owns and later hands to releaseInOrder. A failed install goes through the same release, so both
 * ends of a runtime's life drop states in one order.
 */
#include "host/PlayerBindings.h"

#include <array>

#include "host/PlayerInstallers.h"

namespace tavrin::player {

namespace {

constexpr std::array<PlayerBindingInstaller, 9> kInstallers = {{
    {"globals", &installPlayerGlobals},
    {"webgpu", &installWebGpu},
    {"skia", &installSkia},
    {"yoga", &installYoga},
    {"audio", &installEngineBinding},
    {"accessibility", &installAccessibility},
    {"video", &installVideo},
    {"export", &installExport},
    {"liveSources", &installLiveSources},
}};

}  // namespace

void releaseInOrder(std::vector<std::shared_ptr<void>>& states) {
  // Each state is reset by hand because clearing a vector promises no order of destruction; by the
  // time clear runs, only empty pointers are left.
  for (auto& state : states) state.reset();
  states.clear();
}

std::span<const PlayerBindingInstaller> playerBindingInstallers() { return kInstallers; }

std::vector<std::shared_ptr<void>> installPlayerBindings(jsi::Runtime& runtime, const PlayerBindingContext& context,
                                                         std::span<const PlayerBindingInstaller> installers) {
  std::vector<std::shared_ptr<void>> states;
  states.reserve(installers.size());
  try {
    for (const PlayerBindingInstaller& row : installers)
      states.push_back(row.install ? row.install(runtime, context) : nullptr);
  } catch (...) {
    releaseInOrder(states);
    throw;
  }
  return states;
}

}  // namespace tavrin::player
