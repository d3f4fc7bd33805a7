// The shell assembled in this process on an Xvfb of its own, driven through the page: the control surface
// read by a screen reader's library, and the window's first frame. What a person sees of the executable
// itself is tested in tests/ship.
#include <gtk/gtk.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <array>
#include <chrono>
#include <map>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "AtspiDesktop.h"
#include "TestPaths.h"
#include "ShellFixture.h"
#include "player/compositor/compositor.h"
#include "support/LaunchedShell.h"
#include "support/WindowPixels.h"

namespace tavrin::shell_test {
namespace {

namespace compositor = shell::player::compositor;

class UiWindow : public ShellFixture {
 protected:
  void SetUp() override {
    usePrivateDisplay();
    WebviewFixture::SetUp();
  }

  void TearDown() override {
    // The stop is waited for: an application taken down while its stop command still waits for the main
    // thread never finishes closing its worker pools.
    if (main_ != nullptr) {
      page(*main_, "document.getElementById('player-error').textContent = '';"
                   "document.getElementById('stop').click(); return null;");
      when(textOf("player-state") + " === 'stopped' || " + textOf("player-error") + " !== ''", "null");
    }
    WebviewFixture::TearDown();
    compositor::record_context(std::nullopt);
  }

  webview::Window& openShell() {
    main_ = &ShellFixture::openShell();
    runUntil([] { return compositor::context().has_value(); });
    // The page's module wires its controls once its imports have loaded, which may be after the load event.
    EXPECT_EQ(when("document.getElementById('start').onclick !== null", "true"), Json(true));
    return *main_;
  }

  // What the page says once the condition holds (or after 20 s).
  Json when(const std::string& condition, const std::string& result) {
    return page(*main_, "const until = Date.now() + 20000;\n"
                        "while (!(" + condition + ") && Date.now() < until) await new Promise((r) => setTimeout(r, 20));\n"
                        "return " + result + ";");
  }

  static std::string textOf(const std::string& id) { return "document.getElementById('" + id + "').textContent"; }

  void click(const std::string& id) { page(*main_, "document.getElementById('" + id + "').click(); return null;"); }

  // Sets a select, box or field the way a person's choice does, change event included.
  void choose(const std::string& id, const std::string& valueScript) {
    page(*main_, "const e = document.getElementById('" + id + "');\n"
                 "if (e.type === 'checkbox') e.checked = " + valueScript + "; else e.value = " + valueScript + ";\n"
                 "e.dispatchEvent(new Event('change')); return null;");
  }

  void startPlayer() {
    click("start");
    ASSERT_EQ(when(textOf("player-state") + " === 'running'", textOf("player-state") + " + ' ' + " +
                                                                  textOf("player-error")),
              Json("running "))
        << page(*main_, "return " + textOf("events") + ";").get<std::string>();
  }

  void loadSample(const std::string& sample, const std::string& name) {
    page(*main_, "document.getElementById('player-state').textContent = ''; return null;");
    choose("sample", "'" + sample + "'");
    click("load");
    ASSERT_EQ(when(textOf("player-state") + " === 'running: " + name + "'", textOf("player-state") + " + ' ' + " +
                                                                             textOf("player-error")),
              Json("running: " + name + " "));
  }

  xcb_window_t mainWindow() { return xWindowOf(main_->window); }

  // The picture's top-left corner in the window, in device pixels.
  std::array<int, 2> pictureCorner() {
    Json box = page(*main_, "const r = document.getElementById('picture').getBoundingClientRect();"
                            "return [r.left * devicePixelRatio, r.top * devicePixelRatio];");
    return {static_cast<int>(box[0].get<double>()), static_cast<int>(box[1].get<double>())};
  }

  // Waits until the window shows every spot of the picture in its colour; what it showed otherwise.
  std::string showsSpots(const std::vector<Spot>& spots, int scale = 1) {
    const auto [left, top] = pictureCorner();
    return spotsShown(mainWindow(), left, top, spots, scale);
  }

  webview::Window* main_ = nullptr;
};

// The desktop's accessibility stack comes up before the display, as in a session.
class UiScreenReader : public UiWindow {
 protected:
  void SetUp() override {
    desktop_ = std::make_unique<player::testing::AtspiDesktop>();
    desktop_->setStatus("IsEnabled", true);
    const std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    UiWindow::SetUp();
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  }
  void TearDown() override {
    UiWindow::TearDown();
    desktop_.reset();
  }
  std::unique_ptr<player::testing::AtspiDesktop> desktop_;
};

TEST_F(UiScreenReader, TheControlSurfaceIsReadAndWorkedByAScreenReader) {
  auto& desktop = *desktop_;
  setenv("TAVRIN_DESKTOP_PLAYER_NULL_AUDIO", "1", 1);
  openShell();
  startPlayer();
  choose("preview", "true");
  loadSample("controls", "controls");
  int status = -1;
  const std::string tree = desktop.probe("dump 4", &status);
  ASSERT_EQ(status, 0) << tree;
  const std::string names = std::regex_replace(tree, std::regex(R"( \[[^\]]*\] at [-0-9,]+)"), "");
  EXPECT_EQ(names,
            "0 panel 'Mixer'\n"
            "1 push-button 'Play' actions click\n"
            "1 slider 'Level' value 0.5 in 0..1 actions increment,decrement\n"
            "1 push-button 'Loop' actions click\n")
      << tree;

  // The play button, blue until a screen reader clicks it, then green.
  const std::vector<Spot> off = {{40, 122, {70, 90, 200}}};
  const std::vector<Spot> on = {{40, 122, {60, 200, 90}}};
  EXPECT_EQ(showsSpots(off), "");
  EXPECT_EQ(desktop.probe("click Play click"), "done\n");
  EXPECT_EQ(showsSpots(on), "");
  EXPECT_EQ(desktop.probe("set-value Level 0.75"), "done\n");
  EXPECT_NE(desktop.probe("dump 4").find("value 0.75 in 0..1"), std::string::npos);
}

// The application as a person starts it: the main window, read back the moment it is mapped, shows the page's
// background and nothing black or white.
TEST(UiLaunch, TheWindowShowsThePagesBackgroundFromItsFirstFrame) {
  usePrivateDisplay();
  char pattern[] = "/tmp/tavrin-ui-launch-XXXXXX";
  const std::filesystem::path home = mkdtemp(pattern);
  LaunchedShell shell(tavrin::test::testPath(TAVRIN_EXECUTABLE),
                      {{"XDG_DATA_HOME", (home / "data").string()},
                       {"XDG_CONFIG_HOME", (home / "config").string()},
                       {"XDG_CACHE_HOME", (home / "cache").string()},
                       {"DBUS_SESSION_BUS_ADDRESS", ""}});
  std::vector<Placed> shown;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((shown = mappedTopLevels(0)).empty() && std::chrono::steady_clock::now() < giveUp && shell.running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(shown.size(), 1u) << shell.standardError();
  const Placed& window = shown[0];
  xcb_get_image_reply_t* image = xcb_get_image_reply(
      xServer(), xcb_get_image(xServer(), XCB_IMAGE_FORMAT_Z_PIXMAP, window.window, 0, 0,
                               static_cast<uint16_t>(window.width), static_cast<uint16_t>(window.height), ~0u),
      nullptr);
  ASSERT_NE(image, nullptr);
  const uint8_t* bytes = xcb_get_image_data(image);
  const int count = xcb_get_image_data_length(image) / 4;
  std::map<std::string, int> colours;
  for (int i = 0; i < count; ++i) colours[text({bytes[4 * i + 2], bytes[4 * i + 1], bytes[4 * i]})]++;
  std::free(image);
  std::string seen;
  for (const auto& [colour, pixels] : colours) seen += " " + colour + " x " + std::to_string(pixels);
  // Before the page paints the window is the page's background; once it painted, the page's own colours.
  EXPECT_EQ(colours.count("0,0,0"), 0u) << seen;
  EXPECT_EQ(colours.count("255,255,255"), 0u) << seen;
  EXPECT_GT(colours["21,23,28"], count / 2) << seen;
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
}

}  // namespace
}  // namespace tavrin::shell_test
