// What the window tests read off the X server on a connection of their own, beside GTK's: pixels as a GetImage
// request (what XGetImage sends) answers them, and the top-level windows that are mapped.
#pragma once

#include <sys/wait.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tavrin::ui_test {

using Rgb = std::array<int, 3>;

// A shell command's standard output; its exit status in `status` when asked.
inline std::string runCommand(const std::string& command, int* status = nullptr) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::array<char, 512> buffer{};
    while (fgets(buffer.data(), buffer.size(), pipe)) out += buffer.data();
    const int result = pclose(pipe);
    if (status != nullptr) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  }
  return out;
}

inline xcb_connection_t* xServer() {
  static xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  return connection;
}

// One pixel of an X window as the server holds it: blue, green, red in the low three bytes of a 24- or 32-bit
// pixel. {-1, -1, -1} when the server gives none.
inline Rgb windowPixel(xcb_window_t window, int x, int y) {
  xcb_get_image_reply_t* reply = xcb_get_image_reply(
      xServer(),
      xcb_get_image(xServer(), XCB_IMAGE_FORMAT_Z_PIXMAP, window, static_cast<int16_t>(x), static_cast<int16_t>(y),
                    1, 1, ~0u),
      nullptr);
  Rgb out{-1, -1, -1};
  if (reply != nullptr && xcb_get_image_data_length(reply) >= 4) {
    const uint8_t* bytes = xcb_get_image_data(reply);
    out = {bytes[2], bytes[1], bytes[0]};
  }
  std::free(reply);
  return out;
}

struct Placed {
  xcb_window_t window;
  int x, y, width, height;
};

// Mapped top-level windows other than `except`, with their geometry on the screen.
inline std::vector<Placed> mappedTopLevels(xcb_window_t except) {
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(xServer())).data->root;
  std::vector<Placed> out;
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(xServer(), xcb_query_tree(xServer(), root), nullptr);
  if (tree == nullptr) return out;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
    if (children[i] == except) continue;
    auto* attributes =
        xcb_get_window_attributes_reply(xServer(), xcb_get_window_attributes(xServer(), children[i]), nullptr);
    auto* geometry = xcb_get_geometry_reply(xServer(), xcb_get_geometry(xServer(), children[i]), nullptr);
    if (attributes != nullptr && geometry != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
        attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT && geometry->width >= 100) {
      out.push_back({children[i], geometry->x, geometry->y, geometry->width, geometry->height});
    }
    std::free(attributes);
    std::free(geometry);
  }
  std::free(tree);
  return out;
}

}  // namespace tavrin::ui_test
