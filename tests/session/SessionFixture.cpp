/*
 * Runs the assembled shell inside the test process, on a private display and with a home under
 * temp_, and drives it by turning the main loop. buildShell assembles the app and hooks a counter
 * of finished page loads per window label; openMain then creates the main window and waits on that
 * counter. Waiting goes through runUntil, because pages and clipboard requests are served by this
 * same loop and would stall under a blocking wait. The window helpers go round GTK and ask the X
 * server itself, by xprop or a connection of their own.
 */
#include "SessionFixture.h"

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "context/Context.h"
#include "context/WebAssets.h"
#include "lib.h"
#include "support/LaunchedShell.h"
#include "support/SessionBus.h"
#include "window.h"

extern char** environ;

namespace tavrin::session_test {

void SessionFixture::SetUp() {
  shell_test::usePrivateDisplay();
  WebviewFixture::SetUp();
  setenv("HOME", (temp_ / "home").c_str(), 1);
  std::filesystem::create_directories(temp_ / "home");
}

void SessionFixture::TearDown() {
  WebviewFixture::TearDown();
  // The check matters: kill with -1, the value a failed start leaves behind, would signal every
  // process this user may signal. The waitpid reaps openbox, so no zombie stays for the next test.
  if (windowManager_ > 0) {
    kill(windowManager_, SIGTERM);
    waitpid(windowManager_, nullptr, 0);
  }
}

void SessionFixture::buildShell(bool recordRequests) {
  webview::Builder builder;
  if (recordRequests) {
    // Makes one recording callback per window request, which logs its name and label, as in "show
    // main". The entry is added before the failure is returned, so a show that fails through
    // failShowWith_ is recorded too.
    auto request = [this](const char* name, bool canFail) {
      return [this, name, canFail](webview::App&, std::string_view label) -> std::optional<std::string> {
        requests_.push_back(std::string(name) + " " + std::string(label));
        if (canFail && failShowWith_) return failShowWith_;
        return std::nullopt;
      };
    };
    builder.manage(std::make_shared<shell::single_instance::WindowRequests>(
        shell::single_instance::WindowRequests{request("show", true), request("unminimize", false),
                                               request("focus", false)}));
  }
  builder.onPageLoad([this](webview::App&, const webview::WebviewLink& link, webview::PageLoadEvent event) {
    if (event == webview::PageLoadEvent::Finished) finishedLoads_[link.label]++;
  });
  builder = shell::assemble(std::move(builder));
  app_ = builder.build(context::build(context::webAssets()));
}

webview::Window& SessionFixture::openMain() {
  EXPECT_EQ(shell::window::create_main_window(*app_), std::nullopt);
  // The count is a running total for the label, so this is the first load; after a reload a test
  // waits for 2.
  waitForLoads("main", 1);
  return *app_->window("main");
}

void SessionFixture::pump(int milliseconds) {
  // The GLib clock counts microseconds: 500 ms becomes 500000.
  gint64 until = g_get_monotonic_time() + milliseconds * 1000;
  runUntil([&] { return g_get_monotonic_time() >= until; });
}

RanProgram SessionFixture::runBeside(const std::vector<std::string>& argv) {
  std::vector<const gchar*> words;
  for (const auto& word : argv) words.push_back(word.c_str());
  words.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* process = g_subprocess_newv(
      words.data(), static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE),
      &error);
  RanProgram ran;
  // A program that could not be started gives its reason in err and leaves status at its default.
  if (process == nullptr) {
    ran.err = error->message;
    g_error_free(error);
    return ran;
  }
  struct Outcome {
    bool done = false;
    gchar* out = nullptr;
    gchar* err = nullptr;
  } outcome;
  g_subprocess_communicate_utf8_async(
      process, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* outcome = static_cast<Outcome*>(data);
        g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &outcome->out, &outcome->err, nullptr);
        outcome->done = true;
      },
      &outcome);
  // The child may need this process while it runs, as xclip does when it asks for the selection.
  runUntil([&] { return outcome.done; });
  if (outcome.done) {
    // The exit status may be read only after the process has been waited for.
    g_subprocess_wait(process, nullptr, nullptr);
    ran.status = g_subprocess_get_exit_status(process);
    ran.out = outcome.out ? outcome.out : "";
    ran.err = outcome.err ? outcome.err : "";
  } else {
    g_subprocess_force_exit(process);
  }
  g_free(outcome.out);
  g_free(outcome.err);
  g_object_unref(process);
  return ran;
}

void SessionFixture::startWindowManager() {
  // With many test displays starting at once, ours may not take a connection yet; openbox then ends at
  // once instead of waiting, so the display is tried first and an openbox that ended is started again.
  runUntil([] {
    Display* display = XOpenDisplay(nullptr);
    if (display != nullptr) XCloseDisplay(display);
    return display != nullptr;
  });
  std::vector<std::string> args = {"openbox", "--sm-disable"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (int attempt = 0; attempt < 5; ++attempt) {
    ASSERT_EQ(posix_spawnp(&windowManager_, "openbox", nullptr, nullptr, argv.data(), environ), 0);
    bool ended = false;
    // Ends on whichever comes first: openbox has exited, which WNOHANG sees without blocking, or
    // the root window names a managing window, the sign that a window manager is in charge.
    runUntil([&] {
      if (waitpid(windowManager_, nullptr, WNOHANG) == windowManager_) ended = true;
      return ended || commandOutput("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
    });
    if (!ended) return;
    // This process is already reaped and its number may be used again, so TearDown must not signal
    // it.
    windowManager_ = -1;
  }
  FAIL() << "openbox ended five times without managing the display";
}

unsigned long SessionFixture::xidOf(GtkWidget* window) {
  // A widget that is not realized has no GDK window yet and gives 0.
  GdkWindow* gdk = gtk_widget_get_window(window);
  return gdk ? gdk_x11_window_get_xid(gdk) : 0;
}

void SessionFixture::moveResize(unsigned long xid, int x, int y, int width, int height) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  // The window manager gets this as a configure request and places the frame at x, y.
  XMoveResizeWindow(display, xid, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
  // Waits until the server has handled the request. The window manager acts on it in its own time,
  // so a caller still has to wait for the new place.
  XSync(display, False);
  XCloseDisplay(display);
}

std::string SessionFixture::windowProperty(GtkWidget* window, const std::string& property) {
  return commandOutput("xprop -id " + std::to_string(xidOf(window)) + " " + property);
}

std::string SessionFixture::rootProperty(const std::string& property) {
  return commandOutput("xprop -root " + property);
}

// A separate process started with these keeps its files in the same folders under temp_ that the
// tests look into.
std::map<std::string, std::string> SessionFixture::environmentOfTheHome() const {
  return {{"HOME", (temp_ / "home").string()},
          {"XDG_DATA_HOME", (temp_ / "data").string()},
          {"XDG_CONFIG_HOME", (temp_ / "config").string()},
          {"XDG_CACHE_HOME", (temp_ / "cache").string()}};
}

}  // namespace tavrin::session_test
