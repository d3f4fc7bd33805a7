/*
 * Starts and ends an app's main loop on a real GTK window, and checks how its main window is
 * created, refused and sized. The fixture's build methods fill app_, and run() then blocks the
 * test until the loop ends. Whatever must happen meanwhile comes from a GLib timer, a setup hook
 * or a spawned task, and run() hands its callback the loop's events.
 */
#include <gtk/gtk.h>

#include "WebviewFixture.h"

namespace tavrin::shell_test {
namespace {

class Run : public WebviewFixture {
 protected:
  // Closes the main window as a user would, once its page is shown.
  static gboolean closeWhenShown(gpointer data) {
    auto* self = static_cast<Run*>(data);
    // The timer calls this again and again; until the first load has finished the count reads 0
    // and the timer stays.
    if (self->finishedLoads_["main"] < 1) return G_SOURCE_CONTINUE;
    gtk_widget_destroy(self->app_->window("main")->window);
    return G_SOURCE_REMOVE;
  }
};

webview::WindowConfig testWindow() {
  webview::WindowConfig config;
  config.label = "main";
  config.url = "test.html";
  config.width = 320;
  config.height = 200;
  return config;
}

// A page hears no unload as its window goes: the page-load hooks are told while the page is still shown, so
// that what it opened can close before anything it opened finds it gone.
TEST_F(Run, SetupOpensTheWindowAndClosingItTellsThePageThenEndsTheLoopWithOneExitEvent) {
  std::vector<std::string> seen;
  uint64_t shownPage = 0;
  buildTestApp(
      [&](webview::App& app) -> std::optional<std::string> {
        seen.push_back("setup");
        auto created = app.createWindow(testWindow());
        if (auto* error = std::get_if<std::string>(&created)) return *error;
        return std::nullopt;
      },
      [&](webview::App&, const webview::WebviewLink& link, webview::PageLoadEvent event) {
        // Keeps the page number of the load that finished, so that the Closed event can tell
        // whether the link still stands for that same page.
        if (event == webview::PageLoadEvent::Finished) shownPage = link.page.load();
        if (event != webview::PageLoadEvent::Closed) return;
        const bool shown = link.view != nullptr && link.page.load() == shownPage;
        seen.push_back(shown ? "closed while shown" : "closed once gone");
      });
  // Added before run(), which returns only when the loop has ended.
  g_timeout_add(20, &Run::closeWhenShown, this);
  int code = app_->run([&](webview::App&, webview::RunEvent event) {
    if (event == webview::RunEvent::Exit) seen.push_back("exit");
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"setup", "closed while shown", "exit"}));
  EXPECT_EQ(app_->window("main"), nullptr);
}

TEST_F(Run, ExitFromAnotherThreadEndsTheLoopWithItsCode) {
  buildTestApp([](webview::App& app) -> std::optional<std::string> {
    auto created = app.createWindow(testWindow());
    if (auto* error = std::get_if<std::string>(&created)) return *error;
    // The task runs on a pool thread and holds the app by reference; its 3 must come back as
    // run()'s result.
    app.spawn([&app] { app.exit(3); });
    return std::nullopt;
  });
  int exits = 0;
  // Counts events of whatever kind, so 1 below means that run() reported nothing but the exit.
  int code = app_->run([&](webview::App&, webview::RunEvent) { ++exits; });
  EXPECT_EQ(code, 3);
  EXPECT_EQ(exits, 1);
  // The window stays open: only the loop ended.
  EXPECT_NE(app_->window("main"), nullptr);
}

// Start-up must end rather than leave a loop running with no window.
TEST_F(Run, AFailingSetupEndsTheProcessWithCode101AndItsLine) {
  // This style starts the test binary afresh for the child process; a bare fork would copy only
  // the calling thread of a process that uses several.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    webview::SetupHook hook;
    const char* line;
  };
  std::vector<Case> cases;
  cases.push_back({"returned", [](webview::App&) -> std::optional<std::string> { return "no window today"; },
                   "thread 'main' panicked at [^\n]+:\nFailed to setup app: no window today"});
  // A thrown exception must give the same line as a returned error, with its what() as the reason.
  cases.push_back({"thrown", [](webview::App&) -> std::optional<std::string> { throw std::runtime_error("hook broke"); },
                   "thread 'main' panicked at [^\n]+:\nFailed to setup app: hook broke"});
  for (auto& c : cases) {
    // If start-up survives the failing hook, _Exit(0) ends the child with the wrong code, and the
    // case fails instead of running on.
    EXPECT_EXIT(
        {
          buildTestApp(c.hook);
          app_->run(nullptr);
          std::_Exit(0);
        },
        testing::ExitedWithCode(101), c.line)
        << c.name;
  }
}

TEST_F(Run, ASecondWindowWithTheSameLabelIsRefused) {
  buildTestApp();
  open("main", "test.html");
  auto again = app_->createWindow(testWindow());
  ASSERT_TRUE(std::holds_alternative<std::string>(again));
  EXPECT_EQ(std::get<std::string>(again), "a window with this label already exists: main");
}

}  // namespace
}  // namespace tavrin::shell_test

namespace tavrin::shell_test {
namespace {

class MainWindow : public WebviewFixture {};

TEST_F(MainWindow, OpensAtItsSizeWithTheIconAndShrinksNoFurtherThanItsMinimum) {
  buildProductApp();
  const auto& entry = app_->config().windows.front();
  auto created = app_->createWindow(entry);
  ASSERT_TRUE(std::holds_alternative<webview::Window*>(created));
  GtkWindow* window = GTK_WINDOW(std::get<webview::Window*>(created)->window);
  waitForLoads("main", 1);
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  EXPECT_EQ(width, 1280);
  EXPECT_EQ(height, 800);
  EXPECT_STREQ(gtk_window_get_title(window), "Tavrin");
  EXPECT_NE(gtk_window_get_icon(window), nullptr);

  gtk_window_resize(window, 100, 100);
  // A resize takes effect only as the loop turns, so this waits until the width leaves 1280. The
  // 100 by 100 asked for then ends at the minimum, 480 by 360.
  runUntil([&] {
    gtk_window_get_size(window, &width, &height);
    return width != 1280;
  });
  EXPECT_EQ(width, 480);
  EXPECT_EQ(height, 360);
}

}  // namespace
}  // namespace tavrin::shell_test
