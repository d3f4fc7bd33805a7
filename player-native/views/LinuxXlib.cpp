/*
 * Puts BGRA pixel rows into X11 windows through function pointers looked up in libX11. A caller
 * gets its thread's display by name, asks for the window's format, creates a GC and then puts rows
 * with both. The window, GC and sync calls run inside trapped(), which installs the error handler,
 * syncs and turns an X error into a return code. The open displays and the trap's state are kept
 * per thread, while the function table and the chained error handler are shared by the process.
 */
#include "views/LinuxXlib.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>

#include <atomic>
#include <functional>
#include <map>

namespace tavrin::player {

namespace {

struct XlibFunctions {
  Display* (*openDisplay)(const char*) = nullptr;
  int (*closeDisplay)(Display*) = nullptr;
  char* (*displayString)(Display*) = nullptr;
  int (*sync)(Display*, Bool) = nullptr;
  Status (*getWindowAttributes)(Display*, Window, XWindowAttributes*) = nullptr;
  GC (*createGc)(Display*, Drawable, unsigned long, XGCValues*) = nullptr;
  int (*freeGc)(Display*, GC) = nullptr;
  Status (*initImage)(XImage*) = nullptr;
  int (*putImage)(Display*, Drawable, GC, XImage*, int, int, int, int, unsigned int, unsigned int) = nullptr;
  XErrorHandler (*setErrorHandler)(XErrorHandler) = nullptr;

  // Drawing needs all ten functions, so one missing symbol turns it off as a whole; trapped()
  // tests this before it calls anything.
  bool complete() const {
    return openDisplay && closeDisplay && displayString && sync && getWindowAttributes && createGc && freeGc &&
           initImage && putImage && setErrorHandler;
  }
};

// F is deduced from the field, so the cast always matches the declared signature. A symbol that is
// not found leaves the field null.
template <typename F>
void resolve(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(library, name));
}

// Filled once, on first use, with the thread-safe initialisation of a static local. The library is
// never closed, so the pointers stay valid. If it cannot be opened, they all stay null.
const XlibFunctions& xlib() {
  static const XlibFunctions table = [] {
    XlibFunctions t;
    void* library = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!library) return t;
    resolve(library, "XOpenDisplay", t.openDisplay);
    resolve(library, "XCloseDisplay", t.closeDisplay);
    resolve(library, "XDisplayString", t.displayString);
    resolve(library, "XSync", t.sync);
    resolve(library, "XGetWindowAttributes", t.getWindowAttributes);
    resolve(library, "XCreateGC", t.createGc);
    resolve(library, "XFreeGC", t.freeGc);
    resolve(library, "XInitImage", t.initImage);
    resolve(library, "XPutImage", t.putImage);
    resolve(library, "XSetErrorHandler", t.setErrorHandler);
    return t;
  }();
  return table;
}

// Closed with the thread that opened them.
struct SurfaceDisplays {
  // Keyed by the name as given: an empty name and ":0" get separate connections even when both
  // lead to the same server.
  std::map<std::string, Display*> open;
  ~SurfaceDisplays() { closeAll(); }
  // Leaves the map empty, so the destructor does nothing after an explicit close, and a later
  // linuxSurfaceDisplay opens the display afresh. Pointers handed out before are invalid from here
  // on.
  void closeAll() {
    for (auto& [name, display] : open)
      if (xlib().closeDisplay) xlib().closeDisplay(display);
    open.clear();
  }
};

SurfaceDisplays& threadDisplays() {
  thread_local SurfaceDisplays displays;
  return displays;
}

// The errors of one trapped batch; the handler runs on the thread that waits for the server's answer.
thread_local Display* trappedDisplay = nullptr;
thread_local int trappedError = 0;
// Errors on displays that are not being trapped go on to the handler that was there before ours.
std::atomic<XErrorHandler> chainedHandler{nullptr};

// Keeps the first error of the batch, since later ones often just follow from it. An error code of
// 0 is stored as BadImplementation, so that a caught error cannot read as success.
int surfaceErrorHandler(Display* display, XErrorEvent* event) {
  if (display && display == trappedDisplay) {
    if (trappedError == 0) trappedError = event->error_code ? event->error_code : BadImplementation;
    return 0;
  }
  const XErrorHandler chained = chainedHandler.load();
  return chained ? chained(display, event) : 0;
}

// Runs the calls and waits for the server's answer; the first X error's code, 0 for none.
int trapped(Display* display, const std::function<void()>& calls) {
  const XlibFunctions& x = xlib();
  // The calls are not run in this case, so callers must give the variables their lambdas fill a
  // starting value.
  if (!display || !x.complete()) return BadImplementation;
  // Put back in front at every batch: a toolkit that set its own handler since keeps getting the errors of
  // its own displays through ours.
  const XErrorHandler previous = x.setErrorHandler(&surfaceErrorHandler);
  // Our own handler is never stored as the chained one; it would then call itself without end.
  if (previous && previous != &surfaceErrorHandler) chainedHandler.store(previous);
  trappedDisplay = display;
  trappedError = 0;
  calls();
  // Xlib buffers requests and errors come back later, so without this sync they would arrive after
  // the trap is lifted. False keeps the events already queued.
  x.sync(display, False);
  const int error = trappedError;
  trappedDisplay = nullptr;
  trappedError = 0;
  return error;
}

}  // namespace

bool linuxXlibAvailable() { return xlib().complete(); }

bool linuxXlibOpensDisplays() { return xlib().openDisplay && xlib().closeDisplay; }

// Returns a copy, because the string XDisplayString gives belongs to the display.
std::optional<std::string> linuxXlibDisplayName(XlibDisplay* display) {
  if (!display || !xlib().displayString) return std::nullopt;
  const char* name = xlib().displayString(display);
  if (!name) return std::nullopt;
  return std::string(name);
}

XlibDisplay* linuxSurfaceDisplay(const std::string& name) {
  if (!linuxXlibAvailable()) return nullptr;
  SurfaceDisplays& displays = threadDisplays();
  if (auto found = displays.open.find(name); found != displays.open.end()) return found->second;
  // A null name makes Xlib use the DISPLAY environment variable. A failed open is not stored, so
  // the next call tries again.
  Display* display = xlib().openDisplay(name.empty() ? nullptr : name.c_str());
  if (!display) return nullptr;
  displays.open.emplace(name, display);
  return display;
}

void closeLinuxSurfaceDisplays() { threadDisplays().closeAll(); }

// An empty batch is just the sync. Errors of earlier requests that surface here are caught and
// dropped.
void syncLinuxSurfaceDisplay(const std::string& name) {
  SurfaceDisplays& displays = threadDisplays();
  const auto found = displays.open.find(name);
  if (found != displays.open.end()) trapped(found->second, [] {});
}

// On failure the format is left as it was. A window that is gone shows up as an X error, a zero
// status or both, so both are tested.
bool linuxWindowFormat(XlibDisplay* display, uint64_t window, LinuxWindowFormat& format) {
  XWindowAttributes attributes{};
  Status got = 0;
  if (trapped(display, [&] { got = xlib().getWindowAttributes(display, Window(window), &attributes); }) != 0 || !got)
    return false;
  const Visual* visual = attributes.visual;
  format.depth = attributes.depth;
  // The depth alone is not enough: the masks must put red, green and blue in the bytes that
  // linuxPutBgraRows declares for its image. A 16-bit visual fails on depth, and one with red and
  // blue swapped fails on masks.
  format.takesBgraRows = visual && visual->c_class == TrueColor && (attributes.depth == 24 || attributes.depth == 32) &&
                         visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 && visual->blue_mask == 0xff;
  return true;
}

XlibGc linuxCreateGc(XlibDisplay* display, uint64_t window) {
  GC gc = nullptr;
  if (trapped(display, [&] { gc = xlib().createGc(display, Window(window), 0, nullptr); }) != 0) {
    // XCreateGC returns a client-side object before the server has judged the request, so it has
    // to be freed even after an error. That free can fail on the server as well, hence the second
    // trap.
    if (gc) trapped(display, [&] { xlib().freeGc(display, gc); });
    return nullptr;
  }
  return gc;
}

void linuxFreeGc(XlibDisplay* display, XlibGc gc) {
  if (display && gc) trapped(display, [&] { xlib().freeGc(display, gc); });
}

// Describes the caller's rows in an XImage on the stack, so nothing is copied into an image and
// nothing here frees the rows. Without a fitting format or a GC it fails before reaching the
// server.
bool linuxPutBgraRows(XlibDisplay* display, uint64_t window, XlibGc gc, const LinuxWindowFormat& format, uint32_t top,
                      const uint8_t* rows, uint64_t pitch, uint32_t width, uint32_t height) {
  if (!format.takesBgraRows || !gc) return false;
  XImage image{};
  image.width = int(width);
  image.height = int(height);
  image.format = ZPixmap;
  // Only read: a put of a ZPixmap in the server's own layout sends the rows as they are.
  image.data = reinterpret_cast<char*>(const_cast<uint8_t*>(rows));
  image.byte_order = LSBFirst;
  image.bitmap_unit = 32;
  image.bitmap_bit_order = LSBFirst;
  image.bitmap_pad = 32;
  image.depth = format.depth;
  image.bytes_per_line = int(pitch);
  image.bits_per_pixel = 32;
  image.red_mask = 0xff0000;
  image.green_mask = 0xff00;
  image.blue_mask = 0xff;
  // Fills in the image's function pointers, which XPutImage relies on, and returns 0 when the
  // fields do not fit together.
  if (!xlib().initImage(&image)) return false;
  // The sync in trapped() means the request has been handled when this returns, so the caller may
  // reuse the rows at once.
  return trapped(display, [&] { xlib().putImage(display, Window(window), gc, &image, 0, 0, 0, int(top), width, height); }) == 0;
}

}  // namespace tavrin::player
