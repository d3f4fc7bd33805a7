// The view probe on the test run's Xvfb: the window's build, the X server's pixels at points of the web
// view, the drawn read beside the X11 one, and what it answers without a compositor or without libX11.
#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include "CompositorFixture.h"

namespace tavrin::compositor_test {
namespace {

namespace probe = compositor::probe;
using probe::DevicePoint;
using probe::Rgb;

// A channel is the pixel's bits under the mask, moved down to bit 0 and capped at 255: 0x123456
// under 0x00ff00 leaves 0x3400, which becomes 0x34. Ten-bit channels are capped, not scaled, so
// 128 stays 128 while 256 and 1023 both give 255. A zero mask has no lowest bit to shift to and
// has to answer 0.
TEST(ViewProbeChannels, AreMaskedShiftedAndLimitedTo255) {
  struct Case {
    const char* name;
    unsigned long pixel, mask;
    int value;
  } cases[] = {
      {"24-bit red", 0x123456, 0xff0000, 0x12},
      {"24-bit green", 0x123456, 0x00ff00, 0x34},
      {"24-bit blue", 0x123456, 0x0000ff, 0x56},
      {"blue-first visual", 0x123456, 0xff0000 >> 16, 0x56},
      {"30-bit red at its top", 0x3ff00000, 0x3ff00000, 255},
      {"30-bit green below 256", 128ul << 10, 0x000ffc00, 128},
      {"30-bit blue just over", 256, 0x3ff, 255},
      {"30-bit, other channels set", 0x3fffffff & ~0x3fful, 0x3ff, 0},
      {"no mask", 0xffffffff, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(probe::x11_component(c.pixel, c.mask), c.value) << c.name;
}

class ViewProbe : public CompositorFixture {
 protected:
  // A window whose page is white, with a 1 × 1 red pixel at (11, 4) and a green block at (20, 30, 40 × 20);
  // the compositor is installed first, as the application does.
  webview::Window& paintedWindow(bool installed = true) {
    auto& window = openWindow();
    if (installed) install(window);
    // The script finishes in the second animation frame after the append, so one frame with the
    // new content has already begun by then.
    page(window, R"(
      document.body.replaceChildren();
      document.body.style.cssText = 'margin: 0; background: rgb(255, 255, 255)';
      const dot = document.createElement('div');
      dot.style.cssText = 'position: fixed; left: 11px; top: 4px; width: 1px; height: 1px; background: rgb(255, 0, 0)';
      const block = document.createElement('div');
      block.style.cssText = 'position: fixed; left: 20px; top: 30px; width: 40px; height: 20px; background: rgb(0, 128, 0)';
      document.body.append(dot, block);
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return null;
    )");
    return window;
  }

  // Probes until the block shows: the page may take a few frames to reach the window.
  webview::OrderedJson probeShown(std::vector<player::view::ProbePoint> points) {
    // The extra point lies inside the green block, which covers x 20 to 59 and y 30 to 49, and
    // goes first so that the wait can look at index 0 whatever the caller asked for.
    points.insert(points.begin(), {30, 40});
    webview::OrderedJson answer;
    runUntil([&] {
      auto read = probeView(points);
      if (!read.ok()) {
        ADD_FAILURE() << read.error();
        // Ends the wait on a failed probe instead of repeating the same failure until the time
        // runs out.
        return true;
      }
      answer = *read;
      return answer["pixels"][0] == webview::OrderedJson::array({0, 128, 0});
    });
    // Drops the extra point's pixel, so that the indices match the caller's points again.
    answer["pixels"].erase(0);
    return answer;
  }
};

TEST_F(ViewProbe, WithoutACompositorItIsNotInTheWindow) {
  paintedWindow(false);
  auto answer = probeView({{1, 1}});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "the preview's GL area is not in the window");
}

TEST_F(ViewProbe, AnswersTheWindowsBuildAndReadsDevicePixels) {
  paintedWindow();
  // A probe without points still succeeds and describes the window. No player is started here,
  // hence zero frames drawn and a null route.
  auto empty = probeView({});
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty->dump(), R"({"backend":"x11","pixels":[],"drawn":0,"route":null,"fallbackFrom":null,)"
                           R"("fallbackReason":null,"overlayChild":"GtkGLArea","webviewParent":"GtkOverlay"})");

  // Halves round away from zero: 10.5, 3.5 is the device pixel (11, 4); 10.4, 3.4 the one before it.
  auto answer = probeShown({{10.5, 3.5}, {10.4, 3.4}, {59.4, 49.4}, {60, 50}});
  // The last two points straddle the block's corner: 59, 49 is its last pixel (20 + 40 - 1, 30 +
  // 20 - 1) and 60, 50 is already the white page.
  EXPECT_EQ(answer["pixels"], webview::OrderedJson::parse("[[255,0,0],[255,255,255],[0,128,0],[255,255,255]]"));
}

TEST_F(ViewProbe, APointOutsideTheWindowFailsTheWholeProbe) {
  paintedWindow();
  // The expected messages quote the window's real size, so it is read here rather than assumed.
  GdkWindow* gdkWindow = gtk_widget_get_window(gtk_widget_get_toplevel(inspect().area));
  const std::string size = std::to_string(gdk_window_get_width(gdkWindow)) + " by " +
                           std::to_string(gdk_window_get_height(gdkWindow));
  struct Case {
    player::view::ProbePoint point;
    std::string message;
  } cases[] = {
      {{-1, 5}, "-1, 5 is outside the window's " + size},
      {{5, -0.6}, "5, -1 is outside the window's " + size},
      {{100000, 5}, "100000, 5 is outside the window's " + size},
  };
  for (const auto& c : cases) {
    // The first point is valid, which shows that one bad point costs the answers of the good ones
    // too. The message names the rounded device pixel: -0.6 is reported as -1.
    auto answer = probeView({{1, 1}, c.point});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), c.message);
  }
}

TEST_F(ViewProbe, TheDrawnReadAgreesWithTheXServer) {
  auto& window = paintedWindow();
  // Called only for its wait: both reads below need the block to be on screen already.
  probeShown({});
  GtkWidget* toplevel = gtk_widget_get_toplevel(inspect().area);
  int dx = 0;
  int dy = 0;
  // Both reads take points of the toplevel, while the page's positions count from the web view's
  // corner, so the view's offset is added to each.
  gtk_widget_translate_coordinates(GTK_WIDGET(window.webview->view), toplevel, 0, 0, &dx, &dy);
  std::vector<DevicePoint> points;
  for (auto [x, y] : {std::pair{11, 4}, {10, 3}, {25, 35}, {59, 49}, {60, 50}, {300, 200}}) points.push_back({x + dx, y + dy});
  auto fromServer = compositor::read_pixels(toplevel, points);
  auto drawn = compositor::draw_pixels(toplevel, points);
  ASSERT_TRUE(fromServer.ok()) << fromServer.error();
  ASSERT_TRUE(drawn.ok()) << drawn.error();
  EXPECT_EQ(*drawn, *fromServer);
  // Agreement alone would also hold for two equally wrong reads, so two known colours are checked
  // as well.
  EXPECT_EQ((*drawn)[0], (Rgb{255, 0, 0}));
  EXPECT_EQ((*drawn)[2], (Rgb{0, 128, 0}));

  // Its own bounds are the window's allocation.
  const int width = gtk_widget_get_allocated_width(toplevel);
  const int height = gtk_widget_get_allocated_height(toplevel);
  // Columns run from 0 to width - 1, so x = width is the first one outside.
  auto beyond = compositor::draw_pixels(toplevel, {{0, 0}, {width, 0}});
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error(),
            std::to_string(width) + ", 0 is outside the window's " + std::to_string(width) + " by " + std::to_string(height));
}

TEST_F(ViewProbe, AMissingLibX11IsTriedOnceAndFailsEveryProbeAlike) {
  paintedWindow();
  probe::use_xlib_name("libX11-not-installed.so.6");
  // Counted after the name is changed, so the difference covers just the two probes: the first
  // tries to load, the second repeats the remembered error.
  const int before = probe::xlib_load_attempts();
  auto first = probeView({{1, 1}});
  auto second = probeView({{2, 2}});
  // Restored before the assertions, because a failing ASSERT leaves the test at once and later
  // tests would keep the missing library's name.
  probe::use_xlib_name("libX11.so.6");
  ASSERT_FALSE(first.ok());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(first.error().rfind("libX11-not-installed.so.6 did not load: ", 0), 0u) << first.error();
  EXPECT_EQ(second.error(), first.error());
  EXPECT_EQ(probe::xlib_load_attempts(), before + 1);
}

}  // namespace
}  // namespace tavrin::compositor_test
