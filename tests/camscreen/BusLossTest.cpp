// A Start whose wait the session bus ends by going away: left waiting for a Response, it ends with the
// client's no-response description; left waiting for the call's own reply, with the D-Bus client's text.
// Its own executable: the portal client keeps one connection per process, and this test ends the bus that
// connection is on.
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
  struct Case {
    const char* name;
    bool replied;  // Start's call is answered with its request; else the call itself waits
    const char* error;
  };
  const Case cases[] = {
      {"waiting for the Response", true,
       "the desktop portal refused the screen: Portal request didn't receive a response"},
      {"waiting for the call's reply", false, "the desktop portal refused the screen: The connection is closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bus = std::make_unique<session_test::SessionBus>(session_test::SessionBus::Services::Own);
    screen_test::PortalPeer::Script script;
    script.start_unanswered = c.replied;
    script.start_unreplied = !c.replied;
    auto peer = std::make_unique<screen_test::PortalPeer>(script);
    ScreenPortal portal;
    ASSERT_TRUE(portal.create().ok());
    ASSERT_TRUE(portal.select().ok());
    std::optional<Result<uint32_t>> started;
    std::thread picker([&] { started.emplace(portal.start()); });
    ASSERT_TRUE(screen_test::wait_until([&] { return peer->count("Start") == 1; }));
    // The reply on its way out stays ahead of the bus going.
    peer->settle();
    bus.reset();
    picker.join();
    ASSERT_TRUE(started.has_value());
    ASSERT_FALSE(started->ok());
    EXPECT_EQ(started->error(), c.error);
    portal.close();  // the bus is gone: nothing to answer, and nothing fails
    EXPECT_FALSE(portal.holds_session());
    peer.reset();
  }
}

}  // namespace
}  // namespace tavrin::shell::capture::linux_screen
