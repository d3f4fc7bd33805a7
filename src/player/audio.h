// The audio output policy's state: what the start reads and writes of it.
#pragma once

#include <optional>
#include <string>

namespace tavrin::shell::player {

struct AudioState {
  // The player plays to the null device.
  bool is_null = false;
  // The device chosen with `player_audio_select`; none means the player's default device.
  std::optional<std::string> device_id;
};

}  // namespace tavrin::shell::player
