// The player module's bytes, put into the executable at link time.
#include "player/module.h"

extern "C" const uint8_t _binary_libtavrin_player_so_start[];
extern "C" const uint8_t _binary_libtavrin_player_so_end[];

namespace tavrin::shell::player::module {

std::span<const uint8_t> carried_image() {
  return {_binary_libtavrin_player_so_start, _binary_libtavrin_player_so_end};
}

}  // namespace tavrin::shell::player::module
