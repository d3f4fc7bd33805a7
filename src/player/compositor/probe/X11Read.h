// The view probe's read of a window from the X server. Apart from the player host's headers: X11's
// headers define names (Status, None) that clash with them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

typedef struct _GdkWindow GdkWindow;

namespace tavrin::shell::player::compositor::probe {

using Rgb = std::array<int, 3>;

struct DevicePoint {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const DevicePoint&) const = default;
};

inline constexpr const char* kNotX11Display = "the display is not an X11 display";

// x, ", ", y, " is outside the window's ", width, " by ", height.
std::string outside(int64_t x, int64_t y, int64_t width, int64_t height);

bool is_x11_window(GdkWindow* window);

// Main thread: the colour at each point, one 1 × 1 XGetImage each, X errors trapped; the first failure
// ends the read.
std::optional<std::string> read_x11(GdkWindow* window, const std::vector<DevicePoint>& points, std::vector<Rgb>& out);

// One colour channel of an X pixel: its bits under the mask, shifted down, limited to 255 (a channel wider
// than eight bits saturates; it is not scaled).
int x11_component(unsigned long pixel, unsigned long mask);

// libX11 is opened once per process and never again, whatever came of it. For tests: the library's name to
// open at the next read, forgetting what an earlier load gave; and how many loads were tried.
void use_xlib_name(std::string soname);
int xlib_load_attempts();

}  // namespace tavrin::shell::player::compositor::probe
