#pragma once
// The performance window: a top-level window of the player's own on one display, windowed or full screen,
// with an event thread that reports Escape and the window manager's close button as "closed".

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "views/LinuxDisplays.h"
#include "views/PlayerWindow.h"

namespace tavrin::player {

struct WindowGeometry {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Full screen covers the output; a window keeps its size within 1 and the output's and is centred on it.
WindowGeometry windowGeometry(const Output& output, const PlayerWindowOptions& options);

// The key codes whose keysyms hold Escape at any shift level, from a keyboard mapping that starts at
// `minKeycode` with `perKeycode` keysyms for each code.
std::vector<uint8_t> escapeKeycodes(const xcb_keysym_t* keysyms, int count, uint8_t minKeycode, uint8_t perKeycode);

class LinuxPlayerWindow final : public PlayerWindow {
 public:
  // Takes the connection, which the window disconnects at its end.
  LinuxPlayerWindow(xcb_connection_t* connection, xcb_window_t window, PlayerWindowHost host, double width,
                    double height);
  ~LinuxPlayerWindow() override;
  LinuxPlayerWindow(const LinuxPlayerWindow&) = delete;
  LinuxPlayerWindow& operator=(const LinuxPlayerWindow&) = delete;

  TavrinPlayerViewAttach viewAttach() const override;
  uint32_t nativeWindow() const override { return window_; }
  const std::vector<uint8_t>& escapeKeys() const { return escapeKeys_; }

 private:
  void readEvents();

  xcb_connection_t* const connection_;
  const xcb_window_t window_;
  const PlayerWindowHost host_;
  const double width_;
  const double height_;
  xcb_atom_t deleteAtom_ = 0;
  xcb_atom_t stopAtom_ = 0;
  std::vector<uint8_t> escapeKeys_;
  std::thread events_;
};

// Any thread; the window gets an X connection of its own to the default display.
TavrinPlayerStatus openLinuxWindow(const PlayerWindowOptions& options, PlayerWindowHost host,
                                   std::unique_ptr<PlayerWindow>& window);

}  // namespace tavrin::player
