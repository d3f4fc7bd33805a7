// A window view larger than one read-back buffer (256 MiB on the software adapter), on a private Xvfb whose
// screen holds it: each band of rows reaches the window at its own rows.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <memory>
#include <string>
#include <vector>

#include "../player-views/XServerSupport.h"
#include "PresentGpuSupport.h"
#include "views/LinuxXlib.h"
#include "views/PlayerPresenter.h"

namespace tavrin::player {
namespace {

using xtesting::serverPixel;

// One red canvas is presented into one window of the same size, and pixels on both sides of the
// buffer limit are read back from the X server. The server, window, device and canvas are all made
// for this size first, and the device's limit is checked so that the frame is known not to fit in
// one buffer. Presenting happens in an inner scope, so the presenter is gone before the displays
// are closed.
TEST(ViewBandsXvfb, AWindowLargerThanOneReadBackBufferShowsEveryRow) {
  // A row is 16,384 * 4 = 65,536 bytes, so 4,096 rows fill 256 MiB exactly and the 4,097th row is
  // the one that no longer fits.
  const uint16_t width = 16384, height = 4097;
  xtesting::PrivateXServer server({"-screen", "0", "16384x4100x24"});
  ASSERT_TRUE(server.running());
  xcb_connection_t* connection = server.connect();
  ASSERT_TRUE(connection);
  const xtesting::ParentAndChild windows = xtesting::makeParentAndChild(connection, width, height, 0);
  auto display = std::make_shared<std::string>(server.display());
  PlayerSurfaceSource source;
  source.window = windows.child;
  source.displayName = display->c_str();
  source.owner = display;
  source.shown = std::make_shared<std::atomic<bool>>(true);

  presenttest::GpuRig rig;
  wgpu::DeviceDescriptor large;
  // WebGPU's default limit for a 2D texture side is 8,192, so a width of 16,384 has to be
  // requested.
  large.requiredLimits = {{"maxTextureDimension2D", double(width)}};
  std::string error;
  wgpu::Device device = rig.gpu->createDevice(large, error);
  ASSERT_TRUE(device) << error;
  ASSERT_GT(uint64_t(width) * 4 * height, uint64_t(device.limit("maxBufferSize")));
  const std::shared_ptr<PlayerCanvasState> canvas = rig.canvas(width, height, {255, 0, 0, 255}, "rgba8unorm", &device);

  std::vector<std::string> warnings;
  {
    PlayerPresenter presenter([&](std::string_view w) { warnings.emplace_back(w); },
                              [&](jsi::Runtime&, const jsi::Value&) { return canvas; });
    presenter.setSource(source);
    ASSERT_EQ(presenter.present(*rig.runtime, jsi::Value::undefined()), PresentResult::presented);
    xtesting::sync(connection);
    // Row 4,095 is the last that fits in 256 MiB and row 4,096 the first beyond it; the corners
    // catch a band that is shifted or cut short.
    for (auto [x, y] : {std::pair{0, 0}, {width - 1, 4095}, {100, 4096}, {width - 1, height - 1}})
      EXPECT_EQ(serverPixel(connection, windows.child, int16_t(x), int16_t(y)), (std::array<uint8_t, 3>{255, 0, 0}))
          << x << "," << y;
  }
  EXPECT_TRUE(warnings.empty());
  closeLinuxSurfaceDisplays();
  xcb_disconnect(connection);
}

}  // namespace
}  // namespace tavrin::player
