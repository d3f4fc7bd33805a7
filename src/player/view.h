// The player's view in the main window: its rectangle on the page, what the host keeps of it, and the
// commands that attach, move, show, hide and detach it. All view work runs on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "player/result.h"
#include "webview/Json.h"
#include "webview/StrictJson.h"

typedef struct TavrinPlayerFrameSink TavrinPlayerFrameSink;

namespace tavrin::webview {
struct Invoke;
}

namespace tavrin::shell::player {

class Framework;
class Native;
struct PlayerState;

namespace view {

// The view's rectangle in page pixels, and the page's scale.
struct Frame {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double scale = 1;
  bool operator==(const Frame&) const = default;
};

inline constexpr const char* kNotARectangle = "the frame is not a rectangle";
inline constexpr const char* kViewFailed = "the player's view: ";
inline constexpr const char* kNoPlayerState = "the player host is not set up";

// Reads the argument "frame" (object or array of five numbers); `repeated` holds the body's repeated
// keys as JSON pointers. Throws webview::ConversionError.
Frame read_frame(const webview::Json& value, const webview::RepeatedKeys& repeated);
// Whether `place` takes the frame: all finite, width and height at least 0, scale above 0.
bool is_rectangle(const Frame& frame);
// Halves away from zero.
double device_pixels(double page, double scale);

// A point of the page to probe, in page pixels from the web view's top-left corner.
struct ProbePoint {
  double x = 0;
  double y = 0;
};

// Reads the argument "points"; throws webview::ConversionError.
std::vector<ProbePoint> read_points(const webview::Json& value, const webview::RepeatedKeys& repeated);

// The frame route of the preview as the compositor reports it.
struct RouteState {
  std::optional<std::string> route;
  std::optional<std::string> fallback_from;
  std::optional<std::string> fallback_reason;
  bool operator==(const RouteState&) const = default;
};

// The compositor's calls as the view makes them; main thread only except `route_state`.
struct Compositor {
  std::function<Result<const TavrinPlayerFrameSink*>()> sink_target;
  std::function<void(const Frame&)> attached;
  std::function<void()> detached;
  std::function<void(bool visible)> set_visible;
  // A move: the new placement and a redraw, when the compositor is installed here and not busy.
  std::function<void(const Frame&)> moved;
  std::function<RouteState()> route_state;
};
// The preview compositor's own calls.
Compositor preview_compositor();
// Replaces the compositor for every later call; none puts the preview compositor back. For tests.
void use_compositor(std::optional<Compositor> compositor);

using Work = std::function<Status(PlayerState& state, const std::shared_ptr<Native>& native)>;

// Runs the work on the main thread: at once when called there, else queued after earlier work. A
// failure of the work becomes a diagnostic of the player's queue; only a failed hand-over is answered.
std::optional<std::string> on_view(Framework& app, std::shared_ptr<Native> native, Work work);

// The commands after their arguments were read; `label` names the calling window.
Status place(Framework& app, const Frame& frame, bool attach);
Status attach(Framework& app, std::string_view label, const Frame& frame);
Status set_visible(Framework& app, bool visible);
Status detach(Framework& app);
// `player_view_probe`: the preview's pixels at the points, read on the main thread while a blocking task
// waits; only in a self-test.
void probe(Framework& app, bool self_test, std::vector<ProbePoint> points,
           std::function<void(Result<webview::OrderedJson>)> then);
// The reply of `player_view_state`.
webview::OrderedJson state_json(PlayerState& state);

}  // namespace view

// The view as the host last placed it, in device pixels; all zero or false at first and after a stop.
struct ViewState {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool attached = false;
  bool performing = false;
  bool visible = false;
  bool operator==(const ViewState&) const = default;
};

void player_view_attach(webview::Invoke& call);
void player_view_frame(webview::Invoke& call);
void player_view_visible(webview::Invoke& call);
void player_view_detach(webview::Invoke& call);
void player_view_state(webview::Invoke& call);
void player_view_probe(webview::Invoke& call);

}  // namespace tavrin::shell::player
