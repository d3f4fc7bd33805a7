/*
 * Reads single window pixels from the X server through a libX11 opened at run time. read_x11
 * checks the display, gets XGetImage from loadXlib, then fetches a 1 by 1 image per point and
 * splits its pixel into channels with x11_component. The first load's outcome, good or bad, is
 * kept under a mutex and reused by later reads until use_xlib_name clears it.
 */
#include "player/compositor/probe/X11Read.h"

#include <dlfcn.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <mutex>

namespace tavrin::shell::player::compositor::probe {

namespace {

using GetImage = XImage* (*)(Display*, Drawable, int, int, unsigned int, unsigned int, unsigned long, int);

struct Xlib {
  GetImage get_image = nullptr;
  std::string error;  // set when the load failed
};

std::mutex xlibMutex;
std::string xlibName = "libX11.so.6";  // guarded by xlibMutex
std::optional<Xlib> xlibOutcome;       // guarded by xlibMutex
int xlibAttempts = 0;                  // guarded by xlibMutex

std::string loaderError() {
  const char* text = dlerror();
  return text ? text : "unknown error";
}

Xlib loadXlib() {
  std::lock_guard lock(xlibMutex);
  if (!xlibOutcome) {
    ++xlibAttempts;
    Xlib out;
    void* handle = dlopen(xlibName.c_str(), RTLD_LAZY);
    if (handle == nullptr) {
      out.error = xlibName + " did not load: " + loaderError();
    } else {
      // Clears any older loader error, so the text read after a failed dlsym belongs to this
      // lookup.
      dlerror();
      out.get_image = reinterpret_cast<GetImage>(dlsym(handle, "XGetImage"));
      if (out.get_image == nullptr) {
        // The message is built before dlclose, which may replace the loader's error text. On
        // success the handle stays open, because get_image points into the library.
        out.error = xlibName + " has no XGetImage: " + loaderError();
        dlclose(handle);
      }
    }
    xlibOutcome = std::move(out);
  }
  return *xlibOutcome;
}

}  // namespace

std::string outside(int64_t x, int64_t y, int64_t width, int64_t height) {
  return std::to_string(x) + ", " + std::to_string(y) + " is outside the window's " + std::to_string(width) + " by " +
         std::to_string(height);
}

bool is_x11_window(GdkWindow* window) {
  return window != nullptr && g_type_is_a(G_OBJECT_TYPE(window), gdk_x11_window_get_type()) != FALSE;
}

int x11_component(unsigned long pixel, unsigned long mask) {
  // Counting the trailing zeros of 0 is undefined, so an empty mask ends here. With mask 0xff00,
  // pixel 0x123456 gives 0x3400 >> 8 = 52; a ten-bit channel holding 1023 gives 255.
  if (mask == 0) return 0;
  const unsigned long value = (pixel & mask) >> __builtin_ctzl(mask);
  return value > 255 ? 255 : static_cast<int>(value);
}

std::optional<std::string> read_x11(GdkWindow* window, const std::vector<DevicePoint>& points, std::vector<Rgb>& out) {
  GdkDisplay* display = gdk_window_get_display(window);
  if (display == nullptr || g_type_is_a(G_OBJECT_TYPE(display), gdk_x11_display_get_type()) == FALSE) {
    return std::string(kNotX11Display);
  }
  Display* xdisplay = gdk_x11_display_get_xdisplay(display);
  const Window xid = gdk_x11_window_get_xid(window);
  const Xlib xlib = loadXlib();
  if (!xlib.error.empty()) return xlib.error;
  // GDK gives the window's size in its own units; the X server counts device pixels.
  const int scale = gdk_window_get_scale_factor(window);
  // Widened before multiplying so the product cannot overflow an int. A width of 800 at scale 2
  // gives 1600, so x may run from 0 to 1599.
  const int64_t width = int64_t{gdk_window_get_width(window)} * scale;
  const int64_t height = int64_t{gdk_window_get_height(window)} * scale;
  std::optional<std::string> failure;
  gdk_x11_display_error_trap_push(display);
  for (const auto& point : points) {
    if (point.x < 0 || point.y < 0 || point.x >= width || point.y >= height) {
      failure = outside(point.x, point.y, width, height);
      // Leaves the loop instead of returning, so the error trap is still popped; colours already
      // appended stay in out.
      break;
    }
    XImage* image = xlib.get_image(xdisplay, xid, point.x, point.y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) {
      failure = "XGetImage read nothing at " + std::to_string(point.x) + ", " + std::to_string(point.y);
      break;
    }
    const unsigned long pixel = image->f.get_pixel ? image->f.get_pixel(image, 0, 0) : 0;
    const unsigned long red = image->red_mask;
    const unsigned long green = image->green_mask;
    const unsigned long blue = image->blue_mask;
    if (image->f.destroy_image) image->f.destroy_image(image);
    out.push_back({x11_component(pixel, red), x11_component(pixel, green), x11_component(pixel, blue)});
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  return failure;
}

void use_xlib_name(std::string soname) {
  std::lock_guard lock(xlibMutex);
  xlibName = std::move(soname);
  xlibOutcome.reset();
}

int xlib_load_attempts() {
  std::lock_guard lock(xlibMutex);
  return xlibAttempts;
}

}  // namespace tavrin::shell::player::compositor::probe
