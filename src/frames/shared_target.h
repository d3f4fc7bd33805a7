// A publication that can receive the player's view as a shared GPU texture. None exists on Linux: every
// publication here answers no target, and the player's view goes out as copies.
#pragma once

#include <cstdint>

#include "frames/frame.h"

namespace tavrin::shell::frames {

class SharedTarget {
 public:
  virtual ~SharedTarget() = default;
  // The texture the player copies its view into.
  virtual SharedTexture texture() = 0;
  // Called on the player's threads each time a new frame is in the texture; must not block.
  virtual void copied(uint64_t time_stamp) = 0;
};

}  // namespace tavrin::shell::frames
