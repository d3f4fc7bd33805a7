// The main window's size, position and maximized state across runs, under openbox.
#include <gtk/gtk.h>
#include <signal.h>

#include <chrono>
#include <regex>

#include "SessionFixture.h"
#include "support/LaunchedShell.h"
#include "lib.h"
#include "webview/WholeFile.h"
#include "TestPaths.h"

namespace tavrin::session_test {
namespace {

class WindowState : public SessionFixture {
 protected:
  std::filesystem::path stateFile() const { return temp_ / "config" / "app.tavrin.desktop" / "window-state.json"; }

  // One run of the shell as start-up runs it: the setup hook opens the main window, `act` runs on the
  // main loop until it answers true, then the application exits.
  void runOnce(std::function<bool(webview::Window&)> act) {
    buildShell(false);
    act_ = std::move(act);
    // The act's own time starts once the page is in: a slow start-up must not use it up.
    giveUpAt_ = 0;
    loadGiveUpAt_ = g_get_monotonic_time() + 90 * G_USEC_PER_SEC;
    source_ = g_timeout_add(50, &WindowState::step, this);
    EXPECT_EQ(app_->run(shell::on_run_event), 0);
    if (source_ != 0) g_source_remove(source_);
    source_ = 0;
    app_.reset();
    finishedLoads_.clear();
  }

  static gboolean step(gpointer data) {
    auto* self = static_cast<WindowState*>(data);
    auto* main = self->app_->window("main");
    const gint64 now = g_get_monotonic_time();
    // A run that never gets there ends anyway, and the test's own checks say what was missing.
    if (main == nullptr || self->finishedLoads_["main"] < 1) {
      if (now <= self->loadGiveUpAt_) return G_SOURCE_CONTINUE;
      ADD_FAILURE() << "the main window's page did not load";
      self->app_->exit(0);
      self->source_ = 0;
      return G_SOURCE_REMOVE;
    }
    if (self->giveUpAt_ == 0) self->giveUpAt_ = now + 30 * G_USEC_PER_SEC;
    if (self->act_(*main) || now > self->giveUpAt_) {
      self->app_->exit(0);
      self->source_ = 0;
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }

  static bool at(webview::Window& main, int width, int height, int x, int y) {
    int w = 0, h = 0, px = 0, py = 0;
    gtk_window_get_size(GTK_WINDOW(main.window), &w, &h);
    gtk_window_get_position(GTK_WINDOW(main.window), &px, &py);
    return w == width && h == height && px == x && py == y;
  }

  Json saved() {
    std::string text;
    if (webview::readWholeFile(stateFile().string(), text)) return Json();
    return Json::parse(text, nullptr, false);
  }

  // The one client window on the screen (another process's) as "WxH+X+Y": its client area's size and
  // its frame's place, as read from X; empty while there is none. `id` gets the client window.
  std::string shownGeometry(unsigned long* id = nullptr) {
    std::smatch found;
    std::string clients = rootProperty("_NET_CLIENT_LIST");
    if (!std::regex_search(clients, found, std::regex("window id # (0x[0-9a-f]+)"))) return "";
    std::string client = found[1];
    std::string info = commandOutput("xwininfo -id " + client);
    std::string extents = commandOutput("xprop -id " + client + " _NET_FRAME_EXTENTS");
    std::smatch x, y, w, h, e;
    if (!std::regex_search(info, x, std::regex("Absolute upper-left X: +(-?[0-9]+)")) ||
        !std::regex_search(info, y, std::regex("Absolute upper-left Y: +(-?[0-9]+)")) ||
        !std::regex_search(info, w, std::regex("Width: ([0-9]+)")) ||
        !std::regex_search(info, h, std::regex("Height: ([0-9]+)")) ||
        !std::regex_search(extents, e, std::regex("= ([0-9]+), ([0-9]+), ([0-9]+), ([0-9]+)"))) {
      return "";
    }
    if (id != nullptr) *id = std::stoul(client, nullptr, 16);
    int frameX = std::stoi(x[1]) - std::stoi(e[1]), frameY = std::stoi(y[1]) - std::stoi(e[3]);
    return w[1].str() + "x" + h[1].str() + "+" + std::to_string(frameX) + "+" + std::to_string(frameY);
  }

  std::function<bool(webview::Window&)> act_;
  gint64 giveUpAt_ = 0;
  gint64 loadGiveUpAt_ = 0;
  guint source_ = 0;
};

TEST_F(WindowState, ARunThatResizesAndMovesTheWindowIsRestoredByTheNext) {
  startWindowManager();
  bool asked = false;
  runOnce([&](webview::Window& main) {
    if (!asked) {
      gtk_window_resize(GTK_WINDOW(main.window), 900, 640);
      gtk_window_move(GTK_WINDOW(main.window), 150, 120);
      asked = true;
    }
    return at(main, 900, 640, 150, 120);
  });
  Json kept = saved()["main"];
  EXPECT_EQ(kept, Json({{"width", 900}, {"height", 640}, {"x", 150}, {"y", 120}, {"maximized", false}}));

  // The next run is the executable on the same folders, read from outside: its frame where the
  // last one's was, its client area at the kept size.
  auto environment = environmentOfTheHome();
  environment["DBUS_SESSION_BUS_ADDRESS"] = "";
  shell_test::LaunchedShell next(tavrin::test::testPath(TAVRIN_EXECUTABLE), environment);
  std::string geometry;
  runUntil([&] { return (geometry = shownGeometry()) == "900x640+150+120"; });
  EXPECT_EQ(geometry, "900x640+150+120") << next.standardError();
}

TEST_F(WindowState, AChangeIsOnDiskShortlyAfterItWhileTheShellStillRuns) {
  startWindowManager();
  bool asked = false;
  Json whileRunning;
  runOnce([&](webview::Window& main) {
    if (!asked) {
      gtk_window_resize(GTK_WINDOW(main.window), 820, 560);
      gtk_window_move(GTK_WINDOW(main.window), 60, 70);
      asked = true;
    }
    // A shell killed from here on must find this geometry at its next start.
    whileRunning = saved()["main"];
    return at(main, 820, 560, 60, 70) && whileRunning["width"] == 820 && whileRunning["x"] == 60;
  });
  EXPECT_EQ(whileRunning, Json({{"width", 820}, {"height", 560}, {"x", 60}, {"y", 70}, {"maximized", false}}));
}

TEST_F(WindowState, AShellKilledAfterAChangeStartsAgainWhereItWas) {
  startWindowManager();
  auto environment = environmentOfTheHome();
  environment["DBUS_SESSION_BUS_ADDRESS"] = "";
  const std::string program = tavrin::test::testPath(TAVRIN_EXECUTABLE);
  {
    shell_test::LaunchedShell first(program, environment);
    unsigned long id = 0;
    std::string before;
    runUntil([&] { return !(before = shownGeometry(&id)).empty(); });
    ASSERT_NE(id, 0u) << first.standardError();
    moveResize(id, 90, 80, 860, 600);
    std::string moved;
    runUntil([&] { return (moved = shownGeometry()) == "860x600+90+80"; });
    ASSERT_EQ(moved, "860x600+90+80") << "from " << before;
    // Once the change is on disk, killed without an exit of its own: nothing at exit can save for it.
    const Json wanted = {{"width", 860}, {"height", 600}, {"x", 90}, {"y", 80}, {"maximized", false}};
    Json kept;
    runUntil([&] { return (kept = saved()["main"]) == wanted; });
    ASSERT_EQ(kept, wanted) << first.standardError();
    first.sendSignal(SIGKILL);
    // On a loaded machine a killed process can take seconds to end.
    EXPECT_EQ(first.waitForExit(std::chrono::seconds(60)), 128 + SIGKILL);
  }
  runUntil([&] { return shownGeometry().empty(); });

  shell_test::LaunchedShell next(program, environment);
  std::string geometry;
  runUntil([&] { return (geometry = shownGeometry()) == "860x600+90+80"; });
  EXPECT_EQ(geometry, "860x600+90+80") << next.standardError();
}

TEST_F(WindowState, ASavedMaximizedFlagIsApplied) {
  startWindowManager();
  std::filesystem::create_directories(stateFile().parent_path());
  webview::writeWholeFile(stateFile().string(),
                          R"({"main":{"width":700,"height":500,"x":40,"y":30,"maximized":true}})");
  std::string state;
  runOnce([&](webview::Window& main) {
    if (!gtk_widget_get_mapped(main.window)) return false;
    state = windowProperty(main.window, "_NET_WM_STATE");
    return state.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
           state.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
  });
  EXPECT_NE(state.find("_NET_WM_STATE_MAXIMIZED_HORZ"), std::string::npos) << state;
  // The size to come back to is the one from before the maximizing.
  Json kept = saved()["main"];
  EXPECT_EQ(kept["maximized"], true);
  EXPECT_EQ(kept["width"], 700);
  EXPECT_EQ(kept["height"], 500);
}

TEST_F(WindowState, ASelfTestRunNeitherRestoresNorSaves) {
  setenv("TAVRIN_DESKTOP_SELF_TEST", (temp_ / "report.json").c_str(), 1);
  startWindowManager();
  std::filesystem::create_directories(stateFile().parent_path());
  const std::string before = R"({"main":{"width":900,"height":640,"x":150,"y":120,"maximized":false}})";
  webview::writeWholeFile(stateFile().string(), before);
  int width = 0, height = 0;
  runOnce([&](webview::Window& main) {
    if (!gtk_widget_get_mapped(main.window)) return false;
    gtk_window_get_size(GTK_WINDOW(main.window), &width, &height);
    gtk_window_move(GTK_WINDOW(main.window), 10, 10);
    return true;
  });
  EXPECT_EQ(width, 480);
  EXPECT_EQ(height, 360);
  std::string after;
  webview::readWholeFile(stateFile().string(), after);
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace tavrin::session_test
