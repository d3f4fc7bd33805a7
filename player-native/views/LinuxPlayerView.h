#pragma once
// The X11 child view: a window of the player's own inside a window of its host (or of the performance window),
// kept at the parent's size, with an event thread that reads its X events, a display clock that paces frames
// while the window can be seen, input for the program and the desktop accessibility bridge.

#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "views/PlayerView.h"

namespace tavrin::player {

class LinuxDisplayClock;
class LinuxPlayerAccessibility;
class LinuxPlayerInput;

// One X connection and one window on it, shared by the view and the surface it hands out: the window lives
// until both let go. Destruction destroys the window and disconnects.
class LinuxXcbWindow {
 public:
  LinuxXcbWindow(xcb_connection_t* connection, xcb_window_t window, std::string displayName);
  ~LinuxXcbWindow();
  LinuxXcbWindow(const LinuxXcbWindow&) = delete;
  LinuxXcbWindow& operator=(const LinuxXcbWindow&) = delete;

  xcb_connection_t* connection() const { return connection_; }
  xcb_window_t window() const { return window_; }
  // Empty for the default display.
  const std::string& displayName() const { return displayName_; }

 private:
  xcb_connection_t* connection_;
  xcb_window_t window_;
  std::string displayName_;
};

// The window and its ancestors up to, not including, the root; empty when a query fails or the chain is
// longer than 64 windows.
std::vector<xcb_window_t> findAncestors(xcb_connection_t* connection, xcb_window_t window, xcb_window_t root);
// The first screen of the connection whose root is `root`.
const xcb_screen_t* screenOf(xcb_connection_t* connection, xcb_window_t root);

class LinuxPlayerView final : public PlayerView {
 public:
  explicit LinuxPlayerView(PlayerViewHost host);
  ~LinuxPlayerView() override;
  LinuxPlayerView(const LinuxPlayerView&) = delete;
  LinuxPlayerView& operator=(const LinuxPlayerView&) = delete;

  TavrinPlayerStatus attach(const TavrinPlayerViewAttach& record) override;
  TavrinPlayerStatus setFrame(double x, double y, double width, double height, double scale) override;
  TavrinPlayerStatus setVisible(bool visible) override;
  TavrinPlayerStatus detach() override;
  TavrinPlayerStatus setMenu(const TavrinPlayerMenuItem*, uint32_t, const char*) override;
  TavrinPlayerStatus choosePath(const TavrinPlayerPathRequest&) override;
  PlayerSurfaceSource surface() const override;
  bool takesInput() const override;
  void setCursor(std::string_view name) override;
  void resendView() override;
  void keyResult(uint32_t id, bool taken) override;
  void setKeyFocus(bool focus) override;

  // The input's text mode, "none" without input.
  std::string textMode() const;
  // Runs the clock rule again (also done on every visibility change the server reports).
  void updateClock();
  // The child window's id while attached, else 0 (tests).
  uint32_t childWindow() const;

 private:
  // Mutex held.
  void postView();
  void applyClockRule();
  void stopClock();

  void readEvents();
  void placeAccessibility();

  const PlayerViewHost host_;
  const std::shared_ptr<std::atomic<bool>> shown_ = std::make_shared<std::atomic<bool>>(false);

  mutable std::mutex mutex_;
  std::shared_ptr<LinuxXcbWindow> window_;
  std::unique_ptr<LinuxDisplayClock> clock_;
  std::unique_ptr<LinuxPlayerInput> input_;
  std::shared_ptr<LinuxPlayerAccessibility> accessibility_;
  std::thread events_;
  xcb_window_t parent_ = 0;
  xcb_window_t root_ = 0;
  std::vector<xcb_window_t> ancestors_;
  xcb_atom_t stopAtom_ = 0;
  bool takesInput_ = false;
  double scale_ = 1.0;
  std::atomic<int32_t> width_{0};
  std::atomic<int32_t> height_{0};
  bool attached_ = false;
  bool visible_ = true;
  bool viewable_ = false;
  bool fullyObscured_ = false;
  bool clockRunning_ = false;
};

std::unique_ptr<PlayerView> createLinuxPlayerView(PlayerViewHost host);

}  // namespace tavrin::player
