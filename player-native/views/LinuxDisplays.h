#pragma once
// The X server's outputs as the displays a performance window can go to.

#include <xcb/xcb.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tavrin_player.h"

namespace tavrin::player {

struct Output {
  std::string name;
  int16_t x = 0;
  int16_t y = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  bool primary = false;
};

// The connected outputs with a lit CRTC, primary first; one "Screen" output covering the screen when RandR
// is missing or lists none.
std::vector<Output> listOutputs(xcb_connection_t* connection, const xcb_screen_t& screen);

// Any thread; opens a connection of its own to the default display.
TavrinPlayerStatus listLinuxDisplays(TavrinPlayerDisplayCallback callback, void* user);

}  // namespace tavrin::player
