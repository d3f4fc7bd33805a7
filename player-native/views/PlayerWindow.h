#pragma once
// Performance windows: the window the player opens itself, what it may ask of the player, and the platform
// that opens windows and lists displays.

#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/PlayerRecords.h"
#include "tavrin_player.h"

namespace tavrin::player {

// Owned by the window; both are called on the window's event thread.
struct PlayerWindowHost {
  std::function<void()> closed;
  std::function<void(double width, double height, double scale)> resized;
};

class PlayerWindow {
 public:
  virtual ~PlayerWindow() = default;
  // A record that places a view inside the window.
  virtual TavrinPlayerViewAttach viewAttach() const = 0;
  virtual uint32_t nativeWindow() const = 0;
};

struct PlayerWindowPlatform {
  // 0 with the window in `window` (replacing what was there); the platform's status otherwise.
  TavrinPlayerStatus (*open)(const PlayerWindowOptions& options, PlayerWindowHost host,
                             std::unique_ptr<PlayerWindow>& window) = nullptr;
  // One callback per display in list order, then 0; 7 when the window system cannot be reached.
  TavrinPlayerStatus (*displays)(TavrinPlayerDisplayCallback callback, void* user) = nullptr;
};

// This build's platform, or null where a platform has no windows.
const PlayerWindowPlatform* playerWindowPlatform();

}  // namespace tavrin::player
