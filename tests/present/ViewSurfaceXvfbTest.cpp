// Canvases presented into real X11 windows on a private Xvfb, read back from the server.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "../player-views/XServerSupport.h"
#include "PresentGpuSupport.h"
#include "views/LinuxXlib.h"
#include "views/PlayerPresenter.h"

namespace tavrin::player {
namespace {

using presenttest::GpuRig;
using xtesting::PrivateXServer;
using xtesting::serverPixel;

// A PlayerPresenter draws canvases from the rig into a child window, and the X server is then
// asked for the pixels. SetUp builds the window and the source, makePresenter hands that source
// over, and present() shows whatever `canvas` holds at that moment. A test changes the scene by
// assigning `canvas` or `source`; a changed source takes effect only through makePresenter or
// setSource. Results are read from the return value, the presenter's counts, the collected
// warnings and the window itself.
class ViewSurfaceXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.running());
    connection = server.connect();
    ASSERT_TRUE(connection);
    windows = xtesting::makeParentAndChild(connection, 64, 48, 0);
    display = std::make_shared<std::string>(server.display());
    source.window = windows.child;
    // A bare pointer into the string, which `owner` keeps alive for as long as a copy of the
    // source exists.
    source.displayName = display->c_str();
    source.owner = display;
    source.shown = std::make_shared<std::atomic<bool>>(true);
  }
  void TearDown() override {
    // The presenter goes before the displays are closed, and the test's own connection goes last.
    // GoogleTest also runs TearDown when SetUp fails an assertion, hence the null check on the
    // connection.
    presenter.reset();
    closeLinuxSurfaceDisplays();
    if (connection) xcb_disconnect(connection);
  }

  PlayerPresenter& makePresenter() {
    // Both lambdas capture the fixture. The second ignores the script value and reads the member
    // at each present, so assigning `canvas` is enough to change what is shown.
    presenter = std::make_unique<PlayerPresenter>([this](std::string_view w) { warnings.emplace_back(w); },
                                                  [this](jsi::Runtime&, const jsi::Value&) { return canvas; });
    presenter->setSource(source);
    return *presenter;
  }
  PresentResult present() { return presenter->present(*rig.runtime, jsi::Value::undefined()); }

  PrivateXServer server;
  GpuRig rig;
  xcb_connection_t* connection = nullptr;
  xtesting::ParentAndChild windows;
  std::shared_ptr<std::string> display;
  PlayerSurfaceSource source;
  std::shared_ptr<PlayerCanvasState> canvas;
  std::unique_ptr<PlayerPresenter> presenter;
  std::vector<std::string> warnings;
};

TEST_F(ViewSurfaceXvfb, RedCanvasesOfBothFormatsReachTheWindowAndAResizeReconfigures) {
  makePresenter();
  for (const char* format : {"rgba8unorm", "rgba16float"}) {
    canvas = rig.canvas(32, 24, {255, 0, 0, 255}, format);
    ASSERT_EQ(present(), PresentResult::presented) << format;
    // Waits for the server before its pixels are read.
    xtesting::sync(connection);
    EXPECT_EQ(serverPixel(connection, windows.child, 0, 0), (std::array<uint8_t, 3>{255, 0, 0})) << format;
    EXPECT_EQ(serverPixel(connection, windows.child, 31, 23), (std::array<uint8_t, 3>{255, 0, 0})) << format;
    // Green in between, so each format's red is its own.
    canvas = rig.canvas(32, 24, {0, 255, 0, 255});
    ASSERT_EQ(present(), PresentResult::presented);
  }
  canvas = rig.canvas(60, 40, {0, 0, 255, 255});
  ASSERT_EQ(present(), PresentResult::presented);
  xtesting::sync(connection);
  // Pixel 59, 39 is the last of the 60 by 40 canvas and lies outside the earlier 32 by 24 ones, so
  // it is blue only if the surface took the new size.
  EXPECT_EQ(serverPixel(connection, windows.child, 59, 39), (std::array<uint8_t, 3>{0, 0, 255}));
  // Two formats with a red and a green frame each, plus the blue one: 2 * 2 + 1 = 5.
  EXPECT_EQ(presenter->stats()[PlayerPresenter::kPresented], 5u);
  EXPECT_TRUE(warnings.empty());
}

TEST_F(ViewSurfaceXvfb, AWindowThatIsGoneIsALostSurfaceAndThePlayerLivesOn) {
  makePresenter();
  canvas = rig.canvas(16, 16, {255, 0, 0, 255});
  ASSERT_EQ(present(), PresentResult::presented);
  xcb_destroy_window(connection, windows.child);
  // The server must have destroyed the window before the next present, or that frame could still
  // succeed.
  xtesting::sync(connection);
  EXPECT_EQ(present(), PresentResult::skipped);
  EXPECT_EQ(present(), PresentResult::skipped);
  const auto stats = presenter->stats();
  // Both frames are counted as lost, while the warning below appears once.
  EXPECT_EQ(stats[PlayerPresenter::kSkippedLost], 2u);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "the view's surface was outdated or lost, so a frame was skipped; the player counts each skip"}));
  // A new window: a new source presents again.
  windows = xtesting::makeParentAndChild(connection, 64, 48, 0);
  source.window = windows.child;
  // The presenter and canvas are the same as before; only the window in the source is new.
  presenter->setSource(source);
  ASSERT_EQ(present(), PresentResult::presented);
  xtesting::sync(connection);
  EXPECT_EQ(serverPixel(connection, windows.child, 3, 3), (std::array<uint8_t, 3>{255, 0, 0}));
}

TEST_F(ViewSurfaceXvfb, ANewDeviceAfterALossPresentsOnANewSurface) {
  makePresenter();
  canvas = rig.canvas(16, 16, {255, 0, 0, 255});
  ASSERT_EQ(present(), PresentResult::presented);
  // The canvas above belongs to this device, so the next one is made on a second device from the
  // same GPU.
  rig.device.forceLoss("test");
  std::string error;
  wgpu::Device second = rig.gpu->createDevice({}, error);
  ASSERT_TRUE(second) << error;
  canvas = rig.canvas(16, 16, {0, 255, 0, 255}, "rgba8unorm", &second);
  // setSource is not called in between: the presenter has to move to the new device from the
  // canvas alone.
  ASSERT_EQ(present(), PresentResult::presented);
  xtesting::sync(connection);
  EXPECT_EQ(serverPixel(connection, windows.child, 8, 8), (std::array<uint8_t, 3>{0, 255, 0}));
}

TEST_F(ViewSurfaceXvfb, ADisplayThatCannotBeOpenedHasNoSurfaceWarnedOnce) {
  auto unreachable = std::make_shared<std::string>(":4093");
  // The source is changed before makePresenter, which is what passes it on.
  source.displayName = unreachable->c_str();
  source.owner = unreachable;
  makePresenter();
  canvas = rig.canvas(16, 16, {255, 0, 0, 255});
  EXPECT_EQ(present(), PresentResult::skipped);
  EXPECT_EQ(present(), PresentResult::skipped);
  // The count rises with each frame, but the warning is given only for the first.
  EXPECT_EQ(presenter->stats()[PlayerPresenter::kSkippedNoSurface], 2u);
  EXPECT_EQ(warnings, (std::vector<std::string>{"no surface could be made for the view, so its frames are not presented"}));
}

}  // namespace
}  // namespace tavrin::player
