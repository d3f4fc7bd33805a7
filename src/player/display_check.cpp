// Apart from the player host's headers: X11's headers define names (Status, None) that clash with them.
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

namespace tavrin::shell::player {

bool default_display_is_x11() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return false;
  // A reference of our own for the check, released after it.
  g_object_ref(display);
  const bool x11 = g_type_is_a(G_OBJECT_TYPE(display), gdk_x11_display_get_type()) != FALSE;
  g_object_unref(display);
  return x11;
}

bool display_is_x11(GdkDisplay* display) {
  return display != nullptr && g_type_is_a(G_OBJECT_TYPE(display), gdk_x11_display_get_type()) != FALSE;
}

}  // namespace tavrin::shell::player
