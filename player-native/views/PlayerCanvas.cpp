/*
 * Answers every GPU adapter query with "not implemented" and leaves the record untouched.
 */
#include "views/PlayerCanvas.h"

namespace tavrin::player {

TavrinPlayerStatus readGpuAdapter(void*, TavrinPlayerGpuAdapter&) { return TAVRIN_PLAYER_NOT_IMPLEMENTED; }

}  // namespace tavrin::player
