/*
 * Reads single pixels and the list of mapped windows from the X server over one xcb connection,
 * which the first call of xServer() opens and the other readers share. spotsShown ties the pixel
 * half together: it polls windowPixel for each spot, judges the answer with near and words it with
 * text, turning GLib's main loop between passes so that GTK in this process can go on drawing.
 * Each xcb reply is heap memory owned by the function that asked for it, which frees it before
 * returning.
 */
#include "WindowPixels.h"

#include <glib.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

// From gdk/gdkx.h, whose Xlib macros (Status, None) would reach the shell's headers in a unity batch.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace tavrin::shell_test {

xcb_connection_t* xServer() {
  static xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  return connection;
}

xcb_window_t xWindowOf(GtkWidget* widget) { return gdk_x11_window_get_xid(gtk_widget_get_window(widget)); }

// Blue, green, red in the low three bytes of a 24- or 32-bit pixel.
Rgb windowPixel(xcb_window_t window, int x, int y) {
  // A null error pointer makes xcb drop an X error and answer null, as for a window that is gone
  // or a point outside it.
  xcb_get_image_reply_t* reply = xcb_get_image_reply(
      xServer(), xcb_get_image(xServer(), XCB_IMAGE_FORMAT_Z_PIXMAP, window, static_cast<int16_t>(x), static_cast<int16_t>(y), 1, 1,
                         ~0u),
      nullptr);
  if (reply == nullptr) return {-1, -1, -1};
  Rgb out{-1, -1, -1};
  if (xcb_get_image_data_length(reply) >= 4) {
    // The bytes lie inside the reply, so they are copied out before it is freed.
    const uint8_t* bytes = xcb_get_image_data(reply);
    out = {bytes[2], bytes[1], bytes[0]};
  }
  std::free(reply);
  return out;
}

bool near(const Rgb& seen, const Rgb& wanted, int tolerance) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(seen[i] - wanted[i]) > tolerance) return false;
  return true;
}

std::string text(const Rgb& colour) {
  return std::to_string(colour[0]) + "," + std::to_string(colour[1]) + "," + std::to_string(colour[2]);
}

std::string spotsShown(xcb_window_t window, int left, int top, const std::vector<Spot>& spots, int scale) {
  std::string seen;
  const gint64 giveUp = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
  while (g_get_monotonic_time() < giveUp) {
    seen.clear();
    bool all = true;
    for (const Spot& spot : spots) {
      // With left 10 and scale 2, spot x 5 is read at device column 20. The read comes before the
      // test of `all`, so the report names every spot even after a miss.
      const Rgb pixel = windowPixel(window, left + spot.x * scale, top + spot.y * scale);
      all = all && near(pixel, spot.colour);
      seen += " " + std::to_string(spot.x) + "," + std::to_string(spot.y) + ": " + text(pixel) + " (wanted " +
              text(spot.colour) + ")";
    }
    if (all) return "";
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(20000);
  }
  return seen;
}

std::vector<Placed> mappedTopLevels(xcb_window_t except) {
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
    // A window that closed since the tree was queried has null replies and is left out. The width
    // test is inclusive: 100 passes, 99 does not.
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

std::string runCommand(const std::string& command, int* status) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::array<char, 512> buffer{};
    while (fgets(buffer.data(), buffer.size(), pipe)) out += buffer.data();
    const int result = pclose(pipe);
    if (status != nullptr) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  }
  return out;
}

}  // namespace tavrin::shell_test
