// The preview compositor: a GL area under the main window's web view, what its GL can import, the frame
// sink offered to the player and the sink events it receives. All of its state lives on the main thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "player/compositor/Caps.h"
#include "player/compositor/gl/Gl.h"
#include "player/compositor/route/Route.h"
#include "player/framework.h"
#include "player/result.h"
#include "player/view.h"
#include "webview/App.h"

typedef struct _GtkWidget GtkWidget;

namespace tavrin::shell::player::compositor {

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

// Main thread; posted by `player_stop` after the player is taken out. Starts a new generation, forgets the
// view, frames and buffers of the old one, then drains.
void reset();
// Main thread; the player host's shut-down: detaches the running player's view, starts a new generation.
void shut_down();
// Main thread: applies the queued sink events of the current generation and drops the others. The
// sink queue's wake function.
void drain();

// The frame-sink generation; every reset and shut-down starts a new one. Any thread.
uint64_t generation();
// Any thread: starts a new generation; `player_stop` does so before it posts `reset`.
void next_generation();

// Main thread: the frame-sink record for attaching the player's view, refilled from the context on every
// call and owned by the compositor; or why there is none.
Result<const TavrinPlayerFrameSink*> sink_target();
// Main thread; each does nothing when the compositor is not installed on this thread or in use.
// Records the view, shows it and starts the tick (once).
void attached(const view::Frame& frame);
// Forgets the view, hands back the undrawn frame and lets the shown one go; then drains.
void detached();
// False hands back the undrawn frame and lets the shown one go.
void set_visible(bool visible);
void moved(const view::Frame& frame);
// Main thread: the placement the compositor holds, and whether it shows the view; for tests.
std::optional<view::Frame> placement();
bool shows_view();

// Preview frames drawn since start; any thread.
uint64_t drawn();

// What the view probe reads of the compositor.
struct Borrowed {
  GtkWidget* webview = nullptr;
  GtkWidget* overlay = nullptr;
  RouteReport report;  // the compositor's own, not the copy other threads read
};
// Main thread: runs `step` while the compositor is borrowed; false, without running it, when the compositor
// is not installed on this thread or already in use.
bool with_borrowed(const std::function<void(const Borrowed&)>& step);

// Any thread: the route of the frames the preview draws, as last reported.
view::RouteState route_state();

// Replaces the GL loader that realize calls (`gl::Gl::load`); none puts it back. For tests that need
// capabilities or failures this machine's GL lacks.
using GlLoader = std::function<Result<gl::Gl>(bool egl)>;
void use_gl_loader(GlLoader loader);
// Replaces the monotonic clock the render reads fence and probe ages with; none puts it back. For tests.
void use_clock(std::function<std::chrono::steady_clock::time_point()> now);

// What the compositor holds on this thread, for tests; none when it is not installed here or in use.
struct Inspection {
  bool has_gl = false;
  Caps caps;
  std::vector<Route> failed_routes;
  RouteReport report;
  bool announced = false;
  bool visible = false;
  std::optional<uint32_t> tick;  // the tick callback's id
  uint8_t screen_active = 2;
  std::optional<uint32_t> pending_frame;  // its buffer id
  std::optional<Reason> pending_fallback;
  bool probe_passed = false;
  size_t held = 0;
  std::vector<uint32_t> buffers;          // ids, sorted
  std::vector<uint32_t> retired;          // ids, sorted
  uint32_t read_framebuffer = 0;
  uint32_t draw_framebuffer = 0;
  uint32_t readback_buffer = 0;
  const TavrinPlayerFrameSink* sink_record = nullptr;
  GtkWidget* area = nullptr;
  uint64_t renders = 0;
  uint64_t pictures = 0;  // how often the picture was made for a new size
};
std::optional<Inspection> inspect();

}  // namespace tavrin::shell::player::compositor
