#include "views/PlayerFrameBuffers.h"

#include <unistd.h>

namespace tavrin::player {

TavrinPlayerStatus PlayerFrameBuffers::release(uint32_t, int fenceFd) {
  // No pool has lent a buffer, so every id is unknown.
  if (fenceFd >= 0) ::close(fenceFd);
  return TAVRIN_PLAYER_INVALID_ARGUMENT;
}

// Without pools there is nothing to free.
void PlayerFrameBuffers::sweep() {}
void PlayerFrameBuffers::destroy() {}

}  // namespace tavrin::player
