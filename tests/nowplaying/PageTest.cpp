/*
 * Serves the now-playing entry on a private session bus and checks what comes out at the pages. A
 * BusPeer or playerctl calls the entry's MPRIS methods; playback presses arrive as events in the
 * window labelled main, and Raise turns into window requests that the fixture records. Each test
 * publishes an entry with update_now before it calls the bus. Delivery to a page is asynchronous,
 * so the tests run the main loop until the expected events are in and compare only then.
 */
#include <gtest/gtest.h>
#include <glib.h>

#include <optional>
#include <thread>

#include "WebviewFixture.h"
#include "now_playing/command.h"
#include "now_playing/mpris.h"
#include "single_instance.h"
#include "support/BusPeer.h"
#include "support/SessionBus.h"

namespace tavrin::nowplaying_test {
namespace {

namespace mpris = shell::now_playing::mpris;
namespace command = shell::now_playing::command;
using shell_test::Json;

const std::string kPlayerName(mpris::kPlayerInterface);

// The framework with windows and pages, the entry served for it on a private session bus.
class NowPlayingPages : public shell_test::WebviewFixture {
 protected:
  void SetUp() override {
    WebviewFixture::SetUp();
    // The bus is started before the app is built and stopped last in TearDown, so it is there for
    // as long as the entry is served.
    bus_.emplace();
    buildTestApp();
    auto requests = std::make_shared<shell::single_instance::WindowRequests>();
    // Builds one recorder per request word: record("show") called for the window main appends
    // "show main" and reports no error.
    auto record = [this](const char* what) {
      return [this, what](webview::App&, std::string_view label) -> std::optional<std::string> {
        requested_.push_back(std::string(what) + " " + std::string(label));
        return std::nullopt;
      };
    };
    *requests = {record("show"), record("unminimize"), record("focus")};
    app_->manage(requests);
  }
  void TearDown() override {
    // The entry goes first, before the base fixture is torn down and while its bus is still
    // running.
    mpris::clear_now(controller_);
    WebviewFixture::TearDown();
    bus_.reset();
  }

  webview::Window& openListening(const std::string& label) {
    webview::Window& window = open(label, "app://localhost/test.html");
    // The script awaits listen before it returns, so the listener is in place when this function
    // ends and no later event is missed. Payloads are kept in order of arrival.
    page(window, "const { listen } = await import('/ipc.js'); window.got = []; "
                 "await listen('" + std::string(command::kEvent) + "', e => window.got.push(e.payload)); return true;");
    return window;
  }

  // Runs the main loop until everything posted to it so far has run.
  void drainMain() {
    bool ran = false;
    // A failed ASSERT leaves only this function, which skips a wait that could not end; the
    // calling test goes on. The task writes to a local, so the wait below also keeps that local
    // alive until the task has run.
    ASSERT_EQ(app_->post([&ran] { ran = true; }), std::nullopt);
    runUntil([&] { return ran; });
  }

  std::optional<session_test::SessionBus> bus_;
  mpris::Controller controller_;
  std::vector<std::string> requested_;  // main thread only
};

TEST_F(NowPlayingPages, PlaybackMethodsReachTheMainWindowOnly) {
  webview::Window& main = openListening("main");
  webview::Window& other = openListening("other");
  mpris::update_now(controller_, app_.get(), {"Song", 1.0, true});
  BusPeer peer;
  // Six methods are called but five events are expected: Next is answered and sends nothing, and
  // Previous arrives as restart.
  for (const char* method : {"Previous", "Play", "Pause", "PlayPause", "Next", "Stop"}) {
    GVariant* reply = peer.call(kPlayerName.c_str(), method, nullptr);
    ASSERT_NE(reply, nullptr) << method;
    g_variant_unref(reply);
  }
  Json got;
  runUntil([&] {
    got = page(main, "return window.got;");
    return got.size() >= 5;
  });
  // A sixth, unwanted event could still be on its way when the fifth is seen. Draining the loop
  // gives it the chance to show up in the comparison.
  drainMain();
  EXPECT_EQ(page(main, "return window.got;"),
            Json::parse(R"([{"command":"restart"},{"command":"play"},{"command":"pause"},{"command":"toggle"},)"
                        R"({"command":"stop"}])"));
  EXPECT_EQ(page(other, "return window.got;"), Json::array());
}

TEST_F(NowPlayingPages, RaiseBringsTheMainWindowForwardOrDoesNothing) {
  openListening("other");
  mpris::update_now(controller_, app_.get(), {"Song", 1.0, true});
  BusPeer peer;
  g_variant_unref(peer.call("org.mpris.MediaPlayer2", "Raise", nullptr));
  // The reply alone does not show that the main loop has handled the press, so the loop is drained
  // before the list is expected to be empty.
  drainMain();
  EXPECT_TRUE(requested_.empty()) << "no window main, no request";

  openListening("main");
  g_variant_unref(peer.call("org.mpris.MediaPlayer2", "Raise", nullptr));
  runUntil([&] { return requested_.size() >= 3; });
  EXPECT_EQ(requested_, (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
}

TEST_F(NowPlayingPages, APageThatIsGoneIsOneLineNamingTheCommand) {
  openListening("other");
  mpris::update_now(controller_, app_.get(), {"Song", 1.0, true});
  BusPeer peer;
  // The call blocks this thread and no main loop is run before the capture ends, so the line must
  // be written by the time the reply is here. The caller still gets a normal reply.
  testing::internal::CaptureStderr();
  GVariant* reply = peer.call(kPlayerName.c_str(), "Play", nullptr);
  std::string written = testing::internal::GetCapturedStderr();
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
  EXPECT_EQ(written, "could not deliver the system's play press: no window has the label main\n");
}

std::string run(const std::string& command) {
  // Error output is merged in, so a complaint from the command makes the comparison fail and is
  // printed with it.
  std::string out = session_test::commandOutput(command + " 2>&1");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// playerctl, an independent MPRIS client, reads the entry and presses its buttons.
TEST_F(NowPlayingPages, PlayerctlReadsTheEntryAndItsPreviousReachesThePage) {
  webview::Window& main = openListening("main");
  // Paused, so the position stays at 12 seconds however long the commands below take to start.
  mpris::update_now(controller_, app_.get(), {"Song of tests", 12.0, false});
  EXPECT_EQ(run("playerctl --list-all"), "tavrin");
  EXPECT_EQ(run("playerctl --player=tavrin metadata title"), "Song of tests");
  EXPECT_EQ(run("playerctl --player=tavrin status"), "Paused");
  EXPECT_EQ(run("playerctl --player=tavrin position"), "12.000000");
  EXPECT_EQ(run("playerctl --player=tavrin metadata mpris:trackid"), "'/app/tavrin/Track/1'");  // playerctl quotes object paths
  mpris::update_now(controller_, app_.get(), {"Song of tests", 12.0, true});
  EXPECT_EQ(run("playerctl --player=tavrin status"), "Playing");
  // An empty result means the command had nothing to complain about, as run also returns error
  // output.
  EXPECT_EQ(run("playerctl --player=tavrin previous"), "");
  EXPECT_EQ(run("playerctl --player=tavrin stop"), "");
  runUntil([&] { return page(main, "return window.got;").size() >= 2; });
  EXPECT_EQ(page(main, "return window.got;"), Json::parse(R"([{"command":"restart"},{"command":"stop"}])"));
}

}  // namespace
}  // namespace tavrin::nowplaying_test
