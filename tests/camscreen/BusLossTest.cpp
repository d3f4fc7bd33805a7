// A portal request whose Response never comes because the session bus went away: the wait ends with the
// client's no-response description. Its own executable: the portal client keeps one connection per process,
// and this test ends the bus that connection is on.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "PortalPeer.h"
#include "PrivatePipewire.h"
#include "SessionBus.h"
#include "capture/linux_screen/portal.h"

namespace tavrin::shell::capture::linux_screen {
namespace {

TEST(CamscreenBusLoss, AStartLeftWaitingEndsWhenTheBusGoes) {
  auto bus = std::make_unique<session_test::SessionBus>(session_test::SessionBus::Services::Own);
  screen_test::PortalPeer::Script script;
  script.start_unanswered = true;
  auto peer = std::make_unique<screen_test::PortalPeer>(script);
  ScreenPortal portal;
  ASSERT_TRUE(portal.create().ok());
  ASSERT_TRUE(portal.select().ok());
  std::optional<Result<uint32_t>> started;
  std::thread picker([&] { started.emplace(portal.start()); });
  ASSERT_TRUE(screen_test::wait_until([&] { return peer->count("Start") == 1; }));
  bus.reset();
  picker.join();
  ASSERT_TRUE(started.has_value());
  ASSERT_FALSE(started->ok());
  EXPECT_EQ(started->error(), "the desktop portal refused the screen: Portal request didn't receive a response");
  portal.close();  // the bus is gone: nothing to answer, and nothing fails
  EXPECT_FALSE(portal.holds_session());
  peer.reset();
}

}  // namespace
}  // namespace tavrin::shell::capture::linux_screen
