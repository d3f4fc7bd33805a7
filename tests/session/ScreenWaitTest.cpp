// Screen shares waiting in the desktop portal's picker, in the shell assembled in this process, against our
// scripted portal and against Debian's xdg-desktop-portal with a scripted back end, each on a private bus:
// the other commands still answer, a front end that goes ends the wait, and the exit does not wait for a
// person.
#include <webkit2/webkit2.h>

#include <chrono>

#include "DesktopPortal.h"
#include "PortalPeer.h"
#include "SessionFixture.h"
#include "TestPaths.h"
#include "capture/linux_screen/portal.h"
#include "lib.h"
#include "support/SessionBus.h"

namespace tavrin::session_test {
namespace {

using namespace std::chrono_literals;

// Opens `count` screen shares from the page, each left waiting; their answers gather in window.shares.
const char* kOpenShares = R"(
    const ipc = await import('./ipc.js');
    window.shares = [];
    for (let i = 0; i < COUNT; i++) {
      window.shares.push(ipc.invoke('frames_open', {
        kind: 'screen', id: 'screen', width: 64, height: 64, framesPerSecond: 30,
        ended: new ipc.Channel(), channel: new ipc.Channel(),
      }).then((ok) => ({ ok }), (error) => ({ error, at: performance.now() })));
    }
    return null;
  )";

// The picker in front of the shell: our scripted portal, or Debian's front end with a back end that holds
// every Start.
class ScreenWait : public SessionFixture, public testing::WithParamInterface<bool> {
 protected:
  bool debians() const { return GetParam(); }

  void SetUp() override {
    SessionFixture::SetUp();
    bus_ = std::make_unique<SessionBus>(SessionBus::Services::Own);
    if (debians()) {
      desktop_ = std::make_unique<screen_test::DesktopPortal>("hold", tavrin::test::testPath(SCREENCAST_BACKEND),
                                                              tavrin::test::testPath(PORTALS_DIR));
      ASSERT_TRUE(desktop_->ready());
    } else {
      screen_test::PortalPeer::Script script;
      script.start_unanswered = true;
      peer_ = std::make_unique<screen_test::PortalPeer>(script);
    }
    buildShell(false);
  }
  void TearDown() override {
    SessionFixture::TearDown();
    desktop_.reset();
    peer_.reset();
    bus_.reset();
  }

  int starts() const { return debians() ? desktop_->starts() : peer_->count("Start"); }
  int closes() const { return debians() ? desktop_->closes() : peer_->count("Close"); }
  void frontEndGoes() {
    if (debians()) {
      desktop_->killFrontEnd();
    } else {
      peer_.reset();
    }
  }

  webview::Window& openShares(int count) {
    auto& main = openMain();
    std::string script = kOpenShares;
    script.replace(script.find("COUNT"), 5, std::to_string(count));
    page(main, script);
    runUntil([&] { return starts() == count; });
    EXPECT_EQ(starts(), count);
    return main;
  }

  std::unique_ptr<SessionBus> bus_;
  std::unique_ptr<screen_test::DesktopPortal> desktop_;
  std::unique_ptr<screen_test::PortalPeer> peer_;
};

TEST_P(ScreenWait, FourSharesInThePickerHoldNoWorkerAndTheExitCancelsThem) {
  auto& main = openShares(4);
  auto answers = page(main, R"(
    const ipc = await import('./ipc.js');
    const answer = (promise) => promise.then((ok) => ({ ok }), (error) => ({ error }));
    return {
      kinds: await answer(ipc.invoke('frames_kinds')),
      post: await answer(ipc.invoke('player_post', { message: '{}' })),
    };
  )");
  EXPECT_TRUE(answers["kinds"].contains("ok")) << answers.dump();
  EXPECT_EQ(answers["post"], Json({{"error", "the player is not running"}}));

  const auto start = std::chrono::steady_clock::now();
  shell::on_run_event(*app_, webview::RunEvent::Exit);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 2s);
  std::cerr << "exit with four shares waiting: " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms\n";
  auto shares = page(main, "return await Promise.all(window.shares);");
  ASSERT_EQ(shares.size(), 4u) << shares.dump();
  for (const auto& share : shares) {
    EXPECT_EQ(share["error"], shell::capture::linux_screen::kCancelled) << share.dump();
  }
}

TEST_P(ScreenWait, AFrontEndThatGoesMidWaitAnswersTheOpenAndTheExitIsPrompt) {
  auto& main = openShares(1);
  pump(200);
  EXPECT_EQ(page(main, "return await Promise.race([window.shares[0], new Promise((r) => setTimeout(() => r('waiting'), 50))]);"),
            "waiting")
      << "a picker has no time-out of its own";
  const double goneAt = page(main, "return performance.now();").get<double>();
  frontEndGoes();
  auto share = page(main, "return await window.shares[0];");
  EXPECT_EQ(share["error"], "the desktop portal refused the screen: Portal request didn't receive a response")
      << share.dump();
  const double answeredAfter = share.value("at", 0.0) - goneAt;
  EXPECT_LT(answeredAfter, 5000.0);

  const auto start = std::chrono::steady_clock::now();
  shell::on_run_event(*app_, webview::RunEvent::Exit);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 2s);
  std::cerr << "front end gone: the open answered after " << static_cast<long>(answeredAfter)
            << " ms, the exit took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms\n";
}

TEST_P(ScreenWait, APageLoadEndsTheShareItsPageLeftInThePicker) {
  auto& main = openShares(1);
  EXPECT_EQ(closes(), 0);
  webkit_web_view_reload(main.webview->view);
  waitForLoads("main", 2);
  // Nobody is left to take the picker's answer: the share gives its portal session back.
  runUntil([&] { return closes() == 1; });
  EXPECT_EQ(closes(), 1);
  const auto start = std::chrono::steady_clock::now();
  shell::on_run_event(*app_, webview::RunEvent::Exit);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

INSTANTIATE_TEST_SUITE_P(FrontEnds, ScreenWait, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("XdgDesktopPortal") : std::string("ScriptedPortal");
                         });

}  // namespace
}  // namespace tavrin::session_test
