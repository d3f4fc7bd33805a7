// One unit of frame-sink work, carried from the player's threads to the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <variant>
#include <vector>

#include "player/compositor/route/Route.h"
#include "player/fd.h"
#include "tavrin_player.h"

namespace tavrin::shell::player::compositor {

using Clock = std::chrono::steady_clock;

// A buffer the player announced, with the plane descriptors duplicated for the shell.
struct Added {
  TavrinPlayerFrameBuffer buffer;
  std::vector<Fd> fds;
};

// A buffer the player withdrew.
struct Removed {
  uint32_t id = 0;
};

// A frame ready in one of the announced buffers.
struct Ready {
  TavrinPlayerFrameReady frame;
  Clock::time_point received;
  Fd fence;
};

// The player's "frameRoute" event as read.
struct FrameRoute {
  RouteEvent event;
};

// Dropping an event closes the descriptors it owns.
using SinkEvent = std::variant<Added, Removed, Ready, FrameRoute>;

}  // namespace tavrin::shell::player::compositor
