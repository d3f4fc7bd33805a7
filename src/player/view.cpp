/*
 * Places, shows, hides, detaches and probes the player's view for commands that come from the
 * page. A command that changes the view reads its arguments, takes the running player and hands a
 * piece of work to the main thread, which calls the player and the compositor and updates the view
 * state under its mutex. Since that work may be queued, success means that it was handed over; a
 * later failure goes to the player's queue as a diagnostic. The compositor is fetched anew for
 * each use, so a replacement takes effect from the next fetch.
 */
#include "player/view.h"

#include <cmath>
#include <mutex>

#include "player/compositor/compositor.h"
#include "player/compositor/probe/Probe.h"
#include "player/framework.h"
#include "player/player.h"
#include "player/publish.h"
#include "player/record.h"
#include "player/window.h"
#include "webview/Args.h"
#include "self_test/request.h"

namespace tavrin::shell::player {

namespace view {

namespace {

using webview::Json;

constexpr const char* kSelfTestNotRequested = "the self-test was not requested";
constexpr webview::Rgba kTransparent{0, 0, 0, 0};
// The view's record: a frame-sink view, with surface code 1 and no flag.
constexpr uint32_t kFrameSinkView = 3;
constexpr uint32_t kSurfaceCode = 1;

constexpr record::Field kFrameFields[] = {
    {"x", true}, {"y", true}, {"width", true}, {"height", true}, {"scale", true}};

std::mutex compositorMutex;
std::optional<Compositor> replaced;  // guarded by compositorMutex

// Answers a copy, so the lock is free again before one of its functions runs. Work that already
// holds a copy keeps using it after a replacement.
Compositor current() {
  std::lock_guard lock(compositorMutex);
  return replaced ? *replaced : preview_compositor();
}

// Turns a missing text into null, so the key stays in the answer.
webview::OrderedJson optionalText(const std::optional<std::string>& text) {
  return text ? webview::OrderedJson(*text) : webview::OrderedJson(nullptr);
}

}  // namespace

Frame read_frame(const Json& value, const webview::RepeatedKeys& repeated) {
  // All five fields are required, and an array must hold at least five values, so each dereference
  // below finds a value. Whether the numbers make a usable rectangle is left to `place`.
  auto fields = record::read(value, kFrameFields, 5, "/frame", repeated);
  Frame frame;
  frame.x = record::number(*fields[0], "x");
  frame.y = record::number(*fields[1], "y");
  frame.width = record::number(*fields[2], "width");
  frame.height = record::number(*fields[3], "height");
  frame.scale = record::number(*fields[4], "scale");
  return frame;
}

// One bad point refuses the whole list. An empty list is accepted and gives no points.
std::vector<ProbePoint> read_points(const Json& value, const webview::RepeatedKeys& repeated) {
  static constexpr record::Field kPointFields[] = {{"x", true}, {"y", true}};
  if (!value.is_array()) throw webview::ConversionError("expected a list, got " + webview::args::describe(value));
  std::vector<ProbePoint> points;
  for (size_t i = 0; i < value.size(); ++i) {
    try {
      // Neither of a point's two shapes: named as the record it should be.
      if (!value[i].is_object() && !value[i].is_array()) {
        // Thrown inside the try so that the handler below adds the index, counted from 0: for
        // [[1,2],5] the text starts with "item 1: invalid type: ".
        throw webview::ConversionError("invalid type: " + webview::args::describe(value[i]) + ", expected struct ProbePoint");
      }
      // The pointer carries the index, such as "/points/0" for the first point, so that a key
      // repeated in one point can be told from the same key in another.
      auto fields = record::read(value[i], kPointFields, 2, "/points/" + std::to_string(i), repeated);
      points.push_back({record::number(*fields[0], "x"), record::number(*fields[1], "y")});
    } catch (const webview::ConversionError& e) {
      throw webview::ConversionError("item " + std::to_string(i) + ": " + e.what());
    }
  }
  return points;
}

// A refusal calls `then` at once, before this function returns. Otherwise the blocking task calls
// it, and the task's captures keep the app and the points alive until then.
void probe(Framework& app, bool self_test, std::vector<ProbePoint> points,
           std::function<void(Result<webview::OrderedJson>)> then) {
  if (!self_test) return then(Error{kSelfTestNotRequested});
  // A task that never runs still answers, with the runtime's text.
  auto once = std::make_shared<window::detail::Once<webview::OrderedJson>>(std::move(then));
  app.spawn_blocking([held = app.shared_from_this(), points = std::move(points), once] {
    (*once)(compositor::probe_view(*held, points));
  });
}

bool is_rectangle(const Frame& f) {
  // The finite checks are needed beside the comparisons: an infinite width would pass "at least
  // 0", and nothing else here would stop a NaN in x or y.
  return std::isfinite(f.x) && std::isfinite(f.y) && std::isfinite(f.width) && std::isfinite(f.height) &&
         std::isfinite(f.scale) && f.width >= 0 && f.height >= 0 && f.scale > 0;
}

// At a scale of 1.5, a page value of 3 gives 4.5 and so 5, and -3 gives -5.
double device_pixels(double page, double scale) { return std::round(page * scale); }

// Wraps the compositor's free functions, so the code above calls them and a replacement in the
// same way.
Compositor preview_compositor() {
  Compositor c;
  c.sink_target = [] { return compositor::sink_target(); };
  c.attached = [](const Frame& frame) { compositor::attached(frame); };
  c.detached = [] { compositor::detached(); };
  c.set_visible = [](bool visible) { compositor::set_visible(visible); };
  c.moved = [](const Frame& frame) { compositor::moved(frame); };
  c.route_state = [] { return compositor::route_state(); };
  return c;
}

void use_compositor(std::optional<Compositor> compositor) {
  std::lock_guard lock(compositorMutex);
  replaced = std::move(compositor);
}

// The closure shares ownership of the app and the player, so both last until the work has run. On
// the main thread the work runs before this returns, yet its failure is still sent to the queue
// and not answered.
std::optional<std::string> on_view(Framework& app, std::shared_ptr<Native> native, Work work) {
  auto run = [app = app.shared_from_this(), native = std::move(native), work = std::move(work)] {
    auto state = app->state();
    // The player state can be gone by the time queued work runs; the work is then dropped without
    // a diagnostic.
    if (!state) return;
    auto done = work(*state, native);
    if (!done) native->queue()->push_diagnostic("error", std::string(kViewFailed) + done.error());
  };
  if (app.on_main_thread()) {
    run();
    return std::nullopt;
  }
  // A value here is the reason the hand-over was refused, and the work will not run.
  return app.to_main(std::move(run));
}

Status place(Framework& app, const Frame& frame, bool attach) {
  // Checked before the player is looked up, so a bad frame gets the same error whether or not a
  // player runs.
  if (!is_rectangle(frame)) return Error{kNotARectangle};
  auto state = app.state();
  if (!state) return Error{kNoPlayerState};
  // The player is chosen now, not when the work runs: queued work acts on this one even if another
  // has been started since.
  auto native = state->running();
  if (!native) return Error{std::move(native).take_error()};
  auto handed = on_view(app, std::move(*native), [held = app.shared_from_this(), frame, attach](
                                                     PlayerState& state, const std::shared_ptr<Native>& native) -> Status {
    Compositor compositor = current();
    // Asked for on a move too, so without a sink neither the player nor the recorded rectangle
    // changes.
    auto sink = compositor.sink_target();
    if (!sink) return Error{std::move(sink).take_error()};
    if (attach) {
      // The sink's address travels as a 64-bit integer.
      AttachTarget target{kFrameSinkView, reinterpret_cast<uint64_t>(*sink), 0, kSurfaceCode, 0};
      // The player goes first. If it refuses, the compositor is not told and the recorded view
      // keeps its former values.
      if (auto attached = native->attach(target, frame); !attached) return attached;
      compositor.attached(frame);
    } else {
      if (auto moved = native->set_frame(frame); !moved) return moved;
      compositor.moved(frame);
    }
    // Locked after the calls into the player and the compositor, so a reader of the view state
    // does not wait for them.
    auto guard = lock(state.view_mutex);
    state.view.x = device_pixels(frame.x, frame.scale);
    state.view.y = device_pixels(frame.y, frame.scale);
    state.view.width = device_pixels(frame.width, frame.scale);
    state.view.height = device_pixels(frame.height, frame.scale);
    state.view.attached = true;
    // An attach records the view as shown. A move leaves the flag alone, so a hidden view stays
    // recorded as hidden while its rectangle changes.
    if (attach) state.view.visible = true;
    // Released by hand so that the resize below runs without the view lock.
    guard.unlock();
    publish::resize_when_settled(*held);
    return done();
  });
  if (handed) return Error{*handed};
  return done();
}

// The background is set first, and a failure there ends the call before the frame is looked at.
Status attach(Framework& app, std::string_view label, const Frame& frame) {
  // The page shows through wherever it is transparent; this stays so for the life of the window.
  if (auto failed = app.set_background(label, kTransparent)) return Error{*failed};
  return place(app, frame, true);
}

Status set_visible(Framework& app, bool visible) {
  auto state = app.state();
  if (!state) return Error{kNoPlayerState};
  auto native = state->running();
  if (!native) return Error{std::move(native).take_error()};
  auto handed = on_view(app, std::move(*native), [visible](PlayerState& state,
                                                           const std::shared_ptr<Native>& native) -> Status {
    if (auto changed = native->set_visible(visible); !changed) return changed;
    current().set_visible(visible);
    // Records the flag once the player has accepted the change; the rectangle and the attached
    // flag stay as they were.
    auto guard = lock(state.view_mutex);
    state.view.visible = visible;
    return done();
  });
  if (handed) return Error{*handed};
  return done();
}

Status detach(Framework& app) {
  auto state = app.state();
  if (!state) return Error{kNoPlayerState};
  auto native = state->running();
  if (!native) return Error{std::move(native).take_error()};
  auto handed = on_view(app, std::move(*native), [](PlayerState& state, const std::shared_ptr<Native>& native) {
    {
      auto guard = lock(state.view_mutex);
      // This flag belongs to the player's separate window, which a detach does not close, so it
      // must survive the reset.
      const bool performing = state.view.performing;
      state.view = ViewState{};
      state.view.performing = performing;
    }
    // The record is already cleared here, so the view reads as detached even if the player
    // refuses. The compositor is told in both cases, and the refusal is returned last so that
    // `on_view` can report it.
    auto detached = native->detach();
    current().detached();
    return detached;
  });
  if (handed) return Error{*handed};
  return done();
}

webview::OrderedJson state_json(PlayerState& state) {
  ViewState copy;
  {
    // Copies under the lock, so the reported fields come from one moment and the JSON is built
    // without holding it.
    auto guard = lock(state.view_mutex);
    copy = state.view;
  }
  // Read after the view lock is released: the two locks are never nested.
  RouteState route = current().route_state();
  webview::OrderedJson out = webview::OrderedJson::object();
  out["isAttached"] = copy.attached;
  out["isPerforming"] = copy.performing;
  out["isVisible"] = copy.visible;
  out["x"] = copy.x;
  out["y"] = copy.y;
  out["width"] = copy.width;
  out["height"] = copy.height;
  out["route"] = optionalText(route.route);
  out["fallbackFrom"] = optionalText(route.fallback_from);
  out["fallbackReason"] = optionalText(route.fallback_reason);
  return out;
}

}  // namespace view

namespace {

view::Frame frameArgument(webview::Invoke& call) {
  const auto& value = call.json("frame");
  try {
    return view::read_frame(value, call.repeatedKeys);
  } catch (const webview::ConversionError& e) {
    // Rewords the conversion error so that it names the command and the argument.
    throw webview::InvokeError(webview::invalidArgsMessage(call.command, "frame", e.what()));
  }
}

// A call without a web view gives an empty label.
std::string callingWindow(const webview::Invoke& call) { return call.webview ? call.webview->label : std::string(); }

void answer(webview::Invoke& call, const Status& status) {
  if (!status) return void(call.reply.error(status.error()));
  call.reply.ok();
}

}  // namespace

void player_view_attach(webview::Invoke& call) {
  // The state is asked for before the frame is read, so an error from this lookup comes ahead of
  // one about the argument.
  call.state<PlayerState>("state");
  auto frame = frameArgument(call);
  answer(call, view::attach(*Framework::of(*call.app), callingWindow(call), frame));
}

void player_view_frame(webview::Invoke& call) {
  call.state<PlayerState>("state");
  auto frame = frameArgument(call);
  answer(call, view::place(*Framework::of(*call.app), frame, false));
}

void player_view_visible(webview::Invoke& call) {
  call.state<PlayerState>("state");
  answer(call, view::set_visible(*Framework::of(*call.app), call.arg<bool>("visible")));
}

void player_view_detach(webview::Invoke& call) {
  call.state<PlayerState>("state");
  answer(call, view::detach(*Framework::of(*call.app)));
}

void player_view_state(webview::Invoke& call) {
  // Needs no hop to the main thread: the view is read under its mutex, and `route_state` is the
  // one compositor call allowed elsewhere.
  auto state = call.state<PlayerState>("state");
  call.reply.okOrdered(view::state_json(*state));
}

void player_view_probe(webview::Invoke& call) {
  call.state<PlayerState>("state");
  const auto& value = call.json("points");
  std::vector<view::ProbePoint> points;
  // Read while the call still owns its reply, so a bad argument can be thrown as this command's
  // error.
  try {
    points = view::read_points(value, call.repeatedKeys);
  } catch (const webview::ConversionError& e) {
    throw webview::InvokeError(webview::invalidArgsMessage(call.command, "points", e.what()));
  }
  // The answer comes after the command has returned, so the reply is moved out of the call. The
  // shared pointer lets the closure be copied, as std::function requires.
  auto reply = std::make_shared<webview::Reply>(std::move(call.reply));
  view::probe(*Framework::of(*call.app), self_test::request().has_value(), std::move(points),
              [reply](Result<webview::OrderedJson> answer) {
                if (!answer) return void(reply->error(answer.error()));
                reply->okOrdered(std::move(*answer));
              });
}

}  // namespace tavrin::shell::player
