#pragma once
// Xlib for the view surfaces: libX11 opened at run time, one display per thread and display name, and X errors
// kept from Xlib's default handler (which ends the process) while the surfaces talk to the server. Xlib's
// own headers stay in the one file that implements this: their macros clash with everything else.

#include <cstdint>
#include <optional>
#include <string>

struct _XDisplay;
struct _XGC;

namespace tavrin::player {

using XlibDisplay = _XDisplay;
using XlibGc = _XGC*;

// Whether libX11 and every function a view surface needs were found (loaded once per process).
bool linuxXlibAvailable();
// Whether libX11 offers XOpenDisplay and XCloseDisplay, which an X11 view needs before anything else.
bool linuxXlibOpensDisplays();
// The name the host's display was opened with (XDisplayString); none for a null display or without it.
std::optional<std::string> linuxXlibDisplayName(XlibDisplay* display);

// The calling thread's display of that name (empty: the default display), opened on first use and closed
// when the thread ends; null without Xlib or when the display cannot be opened.
XlibDisplay* linuxSurfaceDisplay(const std::string& name);
// Closes the calling thread's displays now rather than at its end (while their servers still answer).
void closeLinuxSurfaceDisplays();
// Synchronises the calling thread's display of that name with the server, when it holds one.
void syncLinuxSurfaceDisplay(const std::string& name);

// How a window takes pixels.
struct LinuxWindowFormat {
  int depth = 0;
  // A TrueColor visual whose pixels are B, G, R, X bytes in memory: BGRA rows are put as they are.
  bool takesBgraRows = false;
};

// Each call waits for the server's answer and catches the X errors it causes (a window that is gone): they
// never reach the default handler.
bool linuxWindowFormat(XlibDisplay* display, uint64_t window, LinuxWindowFormat& format);
XlibGc linuxCreateGc(XlibDisplay* display, uint64_t window);
void linuxFreeGc(XlibDisplay* display, XlibGc gc);
// Puts BGRA rows `pitch` bytes apart at row `top` of the window (its left edge); false when the server refused
// (window gone).
bool linuxPutBgraRows(XlibDisplay* display, uint64_t window, XlibGc gc, const LinuxWindowFormat& format, uint32_t top,
                      const uint8_t* rows, uint64_t pitch, uint32_t width, uint32_t height);

}  // namespace tavrin::player
