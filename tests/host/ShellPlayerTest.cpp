// The shell assembled in this process with the real player: the page starts it, loads a project and stops it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <thread>

#include "ShellFixture.h"
#include "support/Desktop.h"
#include "player/compositor/compositor.h"
#include "player/player.h"

namespace tavrin::shell_test {
namespace {

namespace compositor = shell::player::compositor;

class ShellPlayer : public ShellFixture {
 protected:
  void TearDown() override {
    WebviewFixture::TearDown();
    compositor::record_context(std::nullopt);
  }

  webview::Window& openShell() {
    webview::Window& main = ShellFixture::openShell();
    // The page's module can still be loading when the load has finished: a click before it ran would
    // find no handler. It logs "ready" once its handlers are in place.
    auto ready = page(main, R"(
      const ready = () => (document.getElementById('events')?.textContent ?? '').includes(' ready');
      for (let i = 0; i < 2000 && !ready(); i++) await new Promise((r) => setTimeout(r, 25));
      return ready();
    )");
    EXPECT_EQ(ready, true);
    return main;
  }

  static const char* typeName(GtkWidget* widget) { return widget ? G_OBJECT_TYPE_NAME(widget) : "(none)"; }

  static long residentKb() {
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
  }
};

TEST_F(ShellPlayer, ThePreviewSitsUnderTheWebViewInTheContentBox) {
  auto& main = openShell();
  GtkWidget* webview = GTK_WIDGET(main.webview->view);
  GtkWidget* overlay = gtk_widget_get_parent(webview);
  ASSERT_TRUE(GTK_IS_OVERLAY(overlay)) << typeName(overlay);
  EXPECT_STREQ(typeName(gtk_bin_get_child(GTK_BIN(overlay))), "GtkGLArea");
  EXPECT_EQ(gtk_widget_get_parent(overlay), main.content);
  EXPECT_TRUE(GTK_IS_BOX(main.content));
  EXPECT_EQ(gtk_widget_get_parent(main.content), main.window);
  EXPECT_EQ(compositor::webview_widget(), webview);
  runUntil([] { return compositor::context().has_value(); });
  // No GL import is loaded yet, so a realized area offers nothing beyond plain frames.
  auto context = compositor::context();
  ASSERT_TRUE(context.has_value());
  if (auto* error = std::get_if<std::string>(&*context)) {
    EXPECT_EQ(error->rfind(compositor::kNoGlContext, 0), 0u) << *error;
  } else {
    EXPECT_TRUE(std::get<compositor::Caps>(*context).modifiers.empty());
  }
}

TEST_F(ShellPlayer, ThePageStartsThePlayerLoadsAProjectAndStopsIt) {
  setenv("TAVRIN_DESKTOP_PLAYER_NULL_AUDIO", "1", 1);
  auto& main = openShell();
  runUntil([] { return compositor::context().has_value(); });
  auto result = page(main, R"(
    const ipc = await import('./ipc.js');
    const texts = [];
    const events = new ipc.Channel((text) => texts.push(text));
    const started = await ipc.invoke('player_start', { onEvent: events });
    const setting = await ipc.invoke('player_setting_get');
    await ipc.invoke('player_post', { message: JSON.stringify({ kind: 'project', project: { name: 'demo' } }) });
    for (let i = 0; i < 400 && !texts.some((t) => t.includes('"projectLoaded"')); i++) {
      await new Promise((r) => setTimeout(r, 25));
    }
    const stopped = await ipc.invoke('player_stop');
    let after = null;
    try { await ipc.invoke('player_post', { message: '{}' }); } catch (error) { after = error; }
    return { started, setting, stopped, after, loaded: texts.filter((t) => t.includes('"projectLoaded"')) };
  )");
  EXPECT_EQ(result["started"], nullptr);
  EXPECT_EQ(result["setting"],
            Json::parse(R"({"isAvailable":true,"isEnabled":true,"isFailureForced":false,"isSaved":true})"));
  EXPECT_EQ(result["loaded"], Json::array({R"({"kind":"projectLoaded","name":"demo","version":1})"}));
  EXPECT_EQ(result["stopped"], nullptr);
  EXPECT_EQ(result["after"], "the player is not running");
  auto background = app_->webviewBackgroundColour("main");
  ASSERT_TRUE(background.has_value());
  EXPECT_EQ(*background, (webview::Rgba{1, 1, 1, 1}));
}

// The sources attached to the main loop's context now: ids are handed out in turn, so every one below a
// fresh source's is looked up.
size_t mainLoopSources() {
  GSource* probe = g_idle_source_new();
  const guint top = g_source_attach(probe, nullptr);
  size_t count = 0;
  for (guint id = 1; id < top; ++id) count += g_main_context_find_source_by_id(nullptr, id) != nullptr;
  g_source_destroy(probe);
  g_source_unref(probe);
  return count;
}

TEST_F(ShellPlayer, StartAndStopLeaveTheMainLoopAsTheyFoundIt) {
  setenv("TAVRIN_DESKTOP_PLAYER_NULL_AUDIO", "1", 1);
  // A person's desktop: a session bus with the accessibility bus, which GTK's bridge and the picture's view
  // reach as they do after a login.
  ship_test::Desktop desktop;
  auto& main = openShell();
  runUntil([] { return compositor::context().has_value(); });
  // As a person does it: the page's Start (the player, its lists of displays and devices, the picture's
  // view) and its Stop.
  const std::string rounds = R"(
    const $ = (id) => document.getElementById(id);
    const waitFor = async (check) => {
      for (let i = 0; i < 1600 && !check(); i++) await new Promise((r) => setTimeout(r, 10));
      return check();
    };
    let done = 0;
    for (let i = 0; i < rounds; i++) {
      $('start').click();
      if (!await waitFor(() => $('player-state').textContent === 'running' && $('picture').classList.contains('shown'))) break;
      $('stop').click();
      if (!await waitFor(() => $('player-state').textContent === 'stopped' && !$('start').disabled)) break;
      done++;
    }
    return done;
  )";
  auto run = [&](int count) {
    EXPECT_EQ(page(main, "const rounds = " + std::to_string(count) + ";" + rounds), count);
    // What a stop hands back to the main loop runs first; a frame's paint comes and goes, so the fewest
    // seen over a while are what stays.
    size_t fewest = SIZE_MAX;
    for (int i = 0; i < 20; ++i) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      fewest = std::min(fewest, mainLoopSources());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fewest;
  };
  // A first round loads what the player keeps for the process's life.
  const size_t atLaunch = run(1);
  const size_t after = run(50);
  std::printf("[teardown] main-loop sources: %zu after one round, %zu after 50 more\n", atLaunch, after);
  EXPECT_EQ(after, atLaunch) << "50 starts and stops left sources on the main loop";
}

TEST_F(ShellPlayer, ThePagesButtonsStartThePlayerAndLoadAProject) {
  setenv("TAVRIN_DESKTOP_PLAYER_NULL_AUDIO", "1", 1);
  auto& main = openShell();
  runUntil([] { return compositor::context().has_value(); });
  auto result = page(main, R"(
    const $ = (id) => document.getElementById(id);
    const waitFor = async (check) => {
      for (let i = 0; i < 1600 && !check(); i++) await new Promise((r) => setTimeout(r, 25));
      return check();
    };
    $('start').click();
    const running = await waitFor(() => $('player-state').textContent === 'running');
    $('project').value = '{"name": "from the window"}';
    $('load').click();
    const loaded = await waitFor(() => $('events').textContent.includes('from the window'));
    $('stop').click();
    const stopped = await waitFor(() => $('player-state').textContent === 'stopped');
    return { running, loaded, stopped };
  )");
  EXPECT_EQ(result, Json::parse(R"({"running":true,"loaded":true,"stopped":true})"));
}

TEST_F(ShellPlayer, APreviewSwitchedOffRefusesTheStartAndTheSwitchIsSaved) {
  openShell();
  auto config = app_->folders().config;
  std::filesystem::create_directories(config);
  std::ofstream(std::filesystem::path(config) / "native-preview.json") << R"({"enabled":false})";
  // The file is read when the player host registers, so this shell still has the preview on; a new one has not.
  app_.reset();
  finishedLoads_.clear();
  auto& second = openShell();
  auto result = page(second, R"(
    const ipc = await import('./ipc.js');
    let refused = null;
    try { await ipc.invoke('player_start', { onEvent: new ipc.Channel() }); } catch (error) { refused = error; }
    const saved = await ipc.invoke('player_setting_set', { enabled: true });
    return { refused, saved, setting: await ipc.invoke('player_setting_get') };
  )");
  EXPECT_EQ(result["refused"], Json::parse(R"({"message":"the native preview is off","reason":"start"})"));
  EXPECT_EQ(result["saved"], nullptr);
  EXPECT_EQ(result["setting"],
            Json::parse(R"({"isAvailable":true,"isEnabled":false,"isFailureForced":false,"isSaved":true})"));
  std::ifstream in(std::filesystem::path(config) / "native-preview.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, R"({"enabled":true})");
}

TEST_F(ShellPlayer, AChannelHandedToASecondStartKeepsReceiving) {
  setenv("TAVRIN_DESKTOP_PLAYER_NULL_AUDIO", "1", 1);
  auto& main = openShell();
  runUntil([] { return compositor::context().has_value(); });
  auto result = page(main, R"(
    const ipc = await import('./ipc.js');
    const loaded = [];
    const others = [];
    const events = new ipc.Channel((text) => {
      const event = JSON.parse(text);
      if (event.kind === 'projectLoaded') loaded.push(event.name);
      else others.push(event);
    });
    const load = async (name) => {
      await ipc.invoke('player_start', { onEvent: events });
      await ipc.invoke('player_post', { message: JSON.stringify({ kind: 'project', project: { name } }) });
      for (let i = 0; i < 400 && !loaded.includes(name); i++) await new Promise((r) => setTimeout(r, 25));
    };
    await load('first');
    await load('second');
    await ipc.invoke('player_stop');
    await load('third');
    await ipc.invoke('player_stop');
    return { loaded, others };
  )");
  // The other events say what became of a project that was not loaded.
  EXPECT_EQ(result["loaded"], Json::parse(R"(["first","second","third"])")) << result["others"].dump();
}

TEST_F(ShellPlayer, AStalledPageCostsAtMostTheQueueAndLearnsWhatItMissed) {
  setenv("TAVRIN_DESKTOP_PLAYER_NULL_AUDIO", "1", 1);
  auto& main = openShell();
  runUntil([] { return compositor::context().has_value(); });
  auto started = page(main, R"(
    const ipc = await import('./ipc.js');
    window.flood = { numbers: [], missed: 0, out: 0 };
    const events = new ipc.Channel((text) => {
      const event = JSON.parse(text);
      if (event.kind === 'flood') {
        if (event.n < window.flood.numbers.at(-1)) window.flood.out++;
        window.flood.numbers.push(event.n);
      } else if (event.kind === 'diagnostic' && event.level === 'warn') {
        const missed = /missed (\d+) player event/.exec(event.message);
        if (missed) window.flood.missed += Number(missed[1]);
      }
    });
    return await ipc.invoke('player_start', { onEvent: events });
  )");
  ASSERT_EQ(started, nullptr);
  auto running = app_->state<shell::player::PlayerState>()->running();
  ASSERT_TRUE(running.ok());
  auto queue = running.value()->queue();

  constexpr int kEvents = 200000;
  constexpr int kPerMillisecond = 50;
  // 240 bytes an event once the numbers reach six digits.
  const std::string pad(192, 'x');
  const long before = residentKb();
  // The main thread stays busy in the join: the page runs nothing until the flood has passed.
  std::thread flood([&] {
    auto next = std::chrono::steady_clock::now();
    for (int n = 0; n < kEvents; n += kPerMillisecond) {
      for (int i = n; i < n + kPerMillisecond; ++i) {
        queue->push(R"({"kind":"flood","n":)" + std::to_string(i) + R"(,"pad":")" + pad + R"(","version":1})");
      }
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
    }
  });
  flood.join();
  const long grownKb = residentKb() - before;
  EXPECT_LT(grownKb, 10 * 1024);

  auto result = page(main, R"(
    for (let i = 0; i < 800 && window.flood.missed === 0; i++) await new Promise((r) => setTimeout(r, 25));
    const { numbers, missed, out } = window.flood;
    return { delivered: numbers.length, missed, out, first: numbers[0], distinct: new Set(numbers).size };
  )");
  const int delivered = result["delivered"].get<int>();
  const int missed = result["missed"].get<int>();
  EXPECT_GT(delivered, 0);
  EXPECT_LT(delivered, kEvents);
  EXPECT_EQ(result["out"], 0) << "events arrived out of order";
  EXPECT_EQ(result["distinct"], delivered);
  EXPECT_EQ(result["first"], 0);
  // The player's own events of those seconds may be among the missed ones.
  EXPECT_GE(missed, kEvents - delivered);
  EXPECT_LE(missed, kEvents - delivered + 500);
  std::cerr << "flood: delivered " << delivered << ", missed " << missed << ", grew " << grownKb << " KiB\n";
  page(main, "const ipc = await import('./ipc.js'); return await ipc.invoke('player_stop');");
}

}  // namespace
}  // namespace tavrin::shell_test
