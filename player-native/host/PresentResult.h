#pragma once
// What presenting a canvas value to the player's view surface came to.

namespace tavrin::player {

enum class PresentResult : int {
  presented = 0,
  skipped = 1,  // the canvas is kept and presented again before the next frame
  unshown = 2,  // nothing shows the player's output
};

}  // namespace tavrin::player
