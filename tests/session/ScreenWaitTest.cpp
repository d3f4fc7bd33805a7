// Screen shares waiting in the desktop portal's picker, in the shell assembled in this process, against a
// scripted portal on a private bus: the other commands still answer and the exit does not wait for a person.
#include <chrono>

#include "PortalPeer.h"
#include "SessionFixture.h"
#include "lib.h"
#include "support/SessionBus.h"

namespace tavrin::session_test {
namespace {

class ScreenWait : public SessionFixture {};

TEST_F(ScreenWait, FourSharesInThePickerHoldNoWorkerAndTheExitCancelsThem) {
  SessionBus bus(SessionBus::Services::Own);
  screen_test::PortalPeer::Script script;
  script.start_unanswered = true;
  screen_test::PortalPeer peer(script);
  buildShell(false);
  auto& main = openMain();
  page(main, R"(
    const ipc = await import('./ipc.js');
    window.shares = [];
    for (let i = 0; i < 4; i++) {
      window.shares.push(ipc.invoke('frames_open', {
        kind: 'screen', id: 'screen', width: 64, height: 64, framesPerSecond: 30,
        ended: new ipc.Channel(), channel: new ipc.Channel(),
      }).then((ok) => ({ ok }), (error) => ({ error })));
    }
    return null;
  )");
  runUntil([&] { return peer.count("Start") == 4; });
  ASSERT_EQ(peer.count("Start"), 4);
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
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  auto shares = page(main, "return await Promise.all(window.shares);");
  ASSERT_EQ(shares.size(), 4u) << shares.dump();
  for (const auto& share : shares) {
    EXPECT_NE(share.dump().find("the screen's portal request was cancelled"), std::string::npos) << share.dump();
  }
}

}  // namespace
}  // namespace tavrin::session_test
