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

// What RandR says of one output, before it is kept or dropped.
struct OutputCandidate {
  std::string name;
  bool connected = false;
  bool hasCrtc = false;
  int16_t x = 0;
  int16_t y = 0;
  uint16_t width = 0;  // of the CRTC
  uint16_t height = 0;
  bool primary = false;
};

// The outputs to offer: connected ones with a CRTC of non-zero size, primary first (otherwise in order); one
// "Screen" output of the screen's size when none is kept.
std::vector<Output> selectOutputs(const std::vector<OutputCandidate>& candidates, uint16_t screenWidth,
                                  uint16_t screenHeight);

// The connected outputs with a lit CRTC, primary first; one "Screen" output covering the screen when RandR
// is missing or lists none.
std::vector<Output> listOutputs(xcb_connection_t* connection, const xcb_screen_t& screen);

// Any thread; opens a connection of its own to the default display.
TavrinPlayerStatus listLinuxDisplays(TavrinPlayerDisplayCallback callback, void* user);

}  // namespace tavrin::player
