#pragma once
// The player's accessibility tree, shared by the player, its views and the accessibility binding.
// The tree itself comes with the accessibility binding; until then the shared object holds nothing.

namespace tavrin::player {

class PlayerAccessibility {};

}  // namespace tavrin::player
