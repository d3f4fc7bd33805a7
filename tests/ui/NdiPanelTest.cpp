// The window's NDI panel on an Xvfb of this process, driven through the page against the fake NDI runtime of
// tests/ndi, which the shell finds through NDI_RUNTIME_DIR_V6 and which loops senders back to receivers of the
// same process: a source the test injects shows in the player's picture, read back from the window, and the
// player's picture published under a name is received back by a receiver of the test's own.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "PanelPage.h"
#include "player/compositor/compositor.h"
#include "support/Fake.h"
#include "support/LaunchedShell.h"
#include "support/WindowPixels.h"

namespace tavrin::uiconn_test {
namespace {

using shell_test::Json;
using shell_test::Rgb;
using shell_test::Spot;
namespace compositor = shell::player::compositor;
namespace ndi = shell::ndi;

// The "live video" sample's background.
const Rgb kBackground = {50, 20, 70};
const std::string kMissing = "missing: no NDI runtime is installed";

// An RGBA picture of four coloured quarters, 64 x 36 (the canvas's own shape, so it fills the canvas).
fake_ndi::VideoSpec quarters() {
  fake_ndi::VideoSpec frame;
  frame.fourcc = ndi::ffi::kRgba;
  frame.width = 64;
  frame.height = 36;
  frame.stride = 64 * 4;
  const Rgb colours[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}};
  for (int y = 0; y < 36; y++) {
    for (int x = 0; x < 64; x++) {
      const Rgb& c = colours[(y < 18 ? 0 : 2) + (x < 32 ? 0 : 1)];
      frame.data.insert(frame.data.end(), {uint8_t(c[0]), uint8_t(c[1]), uint8_t(c[2]), 255});
    }
  }
  return frame;
}

// Pushes the picture to the source's receivers every 50 ms while it lives: a receiver takes only frames that
// come after it connected.
class Pusher {
 public:
  Pusher(std::string source, fake_ndi::VideoSpec frame)
      : thread_([this, source = std::move(source), frame = std::move(frame)] {
          while (!stop_) {
            ndi_test::fake().push_video(source, frame);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}
  ~Pusher() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class UiNdi : public ui_test::PanelPage {
 protected:
  void SetUp() override {
    shell_test::usePrivateDisplay();
    PanelPage::SetUp();
    setenv("TAVRIN_DESKTOP_PLAYER_NULL_AUDIO", "1", 1);
  }

  void TearDown() override {
    stopThePlayer();
    PanelPage::TearDown();
    compositor::record_context(std::nullopt);
    unsetenv("NDI_RUNTIME_DIR_V6");
  }

  // The shell finds the fake as the system's runtime.
  void useFakeRuntime() {
    ndi_test::fake().reset();
    setenv("NDI_RUNTIME_DIR_V6", std::filesystem::path(ndi_test::fake_path("both")).parent_path().c_str(), 1);
  }

  void openWindow() {
    openShell();
    runUntil([] { return compositor::context().has_value(); });
  }

  void turnNdiOn(const std::string& status) {
    choose("ndi-switch", true);
    EXPECT_EQ(when(textOf("ndi-switch-state") + " === 'on'", textOf("ndi-switch-state")), Json("on"));
    EXPECT_EQ(showing("ndi-status", status), status);
  }

  void startPlayer() {
    click("start");
    ASSERT_EQ(when(textOf("player-state") + " === 'running'", textOf("player-state") + " + ' ' + " +
                                                                  textOf("player-error")),
              Json("running "));
  }

  // The picture with the live-video sample, ready for a source in slot 0.
  void showLiveVideo() {
    startPlayer();
    choose("preview", true);
    clear("player-state");
    choose("sample", "video");
    click("load");
    ASSERT_EQ(when(textOf("player-state") + " === 'running: live video'", textOf("player-state") + " + ' ' + " +
                                                                          textOf("player-error")),
              Json("running: live video "));
    EXPECT_EQ(showing("ndi-picture", "slot 0"), "waits for a live source in slot 0");
  }

  // Refreshes the list until it holds the source, and picks it.
  void chooseSource(const std::string& name) {
    const std::string listed =
        "[...document.getElementById('ndi-source').options].some((o) => o.value === " + Json(name).dump() + ")";
    click("ndi-refresh");
    ASSERT_EQ(when(listed, listed), Json(true))
        << page(*main_, "return [...document.getElementById('ndi-source').options].map((o) => o.value);").dump()
        << " " << page(*main_, "return " + textOf("ndi-state") + ";").dump();
    choose("ndi-source", name);
  }

  void clickFirst(const std::string& selector) {
    const std::string found = "document.querySelector(" + Json(selector).dump() + ")";
    ASSERT_EQ(when(found + " !== null", "(" + found + "?.click(), " + found + " !== null)"), Json(true)) << selector;
  }

};

TEST_F(UiNdi, WithoutARuntimeThePanelSaysMissingAndEveryControlSaysWhyItRefuses) {
  std::filesystem::create_directories(temp_ / "ndi");
  setenv("NDI_RUNTIME_DIR_V6", (temp_ / "ndi").c_str(), 1);
  if (void* runtime = dlopen(ndi::runtime::kLibraryName, RTLD_LAZY)) {
    dlclose(runtime);
    GTEST_SKIP() << "this machine has an NDI runtime";
  }
  openWindow();
  // Off first, then on over no runtime: each control answers in the shell's words for that state.
  struct Case {
    bool on;
    std::string status, listing, publishing;
  };
  for (const Case& step : {Case{false, "off (turn NDI on to look for the runtime)",
                                "could not list the sources: ndi is off: turn it on in Settings to use the local network",
                                "ndi is unavailable (Off): turn NDI on in Settings"},
                           Case{true, kMissing, "could not list the sources: " + kMissing,
                                "ndi is unavailable (Missing): no NDI runtime is installed"}}) {
    if (step.on) turnNdiOn(step.status);
    EXPECT_EQ(showing("ndi-status", step.status), step.status);
    clear("ndi-state");
    click("ndi-refresh");
    EXPECT_EQ(showing("ndi-state", "could not"), step.listing);
    EXPECT_EQ(showing("ndi-video-kind", step.on ? "missing" : "off"), step.on ? kMissing : "off (turn NDI on to look for the runtime)");
    EXPECT_EQ(page(*main_, "return document.getElementById('ndi-source').options.length;"), Json(0));
    clear("ndi-state");
    click("ndi-open");
    EXPECT_EQ(showing("ndi-state", "could not"), "could not open: " + step.listing);
    clear("ndi-publish-state");
    click("ndi-publish");
    EXPECT_EQ(showing("ndi-publish-state", "could not"), "could not publish as \"Tavrin\": " + step.publishing);
  }
  clear("ndi-publish-state");
  click("ndi-unpublish");
  EXPECT_EQ(showing("ndi-publish-state", "not"), "not publishing: nothing to stop");
}

TEST_F(UiNdi, AnNdiSourceOpenedIntoASlotShowsInThePlayersPictureUntilItIsClosed) {
  useFakeRuntime();
  const std::string name = "STUDIO (Bars)";
  ndi_test::fake().add_source(name, "127.0.0.1:5999");
  openWindow();
  turnNdiOn("ready (6.9.fake)");
  EXPECT_EQ(showing("ndi-video-kind", "available"), "available");
  EXPECT_EQ(showing("ndi-send-target", "available"), "available");
  chooseSource(name);
  EXPECT_EQ(showing("ndi-state", "listed"), "1 listed; nothing open");

  // With no player running, the frames come to the page instead, and the page says so.
  click("ndi-open");
  EXPECT_EQ(showing("ndi-state", "opened").rfind("opened " + name, 0), 0u);
  {
    Pusher pusher(name, quarters());
    EXPECT_NE(showing("ndi-list", "came to the page").find(name + " in slot 0: open; "), std::string::npos);
  }
  clickFirst("#ndi-list .ndi-close");
  EXPECT_EQ(showing("ndi-state", "closed"), "closed " + name + "; nothing open");

  showLiveVideo();

  // A slot the player does not have is refused in the shell's words, and nothing opens.
  choose("ndi-slot", "16");
  click("ndi-open");
  EXPECT_EQ(showing("ndi-state", "could not"), "could not open " + name + ": a live source's slot is below 16");
  EXPECT_EQ(ndi_test::fake().receivers(name), 0u);
  choose("ndi-slot", "0");
  click("ndi-open");
  const std::string opened = showing("ndi-state", "opened");
  EXPECT_EQ(opened.rfind("opened " + name + " into slot 0 (connection ", 0), 0u) << opened;
  EXPECT_EQ(showing("ndi-list", "open"), name + " in slot 0: open Close");
  EXPECT_EQ(ndi_test::fake().receivers(name), 1u);

  {
    Pusher pusher(name, quarters());
    EXPECT_EQ(showing("ndi-picture", "shows"), "shows the NDI source in slot 0 (64 × 36)");
    EXPECT_EQ(showsSpots({{80, 45, {255, 0, 0}},
                          {240, 45, {0, 255, 0}},
                          {80, 135, {0, 0, 255}},
                          {240, 135, {255, 255, 0}}}),
              "");
  }

  // Closed, the receiver goes and the player shows its background again.
  clickFirst("#ndi-list .ndi-close");
  EXPECT_EQ(showing("ndi-state", "closed"), "closed " + name + "; nothing open");
  EXPECT_EQ(page(*main_, "return document.querySelectorAll('#ndi-list li').length;"), Json(0));
  EXPECT_TRUE(ndi_test::eventually([&] { return ndi_test::fake().receivers(name) == 0; }));
  EXPECT_EQ(showing("ndi-picture", "waits"), "waits for a live source in slot 0");
  EXPECT_EQ(showsSpots({{80, 45, kBackground}, {240, 135, kBackground}}), "");

  // Open again, then NDI is turned off: the shell ends the receiver and the page says the source ended.
  click("ndi-open");
  EXPECT_EQ(showing("ndi-state", "opened").rfind("opened " + name, 0), 0u);
  choose("ndi-switch", false);
  EXPECT_EQ(showing("ndi-list", "ended"), name + " in slot 0: ended by itself: the NDI source was lost Close");
  EXPECT_EQ(showing("ndi-status", "off"), "off (turn NDI on to look for the runtime)");
}

TEST_F(UiNdi, ThePlayersPictureIsPublishedOverNdiUnderItsNameUntilStopped) {
  useFakeRuntime();
  openWindow();
  turnNdiOn("ready (6.9.fake)");
  showLiveVideo();

  // A name NDI cannot carry is refused by the shell, and no sender is made.
  choose("ndi-publish-name", "   ");
  click("ndi-publish");
  EXPECT_EQ(showing("ndi-publish-state", "could not"),
            "could not publish as \"   \": an NDI source name is 1 to 64 characters, with no control character");
  EXPECT_TRUE(ndi_test::calls_named(ndi_test::fake(), "NDIlib_send_create").empty());

  choose("ndi-publish-name", "Tavrin out");
  click("ndi-publish");
  const std::string sending =
      when("/: [1-9][0-9]* frames sent/.test(" + textOf("ndi-publish-state") + ")", textOf("ndi-publish-state"))
          .get<std::string>();
  EXPECT_TRUE(std::regex_match(sending, std::regex("publishing as \"Tavrin out\" \\(connection [0-9]+\\): "
                                                  "[1-9][0-9]* frames sent, .*")))
      << sending;
  const auto created = ndi_test::calls_named(ndi_test::fake(), "NDIlib_send_create");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].texts[0], "Tavrin out");

  // A receiver of the test's own gets the player's picture: the sample's background, the canvas's shape.
  const std::string source = ndi_test::fake().host() + " (Tavrin out)";
  auto api = ndi_test::open_api();
  ndi::Handle receiver = api->recv_create({source, "", ndi::ffi::kBandwidthHighest});
  ASSERT_NE(receiver, nullptr);
  std::string seen;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seen.empty() && std::chrono::steady_clock::now() < until) {
    auto captured = api->recv_capture(receiver, 100);
    if (captured.kind == ndi::Captured::Kind::Metadata) api->recv_free_metadata(receiver, captured.metadata);
    if (captured.kind != ndi::Captured::Kind::Video) continue;
    const auto& video = captured.video;
    const uint8_t* middle = video.data + (video.yres / 2) * video.line_stride_in_bytes + (video.xres / 2) * 4;
    const Rgb colour = {middle[0], middle[1], middle[2]};
    seen = std::to_string(video.xres) + "x" + std::to_string(video.yres) + " " + shell_test::text(colour);
    EXPECT_TRUE(shell_test::near(colour, kBackground)) << seen;
    EXPECT_EQ(video.fourcc, ndi::ffi::kRgba);
    EXPECT_NEAR(double(video.xres) / video.yres, 320.0 / 180.0, 0.05) << seen;
    api->recv_free_video(receiver, captured.video);
  }
  EXPECT_FALSE(seen.empty()) << "no picture came";
  // The sender counts its receiver, and the page says so.
  EXPECT_NE(showing("ndi-publish-state", "1 receiver").find("frames sent, 1 receiver"), std::string::npos);
  api->recv_destroy(receiver);

  // The published picture is an NDI source like any other.
  chooseSource(source);

  click("ndi-unpublish");
  const std::string stopped = showing("ndi-publish-state", "stopped");
  EXPECT_EQ(stopped.rfind("stopped publishing \"Tavrin out\" after ", 0), 0u) << stopped;
  EXPECT_EQ(ndi_test::calls_named(ndi_test::fake(), "NDIlib_send_destroy").size(), 1u);
  clear("ndi-publish-state");
  click("ndi-unpublish");
  EXPECT_EQ(showing("ndi-publish-state", "not"), "not publishing: nothing to stop");

  // Published again, then NDI is turned off: the shell ends the sender and the page says so until Stop.
  click("ndi-publish");
  EXPECT_NE(showing("ndi-publish-state", "frames sent").find("publishing as \"Tavrin out\""), std::string::npos);
  click("ndi-publish");
  EXPECT_EQ(showing("ndi-publish-state", "already"), "already publishing as \"Tavrin out\": press Stop first");
  choose("ndi-switch", false);
  EXPECT_EQ(showing("ndi-publish-state", "has stopped"),
            "the NDI sender \"Tavrin out\" has stopped; press Stop to let it go");
  EXPECT_TRUE(ndi_test::eventually(
      [] { return ndi_test::calls_named(ndi_test::fake(), "NDIlib_send_destroy").size() == 2; }));
  click("ndi-unpublish");
  EXPECT_EQ(showing("ndi-publish-state", "stopped publishing").rfind("stopped publishing \"Tavrin out\" after ", 0), 0u);
}

}  // namespace
}  // namespace tavrin::uiconn_test
