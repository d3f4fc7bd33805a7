// The view probe: what the user sees of the window at points of the web view, with how the window is
// built, how many preview frames were drawn and the preview's frame route.
#pragma once

#include <cstdint>
#include <vector>

#include "player/compositor/probe/X11Read.h"
#include "player/framework.h"
#include "player/result.h"
#include "player/view.h"
#include "webview/App.h"

typedef struct _GtkWidget GtkWidget;

namespace tavrin::shell::player::compositor {

using ProbePoint = view::ProbePoint;

inline constexpr const char* kNoToplevel = "the webview has no toplevel window";
inline constexpr const char* kNotRealized = "the window is not realized";

// The window pixel of a page coordinate: (page + offset) × scale to the nearest whole number, halves away
// from zero, clamped into 32 bits; NaN gives 0.
int32_t window_pixel(double page, int offset, int scale);

// Blocking, never on the main thread: hands the probe to the main thread and waits for its answer.
Result<webview::OrderedJson> probe_view(Framework& app, std::vector<ProbePoint> points);
// Main thread: the probe itself, the `ViewProbe` answer or why it failed.
Result<webview::OrderedJson> probe_here(const std::vector<ProbePoint>& points);

// Main thread: the colours of the toplevel at device points; from the X server on X11, else from one
// drawing of the whole window.
Result<std::vector<probe::Rgb>> read_pixels(GtkWidget* toplevel, const std::vector<probe::DevicePoint>& points);
// The drawn-image read, also usable on X11.
Result<std::vector<probe::Rgb>> draw_pixels(GtkWidget* toplevel, const std::vector<probe::DevicePoint>& points);

}  // namespace tavrin::shell::player::compositor
