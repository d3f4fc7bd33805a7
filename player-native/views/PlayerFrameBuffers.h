#pragma once
// The player's frame pools for frame sinks, shared by the player and every frame-sink view. Pools are made
// when the GPU side presents to a sink; until then no buffer is ever lent to the host.

#include <cstdint>

#include "tavrin_player.h"

namespace tavrin::player {

class PlayerFrameBuffers {
 public:
  // Any thread. Takes the fence descriptor in every case: 0 when the host held a buffer of that id, else the
  // descriptor is closed and the answer is 1.
  TavrinPlayerStatus release(uint32_t bufferId, int fenceFd);
  // JS thread: frees retired pools that the host no longer holds.
  void sweep();
  // JS thread: frees every pool, lent buffers included.
  void destroy();
};

}  // namespace tavrin::player
