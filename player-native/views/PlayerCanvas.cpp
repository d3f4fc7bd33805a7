#include "views/PlayerCanvas.h"

namespace tavrin::player {

std::shared_ptr<PlayerCanvasState> readPlayerCanvas(jsi::Runtime&, const jsi::Value&) { return {}; }

TavrinPlayerStatus readGpuAdapter(void*, TavrinPlayerGpuAdapter&) { return TAVRIN_PLAYER_NOT_IMPLEMENTED; }

}  // namespace tavrin::player
