#pragma once
// The fixed table of binding installers and the loop that runs it for each new runtime.

#include <memory>
#include <span>
#include <vector>

#include "host/PlayerBindingContext.h"

namespace tavrin::player {

// "globals", "webgpu", "skia", "yoga", "audio", "accessibility", "video", "export", "liveSources".
// "skia" draws into the device that "webgpu" made, so it must come after it.
std::span<const PlayerBindingInstaller> playerBindingInstallers();

// One state per row, in row order (an empty state still takes its place). When an installer throws, the
// states made so far are released first one first, later rows do not run, and the exception goes on.
std::vector<std::shared_ptr<void>> installPlayerBindings(jsi::Runtime& runtime, const PlayerBindingContext& context,
                                                         std::span<const PlayerBindingInstaller> installers);

// First state first: a state's destructor may still use the runtime that later rows' states rely on.
void releaseInOrder(std::vector<std::shared_ptr<void>>& states);

}  // namespace tavrin::player
