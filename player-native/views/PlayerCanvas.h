#pragma once
// What the presentation needs of a player canvas, and the GPU adapter record.

#include <jsi/jsi.h>

#include <functional>
#include <memory>

#include "gpu/PlayerCanvasContext.h"
#include "tavrin_player.h"

namespace tavrin::player {

using PlayerCanvasReader = std::function<std::shared_ptr<PlayerCanvasState>(jsi::Runtime&, const jsi::Value&)>;

// Fills the record from the device's adapter; 4 where the platform cannot say.
TavrinPlayerStatus readGpuAdapter(void* device, TavrinPlayerGpuAdapter& record);

}  // namespace tavrin::player
