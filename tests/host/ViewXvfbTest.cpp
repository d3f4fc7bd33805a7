// The view and the performance window in a shell of this process on an Xvfb of its own: the page's
// commands with and without the real player, the displays against xrandr, and the probe's window under a
// window manager (openbox) and without one, over the scripted player.
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cstdio>
#include <regex>

#include "ScriptedPlayer.h"
#include "ShellFixture.h"
#include "player/compositor/compositor.h"
#include "player/framework.h"
#include "player/player.h"
#include "player/window.h"
#include "support/LaunchedShell.h"

// Runs the app on a private X display and tests the view, the performance window and their probes
// from two sides: script in the page that invokes commands, and C++ calls into the framework.
// Answers are held against fixed text, GTK's own widget state, xrandr's output and the call log of
// the scripted player. Probes and opens answer through callbacks, so the tests pump the main loop
// with runUntil until an answer has landed. The compositor context, the framework override and the
// scripted player's log outlive a single test, so SetUp and TearDown reset them.
extern char** environ;

namespace tavrin::shell_test {
namespace {

namespace compositor = shell::player::compositor;
namespace player = shell::player;
namespace window = shell::player::window;

// Returns only what the command writes to standard output. The exit status is dropped and a pipe
// that can't be opened gives an empty string, so callers judge by the text.
std::string runCommand(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    // fgets takes at most 511 characters at a time; a longer line arrives in pieces and the
    // appends join it again.
    std::array<char, 512> buffer{};
    while (fgets(buffer.data(), buffer.size(), pipe)) out += buffer.data();
    pclose(pipe);
  }
  return out;
}

// The outputs xrandr lists as connected with a mode, in its order, as the page would see them.
Json xrandrDisplays() {
  Json out = Json::array();
  // "screen connected primary 1280x720+0+0" gives the name screen, group 2 matched, 1280 and 720.
  // An output that is connected but switched off has no size with a "+" after it, and
  // "disconnected" lacks the space before "connected", so neither matches.
  std::regex line(R"(^(\S+) connected (primary )?(\d+)x(\d+)\+)");
  std::string text = runCommand("xrandr --query");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline ends at the end of the text; start then moves past the size
    // and the loop stops.
    if (end == std::string::npos) end = text.size();
    std::smatch m;
    std::string one = text.substr(start, end - start);
    if (std::regex_search(one, m, line)) {
      // The index is the number of outputs found so far, so the first match gets 0 and skipped
      // lines use up no number. The scale is fixed at 1.0, not read from xrandr.
      out.push_back({{"index", out.size()}, {"name", m[1].str()}, {"width", std::stod(m[3].str())},
                     {"height", std::stod(m[4].str())}, {"scale", 1.0}, {"isPrimary", m[2].matched}});
    }
    start = end + 1;
  }
  return out;
}

class HostViewXvfb : public ShellFixture {
 protected:
  void SetUp() override {
    // The display is chosen before the base SetUp runs, and the scripted player's log is emptied
    // last, so a test starts with no recorded calls.
    usePrivateDisplay();
    WebviewFixture::SetUp();
    host_test::script().reset();
  }

  // The app goes first, while the context, the framework override and the window manager it may
  // still use are in place.
  void TearDown() override {
    WebviewFixture::TearDown();
    compositor::record_context(std::nullopt);
    player::use_framework_for_tests(nullptr);
    // The field stays -1 unless a window manager was started, and kill with -1 would signal every
    // process this user may signal. waitpid then reaps the child so that no zombie is left.
    if (windowManager_ > 0) {
      kill(windowManager_, SIGTERM);
      waitpid(windowManager_, nullptr, 0);
    }
  }


  // Returns once openbox has announced itself, not merely once it was spawned. The helper is void
  // because ASSERT_EQ returns from the function it stands in.
  void startWindowManager() {
    std::vector<std::string> args = {"openbox", "--sm-disable"};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so the loop must take references: a pointer into
    // a copy would dangle. The list needs the closing null.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // posix_spawnp returns the error number itself, 0 for success, and looks openbox up in PATH.
    // Handing over environ gives the child this process's DISPLAY.
    ASSERT_EQ(posix_spawnp(&windowManager_, "openbox", nullptr, nullptr, argv.data(), environ), 0);
    // A window manager sets this property on the root window when it takes over; xprop prints
    // "window id" only if the property is there.
    runUntil([] { return runCommand("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; });
  }

  static webview::Rgba windowBackground(GtkWidget* widget) {
    GdkRGBA* colour = nullptr;
    // GTK hands back an allocated copy of the colour, which has to be freed after its four
    // channels are read.
    gtk_style_context_get(gtk_widget_get_style_context(widget), GTK_STATE_FLAG_NORMAL, "background-color", &colour,
                          nullptr);
    webview::Rgba out{colour->red, colour->green, colour->blue, colour->alpha};
    gdk_rgba_free(colour);
    return out;
  }

  pid_t windowManager_ = -1;
};

// The script's call() turns a rejection into an { error } value, so one refused command doesn't
// end the script. raw() posts the body as text because a JavaScript object can't hold the same key
// twice. The state is read before the attach, so it shows the untouched values.
TEST_F(HostViewXvfb, WithoutAPlayerTheViewAnswersAndTheWindowTurnsTransparent) {
  auto& main = openShell();
  auto result = page(main, R"(
    const ipc = await import('./ipc.js');
    const call = async (name, args) => {
      try { return { ok: await ipc.invoke(name, args) }; } catch (error) { return { error }; }
    };
    const raw = async (name, text) => {
      const response = await fetch('/__ipc/' + name, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: text });
      return { status: response.status, body: await response.json() };
    };
    const state = await ipc.invoke('player_view_state');
    return {
      attach: await call('player_view_attach', { frame: [0, 0, 640, 360, 1] }),
      state: JSON.stringify(state),
      probe: await call('player_view_probe', { points: [] }),
      four: await call('player_view_frame', { frame: [0, 0, 640, 360] }),
      repeated: await raw('player_view_frame', '{"frame": {"x": 0, "y": 0, "width": 1, "width": 2, "height": 1, "scale": 1}}'),
      displays: await call('player_displays'),
      notASize: await call('player_perform_open', { perform: { display: 0, fullScreen: false, height: -0.5 } }),
      noFullScreen: await call('player_perform_open', { perform: { display: 0 } }),
      close: await call('player_perform_close'),
      probeWindow: await call('player_perform_probe', { timeoutMs: 0 }),
    };
  )");
  EXPECT_EQ(result["attach"], Json({{"error", "the player is not running"}}));
  // Compared as text, so the order of the fields counts as well as their values.
  EXPECT_EQ(result["state"],
            R"({"isAttached":false,"isPerforming":false,"isVisible":false,"x":0,"y":0,"width":0,"height":0,)"
            R"("route":null,"fallbackFrom":null,"fallbackReason":null})");
  EXPECT_EQ(result["probe"], Json({{"error", "the self-test was not requested"}}));
  EXPECT_EQ(result["four"],
            Json({{"error", "invalid args `frame` for command `player_view_frame`: expected an array of 5 values, got 4"}}));
  // A repeated field is refused with status 400; the second width, 2, does not silently replace
  // the first, 1.
  EXPECT_EQ(result["repeated"], Json({{"status", 400},
                                      {"body", "invalid args `frame` for command `player_view_frame`: duplicate field `width`"}}));
  EXPECT_EQ(result["displays"], Json({{"error", "the player is not running"}}));
  // The size is checked before the player is: a height of -0.5 gets this error although no player
  // is running either.
  EXPECT_EQ(result["notASize"], Json({{"error", "the window's size is not a size"}}));
  EXPECT_EQ(result["noFullScreen"],
            Json({{"error", "invalid args `perform` for command `player_perform_open`: missing field `fullScreen`"}}));
  // Closing when no window is open counts as success, unlike opening or probing.
  EXPECT_EQ(result["close"], Json({{"ok", nullptr}}));
  EXPECT_EQ(result["probeWindow"], Json({{"error", "the player is not running"}}));
  // Read back from GTK and WebKit: the attach made both transparent although it failed.
  EXPECT_EQ(windowBackground(main.window), (webview::Rgba{0, 0, 0, 0}));
  EXPECT_EQ(app_->webviewBackgroundColour("main"), (webview::Rgba{0, 0, 0, 0}));
}

TEST_F(HostViewXvfb, TheRealPlayerListsTheServersDisplaysShowsItsViewAndPerforms) {
  // Set before the shell opens, so it is in the environment by the time player_start runs.
  setenv("TAVRIN_DESKTOP_PLAYER_NULL_AUDIO", "1", 1);
  auto& main = openShell();
  runUntil([] { return compositor::context().has_value(); });
  // The frame is given as an object with an extra id, which must be tolerated, and the perform
  // argument as an array of two values, with the size left out. The state is read between open and
  // close, as isPerforming would be lost afterwards.
  auto result = page(main, R"(
    const ipc = await import('./ipc.js');
    const call = async (name, args) => {
      try { return { ok: await ipc.invoke(name, args) }; } catch (error) { return { error }; }
    };
    const texts = [];
    const events = new ipc.Channel((text) => texts.push(text));
    await ipc.invoke('player_start', { onEvent: events });
    const attach = await call('player_view_attach', { frame: { x: 0, y: 0, width: 640, height: 360, scale: 1, id: 7 } });
    const afterAttach = await ipc.invoke('player_view_state');
    const displays = await call('player_displays');
    const open = await call('player_perform_open', { perform: [0, false] });
    const afterOpen = await ipc.invoke('player_view_state');
    const close = await call('player_perform_close');
    await call('player_stop');
    const diagnostics = texts.filter((t) => t.includes('"kind":"diagnostic"'));
    return { attach, diagnostics, afterAttach, displays, open, afterOpen, close };
  )");
  EXPECT_EQ(result["attach"], Json({{"ok", nullptr}}));
  // The preview offers its frame sink and the player's frame-sink view takes it; the performance window opens
  // on the server's first display.
  EXPECT_EQ(result["diagnostics"], Json::array()) << result["diagnostics"].dump();
  EXPECT_EQ(result["afterAttach"]["isAttached"], true);
  EXPECT_EQ(result["open"], Json({{"ok", nullptr}}));
  EXPECT_EQ(result["afterOpen"]["isPerforming"], true);
  EXPECT_EQ(result["close"], Json({{"ok", nullptr}}));
  ASSERT_TRUE(result["displays"].contains("ok")) << result["displays"].dump();
  Json expected = xrandrDisplays();
  // Without this, a failed xrandr or an unmatched listing would give an empty array, and an empty
  // answer from the player would pass.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(result["displays"]["ok"], expected);
}

// The real player draws our program's scene into the preview's frame sink: the copy route, right way up and
// where the view is placed, read back through the view probe.
TEST_F(HostViewXvfb, TheRealPlayersFramesShowInThePreviewRightWayUp) {
  setenv("TAVRIN_DESKTOP_PLAYER_NULL_AUDIO", "1", 1);
  auto& main = openShell();
  runUntil([] { return compositor::context().has_value(); });
  // The canvas and the view are both 64 by 48 at scale 1, so one canvas unit is one pixel, offset
  // by 30, 20 in the window. The player is left running when this script returns; a second script
  // stops it at the end.
  auto started = page(main, R"(
    const ipc = await import('./ipc.js');
    globalThis.playerTexts = [];
    const events = new ipc.Channel((text) => globalThis.playerTexts.push(text));
    await ipc.invoke('player_start', { onEvent: events });
    await ipc.invoke('player_view_attach', { frame: { x: 30, y: 20, width: 64, height: 48, scale: 1 } });
    // Red, with the top right quarter green.
    await ipc.invoke('player_post', { message: JSON.stringify({ kind: 'project', project: {
      background: [255, 0, 0, 255], canvas: { width: 64, height: 48 },
      scene: { path: { data: 'M32 0 H64 V24 H32 Z', colour: [0, 255, 0, 255] } } } }) });
    return true;
  )");
  ASSERT_EQ(started, Json(true));
  // The stand-in page is opaque over the preview; here it steps aside.
  gtk_widget_hide(GTK_WIDGET(main.webview->view));
  auto framework = player::Framework::of(*app_);
  // Turns the callback into a plain return value. The answer and its mutex are shared pointers
  // captured by value, so a callback that comes late still has somewhere to write.
  auto probe = [&](std::vector<player::view::ProbePoint> points) {
    auto answer = std::make_shared<std::optional<player::Result<webview::OrderedJson>>>();
    auto mutex = std::make_shared<std::mutex>();
    player::view::probe(*framework, true, std::move(points), [answer, mutex](player::Result<webview::OrderedJson> r) {
      std::lock_guard lock(*mutex);
      answer->emplace(std::move(r));
    });
    runUntil([&] {
      std::lock_guard lock(*mutex);
      return answer->has_value();
    });
    std::lock_guard lock(*mutex);
    return std::move(**answer);
  };
  // The order is top left, top right, bottom left, bottom right. The path covers x 32 to 64 and y
  // 0 to 24, so only the second is green; a picture upside down would have green in the fourth.
  const auto wanted = webview::OrderedJson::parse("[[255,0,0],[0,255,0],[255,0,0],[255,0,0]]");
  webview::OrderedJson seen;
  runUntil([&] {
    // The middles of the four quarters, moved by the view's place: the green one is 30 + 48, 20 +
    // 12, that is 78, 32. A failed read or other colours mean another try, since frames arrive in
    // their own time.
    auto read = probe({{30 + 16, 20 + 12}, {30 + 48, 20 + 12}, {30 + 16, 20 + 36}, {30 + 48, 20 + 36}});
    if (!read.ok()) return false;
    seen = *read;
    return seen["pixels"] == wanted;
  });
  EXPECT_EQ(seen["pixels"], wanted) << seen.dump();
  EXPECT_EQ(seen["route"], "copy");
  EXPECT_GT(seen["drawn"].get<int>(), 0);
  gtk_widget_show(GTK_WIDGET(main.webview->view));
  page(main, R"(
    const ipc = await import('./ipc.js');
    await ipc.invoke('player_stop');
    return null;
  )");
}

// The real framework with the display check replaced, for the branch a Wayland session would take.
class NotX11 : public player::AppFramework {
 public:
  using AppFramework::AppFramework;
  // Sends the window probe down the branch that hides the window instead of iconifying it.
  bool is_x11() override { return false; }
  // Samples the window's visibility around the probe's wait, then really waits. The read is posted
  // to the main thread, where GTK belongs, and the captured app keeps this object alive until it
  // has run.
  void sleep_for(std::chrono::milliseconds duration) override {
    auto app = shared_from_this();
    webview::runOnMainThread([this, app] { hiddenDuringWait = !gtk_widget_get_visible(window); });
    Framework::sleep_for(duration);
  }
  // Must be set before a probe runs, as the posted read uses it.
  GtkWidget* window = nullptr;
  std::atomic<bool> hiddenDuringWait{false};
};

// One app goes through the stages in turn: no window manager, openbox, a display that claims not
// to be X11, the player closing its window, and a stop. Each stage relies on the window being back
// to normal after the one before.
TEST_F(HostViewXvfb, TheProbeTakesTheWindowOutOfSightAndBringsItBack) {
  buildTestApp();
  auto& main = open("main", "/test.html");
  // The context is recorded by hand with default values, as this test does not install the
  // compositor.
  compositor::record_context(compositor::Caps{});
  player::PlayerState::Init init;
  init.entry = &host_test::scriptedEntryPoints();
  auto state = std::make_shared<player::PlayerState>(std::move(init));
  // The app manages the state while the test keeps its own pointer, to look at the running player
  // and the view later.
  ASSERT_TRUE(app_->manage(state));
  auto link = std::make_shared<webview::WebviewLink>();
  ASSERT_EQ(player::start(app_.get(), *state, webview::Channel(link, 1)), std::nullopt);
  auto framework = player::Framework::of(*app_);

  auto probe = [&](player::Framework& app, uint64_t timeoutMs = 300) {
    auto answer = std::make_shared<std::optional<player::Result<window::Probe>>>();
    auto mutex = std::make_shared<std::mutex>();
    window::probe(app, "main", timeoutMs, [answer, mutex](player::Result<window::Probe> r) {
      std::lock_guard lock(*mutex);
      answer->emplace(std::move(r));
    });
    runUntil([&] {
      std::lock_guard lock(*mutex);
      return answer->has_value();
    });
    std::lock_guard lock(*mutex);
    return std::move(**answer);
  };
  // 0 is waiting, 1 opened, 2 refused. A refusal therefore ends the wait at once and fails the
  // assertion after it.
  auto opened = std::make_shared<std::atomic<int>>(0);
  window::open(*framework, {0, false, 0, 0}, [opened](player::Result<player::Done> r) { *opened = r.ok() ? 1 : 2; });
  runUntil([&] { return opened->load() != 0; });
  ASSERT_EQ(opened->load(), 1);

  // Reads GDK's record of the state, which changes only as events from the X server are handled,
  // so callers pump the loop around it.
  auto iconified = [&] {
    GdkWindow* gdk = gtk_widget_get_window(main.window);
    return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  };
  // No window manager: the request goes unanswered and the window stays.
  auto answer = probe(*framework);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->to_json().dump(), R"({"frames":0,"presented":0,"skipped":0,"isMinimized":false,"isHidden":false})");

  startWindowManager();
  // Once the window manager has taken the window over, it answers an iconify.
  gtk_window_iconify(GTK_WINDOW(main.window));
  runUntil(iconified);
  gtk_window_deiconify(GTK_WINDOW(main.window));
  runUntil([&] { return !iconified(); });
  // A longer limit than the default 300 ms, since this time openbox has to answer.
  answer = probe(*framework, 2000);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer->is_minimized);
  EXPECT_FALSE(answer->is_hidden);
  // The probe can answer before the window is restored, so the next stage waits for that.
  runUntil([&] { return !iconified(); });

  // Has to be owned by a shared pointer, because sleep_for calls shared_from_this.
  auto other = std::make_shared<NotX11>(*app_);
  other->window = main.window;
  answer = probe(*other);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->to_json().dump(), R"({"frames":0,"presented":0,"skipped":0,"isMinimized":false,"isHidden":true})");
  EXPECT_TRUE(other->hiddenDuringWait);
  runUntil([&] { return gtk_widget_get_visible(main.window); });

  // The player's "windowClosed" goes through the closer to the player, on the main thread.
  auto native = state->running();
  ASSERT_TRUE(native.ok());
  // Empties the log of the calls made so far, so that the check below sees window_close alone.
  host_test::script().takeCalls();
  (*native)->queue()->push(R"({"kind":"windowClosed","version":1})");
  runUntil([&] {
    auto guard = player::lock(state->view_mutex);
    return !state->view.performing;
  });
  EXPECT_EQ(host_test::script().takeCalls(), std::vector<std::string>{"window_close"});

  // A stop closes the window before the player goes.
  *opened = 0;
  window::open(*framework, {0, true, 0, 0}, [opened](player::Result<player::Done> r) { *opened = r.ok() ? 1 : 2; });
  runUntil([&] { return opened->load() != 0; });
  native = player::Error{""};  // the stop must be able to release the player
  std::atomic<bool> stopped{false};
  webview::Invoke stop{"player_stop", Json::object(), {}, main.webview, app_.get(),
                       webview::Reply([&](webview::ReplyKind, std::string) { stopped = true; })};
  // The stop runs on its own thread so that this one can keep pumping the loop, which closing the
  // window depends on. Joining before the wait would halt the loop; the reply also writes to a
  // local, so the thread must end within this scope.
  std::thread stopping([&] { player::player_stop(stop); });
  runUntil([&] { return stopped.load(); });
  stopping.join();
  auto calls = host_test::script().takeCalls();
  // Guards the indexing below. Other calls may come between the close and the final destroy.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "window_open");
  EXPECT_EQ(calls[1], "window_close");
  EXPECT_EQ(calls.back(), "destroy");
  EXPECT_FALSE(state->running().ok());
}

// The player state is managed but no player is started, so the pixels come from the page alone and
// the probe reports nothing drawn and no route.
TEST_F(HostViewXvfb, TheViewProbeReadsThePreviewsWindow) {
  buildTestApp();
  auto& main = open("main", "/test.html");
  ASSERT_EQ(compositor::install(*app_, main), std::nullopt);
  player::PlayerState::Init init;
  init.entry = &host_test::scriptedEntryPoints();
  ASSERT_TRUE(app_->manage(std::make_shared<player::PlayerState>(std::move(init))));
  // The block covers x 10 to 50 and y 20 to 50. Two nested animation frames let the page get
  // through a frame with it before the script returns.
  page(main, R"(
    const block = document.createElement('div');
    block.style.cssText = 'position: fixed; left: 10px; top: 20px; width: 40px; height: 30px; background: rgb(10, 200, 30)';
    document.body.appendChild(block);
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return null;
  )");
  auto framework = player::Framework::of(*app_);
  auto probe = [&](std::vector<player::view::ProbePoint> points) {
    auto answer = std::make_shared<std::optional<player::Result<webview::OrderedJson>>>();
    auto mutex = std::make_shared<std::mutex>();
    player::view::probe(*framework, true, std::move(points), [answer, mutex](player::Result<webview::OrderedJson> r) {
      std::lock_guard lock(*mutex);
      answer->emplace(std::move(r));
    });
    runUntil([&] {
      std::lock_guard lock(*mutex);
      return answer->has_value();
    });
    std::lock_guard lock(*mutex);
    return std::move(**answer);
  };
  auto empty = probe({});
  ASSERT_TRUE(empty.ok()) << empty.error();
  // No points give an empty pixel list, not an error. The last two fields show the widgets that
  // the install put around the page.
  EXPECT_EQ(empty->dump(), R"({"backend":"x11","pixels":[],"drawn":0,"route":null,"fallbackFrom":null,)"
                           R"("fallbackReason":null,"overlayChild":"GtkGLArea","webviewParent":"GtkOverlay"})");
  // Allow the page a few frames to show the block.
  webview::OrderedJson pixels;
  runUntil([&] {
    // One point well inside and one by the far corner: 49.4 falls in pixel 49, the last one the
    // block covers, whether it is rounded or cut off.
    auto read = probe({{25, 35}, {49.4, 49.4}});
    if (!read.ok()) return false;
    pixels = (*read)["pixels"];
    return pixels[0] == webview::OrderedJson::array({10, 200, 30});
  });
  EXPECT_EQ(pixels, webview::OrderedJson::parse("[[10,200,30],[10,200,30]]"));
  // One point outside fails the whole probe, even though 1, 1 is inside.
  auto outside = probe({{1, 1}, {100000, 5}});
  ASSERT_FALSE(outside.ok());
  // rfind from position 0 tests for a prefix; the window's size, which follows it, is left open.
  EXPECT_EQ(outside.error().rfind("100000, 5 is outside the window's ", 0), 0u) << outside.error();
}

}  // namespace
}  // namespace tavrin::shell_test
