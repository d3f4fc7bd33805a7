// The window's pixels as the X server holds them (GetImage, as XGetImage sends it), read on a connection of
// the test's own, a wait until points of the player's picture show their colours, and the top-level windows
// that are mapped.
#pragma once

#include <gtk/gtk.h>
#include <xcb/xcb.h>

#include <array>
#include <string>
#include <vector>

namespace tavrin::shell_test {

using Rgb = std::array<int, 3>;

// A connection of the test's own to the display, beside GTK's.
xcb_connection_t* xServer();
// The X window of a realized GTK widget.
xcb_window_t xWindowOf(GtkWidget* widget);
// One pixel of an X window; -1s when it cannot be read.
Rgb windowPixel(xcb_window_t window, int x, int y);
bool near(const Rgb& seen, const Rgb& wanted, int tolerance = 3);
std::string text(const Rgb& colour);

// A point of the picture, in its own pixels from its top-left corner, and the colour the project gives it.
struct Spot {
  int x;
  int y;
  Rgb colour;
};

// Waits (up to 30 s, the main loop running) until the window shows every spot, the picture's corner at
// (left, top) and each of its pixels `scale` device pixels wide; "" then, else what it showed.
std::string spotsShown(xcb_window_t window, int left, int top, const std::vector<Spot>& spots, int scale = 1);

struct Placed {
  xcb_window_t window;
  int x, y, width, height;
};

// Mapped top-level windows other than `except`, with their geometry on the screen.
std::vector<Placed> mappedTopLevels(xcb_window_t except);

// A shell command's standard output; its exit status in `status` when asked.
std::string runCommand(const std::string& command, int* status = nullptr);

}  // namespace tavrin::shell_test
