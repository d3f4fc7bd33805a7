// The preview compositor as the player host sees it: its widget tree under the main web view and what
// its GL area learned when it was realized. Drawing the player's frames comes with frame routing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "player/framework.h"
#include "player/result.h"
#include "player/view.h"
#include "webview/App.h"

typedef struct _GtkWidget GtkWidget;

namespace tavrin::shell::player::compositor {

// What the preview's GL can import.
struct Caps {
  std::vector<uint64_t> modifiers;  // dma-buf format modifiers for "AB24"
  bool memory_fd = false;
  bool semaphore_fd = false;
  std::optional<std::array<uint8_t, 16>> device_uuid;
};

// Nothing before the GL area was first realized; then the error of its last realize, or its `Caps`.
using Context = std::optional<std::variant<Caps, std::string>>;

// Any thread.
Context context();
// Replaces what the last realize recorded; for tests that need GL capabilities this machine lacks.
void record_context(Context value);

inline constexpr const char* kNoWebviewInBox = "the window's box holds no webview";
inline constexpr const char* kNoGlContext = "the preview's GL area has no GL context: ";

// Main thread: puts an overlay with the GL area under the window's web view, in its content box.
std::optional<std::string> install(webview::App& app, webview::Window& window);

// Main thread: the web view the compositor draws under, when it is installed on this thread.
GtkWidget* webview_widget();

// The handler of the player's "frameRoute" texts; any thread, never blocks.
void on_frame_route(std::string_view text);

// Main thread; posted by `player_stop` after the player is taken out.
void reset();
// Main thread; the player host's shut-down.
void shut_down();

// The frame-sink generation; every reset and shut-down starts a new one. Any thread.
uint64_t generation();

inline constexpr const char* kNeverRealized = "the preview's GL area was never realized";

// Main thread: the frame-sink record for attaching the player's view, refilled from the context on every
// call and owned by the compositor; or why there is none.
Result<const TavrinPlayerFrameSink*> sink_target();
// Main thread; each does nothing when the compositor is not installed on this thread.
void attached(const view::Frame& frame);
void detached();
void set_visible(bool visible);
void moved(const view::Frame& frame);
// Main thread: the placement the compositor holds, and whether it shows the view; for tests.
std::optional<view::Frame> placement();
bool shows_view();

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
// Preview frames drawn since start; any thread.
uint64_t drawn();

// Any thread: the route of the frames the preview draws, as last reported.
view::RouteState route_state();
void report_route(view::RouteState state);

}  // namespace tavrin::shell::player::compositor
