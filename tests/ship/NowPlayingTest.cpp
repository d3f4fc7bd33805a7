// The desktop's media controls follow the player a person works in the page: what `playerctl` (a client of
// the session bus's media-player entries, as a desktop's controls are) reads while a project plays, after the
// page's Stop and after the now-playing panel's own Stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "Desktop.h"

namespace tavrin::ship_test {
namespace {

// What the desktop's controls show: the status playerctl reads, or its "No players found" when there is no
// entry on the bus.
std::string mediaStatus() {
  std::string out = run("playerctl status 2>&1");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

struct Stopping {
  const char* name;
  const char* button;        // the control a person presses
  const char* pageState;     // what the now-playing panel says then
  bool panelButtonsWork;     // whether its buttons still work on the project
};

class ShipNowPlaying : public ::testing::TestWithParam<Stopping> {};

TEST_P(ShipNowPlaying, StopTakesTheProjectOffTheMediaControlsWithinASecond) {
  Desktop desktop;
  App app(desktop, {.environment = kNullAudio});
  app.startPlayer();
  app.loadSample("Tone", "tone");
  ASSERT_TRUE(eventually([] { return mediaStatus() == "Playing"; }, 10s)) << mediaStatus() << "\n" << app.standardError();

  app.click(GetParam().button);
  const auto pressed = std::chrono::steady_clock::now();
  // The entry leaves the bus, so the controls show nothing playing.
  EXPECT_TRUE(eventually([] { return mediaStatus() == "No players found"; }, 1s)) << mediaStatus();
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 1500ms);
  EXPECT_EQ(app.waitForText("np-state", GetParam().pageState), GetParam().pageState);
  EXPECT_EQ(app.text("np-entry"), "not shown");
  // The position no longer moves on.
  const std::string position = app.text("np-position");
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(app.text("np-position"), position);

  // The panel's Play/Pause works where it can and waits, disabled, where it cannot.
  EXPECT_EQ(sensitive(app.read("np-toggle")), GetParam().panelButtonsWork) << app.read("np-toggle").dump();
  if (GetParam().panelButtonsWork) {
    app.click("np-toggle");
    EXPECT_TRUE(eventually([] { return mediaStatus() == "Playing"; }, 2s)) << mediaStatus();
    EXPECT_EQ(app.waitForText("np-state", "playing"), "playing");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stops, ShipNowPlaying,
    ::testing::Values(Stopping{"ThePlayersStop", "stop", "stopped", false},
                      Stopping{"TheNowPlayingStop", "np-stop", "stopped", true}),
    [](const ::testing::TestParamInfo<Stopping>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin::ship_test
