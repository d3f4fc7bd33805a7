/*
 * Opens and closes the player's separate window, lists the displays and measures how many frames
 * arrive while the calling window is out of sight. The operations answer through a continuation,
 * after a hop to the main thread for the calls into the player. The flag `view.performing`,
 * guarded by the view mutex, links them: opening sets it, closing clears it and the probe requires
 * it. The probe takes the most steps: it notes the frame counts, minimizes or hides the window,
 * samples on a blocking task, then brings the window back and answers.
 */
#include "player/window.h"

#include <algorithm>
#include <cmath>

#include "player/player.h"
#include "player/record.h"
#include "webview/Invoke.h"

namespace tavrin::shell::player::window {

namespace {

using webview::Json;

constexpr uint64_t kEnoughFrames = 600;
constexpr uint64_t kEnoughPresented = 60;

constexpr record::Field kPerformFields[] = {
    {"display", true}, {"fullScreen", true}, {"width", false}, {"height", false}};

// Zero passes; a negative, infinite or NaN side does not.
bool isSize(double side) { return std::isfinite(side) && side >= 0; }

// Gives 0 when the total is below the baseline, where the unsigned subtraction would wrap: a total
// of 5 against a baseline of 8 gives 0.
uint64_t since(uint64_t total, uint64_t baseline) { return total > baseline ? total - baseline : 0; }

// The counts of the wait: sample every 100 ms until enough frames came or the deadline passed.
events::FrameCounts waitForFrames(Framework& app, const EventQueue& queue, const events::FrameCounts& baseline,
                                  uint64_t timeout_ms) {
  // A longer time-out is cut to kLongestWaitMs, which also bounds how long the calling window
  // stays away.
  const auto deadline = app.now() + std::chrono::milliseconds(std::min(timeout_ms, kLongestWaitMs));
  events::FrameCounts counts;
  for (;;) {
    // Sleeping comes before the first sample and the deadline is checked after it, so even a
    // time-out of 0 returns one real sample.
    app.sleep_for(kSampleEvery);
    const events::FrameCounts totals = queue.frame_counts();
    counts = {since(totals.frames, baseline.frames), since(totals.presented, baseline.presented),
              since(totals.skipped, baseline.skipped)};
    // Either count is enough: 60 presented frames end the wait, and so do 600 frames of which none
    // was presented.
    if (counts.frames >= kEnoughFrames || counts.presented >= kEnoughPresented) break;
    if (app.now() >= deadline) break;
  }
  return counts;
}

// Step two of the probe, after the wait: the window back, then the answer.
void bringBack(Framework& app, std::string label, bool x11, Result<events::FrameCounts> waited, Then<Probe> then) {
  // Brings the window back before it looks at the outcome of the wait, so a failed wait does not
  // leave it minimized or hidden. A refused hand-over is answered ahead of the wait's own error.
  auto finish = [held = app.shared_from_this(), label, x11, then](Result<events::FrameCounts> waited,
                                                                   bool minimized) {
    auto refused = x11 ? held->to_main([held, label] { held->unminimize(label); })
                       : held->to_main([held, label] { held->show(label); });
    if (refused) return then(Error{*refused});
    if (!waited) return then(Error{waited.error()});
    // On X11 the window was minimized, and the answer tells whether it was still reported so after
    // the wait. Elsewhere it was hidden, and that is stated without asking.
    then(Probe{waited->frames, waited->presented, waited->skipped, x11 && minimized, !x11});
  };
  if (!x11) return finish(std::move(waited), false);
  // The question has to come before `finish`, which restores the window and would spoil the
  // answer.
  on_main<bool>(
      app,
      [label](Framework& a) -> Result<bool> {
        auto answer = a.is_minimized(label);
        // An answer that is not a bool counts as "not minimized", as does a failed hop below, so
        // this question cannot fail the probe or keep the window away.
        return std::holds_alternative<bool>(answer) && std::get<bool>(answer);
      },
      [finish, waited = std::move(waited)](Result<bool> minimized) { finish(waited, minimized.ok() && *minimized); });
}

}  // namespace

Perform read_perform(const Json& value, const webview::RepeatedKeys& repeated) {
  // An array may stop after two values: [0,true] sets the display and full screen, and leaves
  // width and height as `Perform` starts them.
  auto fields = record::read(value, kPerformFields, 2, "/perform", repeated);
  Perform perform;
  perform.display = record::u32(*fields[0], "display");
  perform.full_screen = record::boolean(*fields[1], "fullScreen");
  if (fields[2]) perform.width = record::number(*fields[2], "width");
  if (fields[3]) perform.height = record::number(*fields[3], "height");
  return perform;
}

webview::OrderedJson display_json(const DisplayInfo& display) {
  webview::OrderedJson out = webview::OrderedJson::object();
  out["index"] = display.index;
  out["name"] = display.name;
  out["width"] = display.width;
  out["height"] = display.height;
  out["scale"] = display.scale;
  out["isPrimary"] = display.primary;
  return out;
}

webview::OrderedJson Probe::to_json() const {
  webview::OrderedJson out = webview::OrderedJson::object();
  out["frames"] = frames;
  out["presented"] = presented;
  out["skipped"] = skipped;
  out["isMinimized"] = is_minimized;
  out["isHidden"] = is_hidden;
  return out;
}

// Without a player state or an open window there is nothing to do and the call succeeds, so
// closing again after a success is harmless.
Status close(Framework& app) {
  auto state = app.state();
  if (!state) return done();
  {
    // The lock covers just this check and is free again while the player closes the window.
    auto guard = lock(state->view_mutex);
    if (!state->view.performing) return done();
  }
  auto native = state->running();
  if (!native) return Error{std::move(native).take_error()};
  if (auto closed = (*native)->close_window(); !closed) return closed;
  auto guard = lock(state->view_mutex);
  // Cleared after the player has closed the window. After a failure the flag stays set, so a later
  // call tries again.
  state->view.performing = false;
  return done();
}

void close_on_main(Framework& app, Then<Done> then) {
  on_main<Done>(app, [](Framework& a) { return close(a); }, std::move(then));
}

// Makes a callable that closes the window without anyone waiting for an answer, so a failure goes
// to the player's queue. The callable keeps the app alive for as long as it exists.
std::function<void()> closer(Framework& app) {
  return [held = app.shared_from_this()] {
    // A refused hop is dropped: the loop has ended, and the window goes with the player.
    held->to_main([held] {
      auto closed = close(*held);
      if (closed) return;
      auto state = held->state();
      if (!state) return;
      // Without a running player there is no queue to carry the message, and it is dropped.
      if (auto native = state->running()) {
        (*native)->queue()->push_diagnostic("error", std::string(kDidNotClose) + closed.error());
      }
    });
  };
}

void displays(Framework& app, Then<webview::OrderedJson> then) {
  on_main<webview::OrderedJson>(
      app,
      [](Framework& a) -> Result<webview::OrderedJson> {
        auto state = a.state();
        if (!state) return Error{kNotRunning};
        auto native = state->running();
        if (!native) return Error{std::move(native).take_error()};
        auto list = (*native)->displays();
        if (!list) return Error{std::move(list).take_error()};
        // Starts as an array, so that no displays give [] and not null.
        webview::OrderedJson out = webview::OrderedJson::array();
        for (const auto& display : *list) out.push_back(display_json(display));
        return out;
      },
      std::move(then));
}

void open(Framework& app, const Perform& perform, Then<Done> then) {
  // Checked before the hop, so a bad size is answered at once, whatever the state of the player.
  if (!isSize(perform.width) || !isSize(perform.height)) return then(Error{kNotASize});
  on_main<Done>(
      app,
      [perform](Framework& a) -> Status {
        auto state = a.state();
        if (!state) return Error{kNotRunning};
        auto native = state->running();
        if (!native) return Error{std::move(native).take_error()};
        auto opened = (*native)->open_window({perform.display, perform.full_screen, perform.width, perform.height});
        if (!opened) return opened;
        auto guard = lock(state->view_mutex);
        // Set after the player has opened the window, because `close` and `probe` take this flag
        // as proof that there is one.
        state->view.performing = true;
        return done();
      },
      std::move(then));
}

// The early checks answer before any window is touched. Later steps run as callbacks, each holding
// the app, the label and its own copy of `then`.
void probe(Framework& app, std::string label, uint64_t timeout_ms, Then<Probe> then) {
  auto state = app.state();
  if (!state) return then(Error{kNotRunning});
  auto running = state->running();
  if (!running) return then(Error{running.error()});
  {
    auto guard = lock(state->view_mutex);
    if (!state->view.performing) return then(Error{kNotOpen});
  }
  // The player is held until the probe ends.
  std::shared_ptr<Native> native = std::move(*running);
  auto held = app.shared_from_this();
  on_main<bool>(
      app, [](Framework& a) -> Result<bool> { return a.is_x11(); },
      [held, native, label, timeout_ms, then](Result<bool> checked) {
        if (!checked) return then(Error{checked.error()});
        const bool x11 = *checked;
        // Taken just before the window goes away, so the totals from earlier playback are not
        // counted: 1000 frames now and 1060 later give 60.
        const events::FrameCounts baseline = native->queue()->frame_counts();
        // X11 minimizes and other systems hide. The same flag goes along to `bringBack`, which
        // must pick the matching way back.
        auto refused = x11 ? held->to_main([held, label] { held->minimize(label); })
                           : held->to_main([held, label] { held->hide(label); });
        if (refused) return then(Error{*refused});
        // If the blocking task never runs, the answer given in its place also goes through
        // `bringBack`, so the window still returns.
        auto after = std::make_shared<detail::Once<events::FrameCounts>>(
            [held, label, x11, then](Result<events::FrameCounts> waited) {
              bringBack(*held, label, x11, std::move(waited), then);
            });
        // The wait sleeps between samples, so it runs on a blocking task and leaves the main
        // thread free.
        held->spawn_blocking([held, native, baseline, timeout_ms, after] {
          (*after)(waitForFrames(*held, *native->queue(), baseline, timeout_ms));
        });
      });
}

}  // namespace tavrin::shell::player::window

namespace tavrin::shell::player {

namespace {

// The reply outlives the call: the command returns before the operation answers.
template <class T>
window::Then<T> replyWith(webview::Invoke& call, std::function<webview::OrderedJson(T&)> toJson) {
  // `Then` is copied from step to step, so the reply sits behind a shared pointer and each copy
  // answers the same one.
  auto reply = std::make_shared<webview::Reply>(std::move(call.reply));
  return [reply, toJson = std::move(toJson)](Result<T> result) {
    if (!result) return void(reply->error(result.error()));
    reply->okOrdered(toJson(*result));
  };
}

// A success here has no data to give, so the page receives null.
window::Then<Done> replyNull(webview::Invoke& call) {
  return replyWith<Done>(call, [](Done&) { return webview::OrderedJson(nullptr); });
}

}  // namespace

void player_displays(webview::Invoke& call) {
  call.state<PlayerState>("state");
  window::displays(*Framework::of(*call.app),
                   replyWith<webview::OrderedJson>(call, [](webview::OrderedJson& list) { return list; }));
}

void player_perform_open(webview::Invoke& call) {
  call.state<PlayerState>("state");
  const auto& value = call.json("perform");
  window::Perform perform;
  // Parsed before `replyNull` moves the reply out of the call, so a bad argument can still be
  // thrown as this command's error.
  try {
    perform = window::read_perform(value, call.repeatedKeys);
  } catch (const webview::ConversionError& e) {
    throw webview::InvokeError(webview::invalidArgsMessage(call.command, "perform", e.what()));
  }
  window::open(*Framework::of(*call.app), perform, replyNull(call));
}

void player_perform_close(webview::Invoke& call) {
  call.state<PlayerState>("state");
  window::close_on_main(*Framework::of(*call.app), replyNull(call));
}

void player_perform_probe(webview::Invoke& call) {
  call.state<PlayerState>("state");
  auto timeout = call.arg<uint64_t>("timeoutMs");
  // The label names the window that the probe will minimize or hide, which is the one the call
  // came from.
  std::string label = call.webview ? call.webview->label : std::string();
  window::probe(*Framework::of(*call.app), std::move(label), timeout,
                replyWith<window::Probe>(call, [](window::Probe& probe) { return probe.to_json(); }));
}

}  // namespace tavrin::shell::player
