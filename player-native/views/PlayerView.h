#pragma once
// A platform view that shows the player's output, what it may ask of the player, and the table of factories
// that make one per view kind.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tavrin_player.h"
#include "views/PlayerSurfaceSource.h"

namespace tavrin::player {

class PlayerAccessibility;
class PlayerFrameBuffers;

// The text field the program reports with a "textInput" message.
struct TextInputState {
  bool active = false;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// Filled by the player and owned by the view for its whole life. All four functions may be called from any
// thread and never take the player's view mutex.
struct PlayerViewHost {
  std::function<void(double timeMs)> frame;
  std::function<void(std::string)> postEvent;
  std::function<void(std::string)> postMessage;
  // True while the view's own clock paces frames.
  std::function<void(bool running)> clockRunning;
  std::shared_ptr<PlayerAccessibility> accessibility;
  std::shared_ptr<PlayerFrameBuffers> frameBuffers;
};

// Called with the player's view mutex held, from host threads and (the routed input calls) the JS thread.
class PlayerView {
 public:
  virtual ~PlayerView() = default;
  virtual TavrinPlayerStatus attach(const TavrinPlayerViewAttach& record) = 0;
  virtual TavrinPlayerStatus setFrame(double x, double y, double width, double height, double scale) = 0;
  virtual TavrinPlayerStatus setVisible(bool visible) = 0;
  virtual TavrinPlayerStatus detach() = 0;
  virtual TavrinPlayerStatus setMenu(const TavrinPlayerMenuItem* items, uint32_t count, const char* title) = 0;
  virtual TavrinPlayerStatus choosePath(const TavrinPlayerPathRequest& request) = 0;
  virtual PlayerSurfaceSource surface() const = 0;
  virtual bool takesInput() const = 0;
  virtual void setCursor(std::string_view) {}
  virtual void resendView() = 0;
  virtual void keyResult(uint32_t, bool) {}
  virtual void setKeyFocus(bool) {}
  virtual void setTextInput(const TextInputState&) {}
  virtual TavrinPlayerStatus tick() { return TAVRIN_PLAYER_INVALID_ARGUMENT; }
  virtual TavrinPlayerStatus setScreen(int, int, bool) { return TAVRIN_PLAYER_INVALID_ARGUMENT; }
};

using PlayerViewFactoryFunction = std::unique_ptr<PlayerView> (*)(PlayerViewHost host);

struct PlayerViewFactory {
  uint32_t kind = 0;
  PlayerViewFactoryFunction make = nullptr;
};

// This build's table.
std::span<const PlayerViewFactory> playerViewFactories();

// The first factory of that kind, or null.
const PlayerViewFactory* findViewFactory(std::span<const PlayerViewFactory> factories, uint32_t kind);

}  // namespace tavrin::player
