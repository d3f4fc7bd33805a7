// The window's capture and audio-bridge panels on an Xvfb of this process, driven through the page: a screen
// that GStreamer produces on a private PipeWire, shared through Debian's xdg-desktop-portal and a scripted
// back end, and the self-test camera, each read back from the player's picture in the window; the bridge's
// self-test tone heard by the page and, routed into the player, in a recording of the player's output.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "DesktopPortal.h"
#include "PrivatePipewire.h"
#include "TestPaths.h"
#include "PanelPage.h"
#include "context/Context.h"
#include "context/WebAssets.h"
#include "lib.h"
#include "player/compositor/compositor.h"
#include "support/LaunchedShell.h"
#include "support/SessionBus.h"
#include "support/WindowPixels.h"
#include "window.h"

namespace tavrin::uiconn_test {
namespace {

using shell_test::Json;
using shell_test::Rgb;
using shell_test::Spot;
namespace compositor = shell::player::compositor;

// The "live video" sample: its background, and the picture fitted into its 320 x 180 canvas.
const Rgb kBackground = {50, 20, 70};

class UiCapture : public ui_test::PanelPage {
 protected:
  void SetUp() override {
    shell_test::usePrivateDisplay();
    PanelPage::SetUp();
    setenv("TAVRIN_DESKTOP_PLAYER_NULL_AUDIO", "1", 1);
    // The self-test camera, the bridge's tone and sink, and recording are there only in a self-test; the
    // request is read once per process, so every test of this program makes it.
    setenv("TAVRIN_DESKTOP_SELF_TEST", (temp_ / "report.json").c_str(), 1);
  }

  void TearDown() override {
    stopThePlayer();
    PanelPage::TearDown();
    compositor::record_context(std::nullopt);
  }

  void openShell() {
    PanelPage::openShell();
    runUntil([] { return compositor::context().has_value(); });
  }

  // The element's text once the panel has read what it shows.
  std::string read(const std::string& id) {
    return when(textOf(id) + " !== 'not read yet'", textOf(id)).get<std::string>();
  }
  std::string events() { return page(*main_, "return " + textOf("events") + ";").get<std::string>(); }
  // Clicks the first element the selector finds, once there is one.
  void clickFirst(const std::string& selector) {
    const std::string found = "document.querySelector(" + Json(selector).dump() + ")";
    ASSERT_EQ(when(found + " !== null", "(" + found + "?.click(), " + found + " !== null)"), Json(true)) << selector;
  }

  void startPlayer() {
    click("start");
    ASSERT_EQ(when(textOf("player-state") + " === 'running'", textOf("player-state") + " + ' ' + " +
                                                                  textOf("player-error")),
              Json("running "));
  }

  void loadSample(const std::string& sample, const std::string& name) {
    clear("player-state");
    choose("sample", sample);
    click("load");
    ASSERT_EQ(when(textOf("player-state") + " === 'running: " + name + "'", textOf("player-state") + " + ' ' + " +
                                                                             textOf("player-error")),
              Json("running: " + name + " "));
  }

  // The picture with the live-video sample, ready for a source in slot 0.
  void showLiveVideo() {
    startPlayer();
    choose("preview", true);
    loadSample("video", "live video");
    EXPECT_EQ(showing("cap-picture", "slot 0"), "waits for a live source in slot 0") << events();
  }

  // Picks the capture source the list names by kind and id (null: the shell's own choice), once listed.
  void chooseSource(const std::string& kind, const Json& id) {
    // As the page writes it: the kind first.
    const std::string value = "{\"kind\":" + Json(kind).dump() + ",\"id\":" + id.dump() + "}";
    const std::string listed =
        "[...document.getElementById('cap-source').options].some((o) => o.value === " + Json(value).dump() + ")";
    click("cap-refresh");
    ASSERT_EQ(when(listed, listed), Json(true))
        << page(*main_, "return [...document.getElementById('cap-source').options].map((o) => o.value);").dump();
    choose("cap-source", value);
  }

};

TEST_F(UiCapture, TheSelfTestCameraShowsInThePlayersPictureUntilItIsClosed) {
  openShell();
  // No camera on this machine: the header says what the listing found, not that the kind is there.
  EXPECT_EQ(read("cap-camera-kind"), "none found; the self-test pattern is listed");
  showLiveVideo();
  chooseSource("camera", "selfTest");

  // A slot the player does not have is refused in the shell's words, and nothing opens.
  choose("cap-slot", "16");
  click("cap-open");
  EXPECT_EQ(showing("cap-state", "could not"), "could not open camera selfTest: a live source's slot is below 16");
  choose("cap-slot", "0");
  click("cap-open");
  const std::string opened = showing("cap-state", "opened");
  EXPECT_EQ(opened.rfind("opened camera selfTest into slot 0 (connection ", 0), 0u) << opened;
  EXPECT_EQ(showing("cap-list", "open"), "camera selfTest in slot 0: open Close");

  // The test pattern, 64 x 64, fitted into the middle 180 x 180 of the canvas.
  EXPECT_EQ(showing("cap-picture", "shows"), "shows the camera in slot 0 (64 × 64)");
  EXPECT_EQ(showsSpots({{115, 45, {255, 0, 0}},
                        {205, 45, {0, 255, 0}},
                        {115, 135, {0, 0, 255}},
                        {205, 135, {255, 255, 0}},
                        {30, 90, kBackground},
                        {290, 90, kBackground}}),
            "");

  // Closed, the slot is gone from the player, which shows its background again.
  clickFirst("#cap-list .cap-close");
  EXPECT_EQ(showing("cap-state", "closed"), "closed camera selfTest; nothing open");
  EXPECT_EQ(page(*main_, "return document.querySelectorAll('#cap-list li').length;"), Json(0));
  EXPECT_EQ(showing("cap-picture", "waits"), "waits for a live source in slot 0");
  EXPECT_EQ(showsSpots({{115, 45, kBackground}, {205, 135, kBackground}}), "");

  // Open again, then the page reloads: the shell closed the source, so the panel starts with nothing open,
  // and the camera opens again.
  click("cap-open");
  EXPECT_EQ(showing("cap-state", "opened").rfind("opened camera selfTest", 0), 0u);
  EXPECT_EQ(showsSpots({{115, 45, {255, 0, 0}}}), "");
  webkit_web_view_reload(main_->webview->view);
  waitForLoads("main", 2);
  waitForPanels();
  EXPECT_EQ(page(*main_, "return " + textOf("cap-state") + ";"), Json("nothing open"));
  chooseSource("camera", "selfTest");
  click("cap-open");
  const std::string again = showing("cap-state", "opened");
  EXPECT_EQ(again.rfind("opened camera selfTest into slot 0 (connection ", 0), 0u) << again;
}

TEST_F(UiCapture, AScreenSharedThroughTheDesktopPortalShowsInThePlayersPicture) {
  session_test::SessionBus bus(session_test::SessionBus::Services::Own);
  screen_test::PrivatePipewire pipewire;
  ASSERT_TRUE(pipewire.started()) << "pipewire did not start";
  const auto node = pipewire.produce("tavrin-ui-screen", "BGRx", 64, 48, 0xff2080c0);
  ASSERT_TRUE(node.has_value());
  openShell();
  EXPECT_EQ(read("cap-screen-kind"), "asks the desktop when you open it");
  showLiveVideo();
  chooseSource("screen", nullptr);

  // With no desktop portal on the bus the page says the desktop shares no screen, and keeps what the portal
  // client found beside it.
  click("cap-open");
  const std::string refused = showing("cap-state", "could not");
  EXPECT_EQ(refused, "could not open screen (picked): this desktop offers no screen sharing (no screen-cast portal answers)");
  const std::string detail = read("cap-detail");
  EXPECT_EQ(detail.rfind("the desktop portal refused the screen: ", 0), 0u) << detail;
  EXPECT_NE(detail.find("org.freedesktop.portal.Desktop"), std::string::npos) << detail;

  // The desktop's own portal, whose picker hands over the producer's node.
  screen_test::DesktopPortal desktop("answer", tavrin::test::testPath(SCREENCAST_BACKEND),
                                    tavrin::test::testPath(PORTALS_DIR), *node);
  ASSERT_TRUE(desktop.ready());
  click("cap-open");
  const std::string opened = showing("cap-state", "opened");
  ASSERT_EQ(opened.rfind("opened screen (picked) into slot 0 (connection ", 0), 0u)
      << opened;
  // No session manager runs beside the private daemon: the test links the producer to the share.
  ASSERT_TRUE(screen_test::PrivatePipewire::link("tavrin-ui-screen"));
  EXPECT_EQ(showing("cap-picture", "shows"), "shows the screen in slot 0 (64 × 48)");
  // 64 x 48 fitted into the canvas is 240 x 180 from x = 40.
  const Rgb screen = {0x20, 0x80, 0xc0};
  EXPECT_EQ(showsSpots({{160, 90, screen}, {50, 20, screen}, {270, 160, screen}, {30, 90, kBackground},
                        {290, 90, kBackground}}),
            "");

  // The producer goes: the share ends by itself and the page says so; closing it clears the picture.
  pipewire.stop_producers();
  EXPECT_EQ(showing("cap-list", "ended"), "screen (picked) in slot 0: ended by itself: the share was ended Close");
  clickFirst("#cap-list .cap-close");
  EXPECT_EQ(showing("cap-state", "closed"), "closed screen (picked); nothing open");
  EXPECT_EQ(showsSpots({{160, 90, kBackground}}), "");
}

// The peak frequency (Hz) and the largest sample (of 1) of a WAV's left channel.
// The recording's dominant frequency, between FFT bins (a one-second bin is too coarse where the tone starts
// a little into the recording), and its peak.
struct Tone {
  double frequency = 0, peak = 0;
};
Tone toneOf(const std::string& wav) {
  const std::string command =
      "/usr/bin/python3 -c \"\nimport sys, wave, numpy\n"
      "w = wave.open(sys.argv[1])\n"
      "frames = numpy.frombuffer(w.readframes(w.getnframes()), dtype='<i2').reshape(-1, w.getnchannels())\n"
      "left = frames[:, 0].astype(float) / 32767\n"
      "spectrum = numpy.abs(numpy.fft.rfft(left * numpy.hanning(len(left)), 1 << 20))\n"
      "peak = int(numpy.argmax(spectrum))\n"
      "a, b, c = numpy.log(spectrum[peak - 1:peak + 2])\n"
      "print('%.2f %.2f' % ((peak + 0.5 * (a - c) / (a - 2 * b + c)) * w.getframerate() / (1 << 20),"
      " numpy.max(numpy.abs(left))))\n\" " +
      wav;
  const std::string heard = session_test::commandOutput(command + " 2>&1");
  Tone tone;
  EXPECT_EQ(std::sscanf(heard.c_str(), "%lf %lf", &tone.frequency, &tone.peak), 2) << heard;
  return tone;
}

TEST_F(UiCapture, TheBridgePanelHearsTheSelfTestToneTotalsATapAndRoutesTheToneIntoThePlayer) {
  openShell();
  // In a self-test the shell has the page's media streams on, whatever the web view started with.
  EXPECT_EQ(read("ab-media").rfind("on", 0), 0u) << read("ab-media");
  EXPECT_EQ(showing("ab-sink", "batch"), "no batch yet");

  // The tone to the page: its batches counted as they come, at half of full scale.
  EXPECT_EQ(showing("ab-sources", "tone"), "Self-test tone (tone) To the page Into the player");
  clickFirst("#ab-sources .ab-to-page");
  EXPECT_EQ(showing("ab-state", "opened").rfind("opened Self-test tone (selfTest tone) as source ", 0), 0u);
  const std::string heard = when("/ 1[0-9] batches/.test(" + textOf("ab-open") + ")", textOf("ab-open")).get<std::string>();
  EXPECT_EQ(heard.rfind("Self-test tone (selfTest tone) to the page: 2 channels, 1", 0), 0u) << heard;
  EXPECT_NE(heard.find(", peak 0.50"), std::string::npos) << heard;
  clickFirst("#ab-open .ab-close");
  EXPECT_EQ(showing("ab-state", "closed"), "closed Self-test tone (selfTest tone); nothing open");

  // The page's own tone through a tap reaches the self-test sink.
  click("ab-tap-open");
  const std::string tap = showing("ab-tap-state", "open with");
  const std::string tapId = tap.substr(4, tap.find(' ', 4) - 4);
  EXPECT_EQ(tap, "tap " + tapId + " open with 2 channels");
  click("ab-tap-push");
  EXPECT_EQ(showing("ab-sink", "batches"),
            "10 batches, 4800 frames, peak 0.25, the last from tap " + tapId + " with 2 channels");

  // Routed into the player's live inputs, the tone plays through the live-input sample: a recording of the
  // player's output holds it at the sample's 0.8.
  startPlayer();
  loadSample("live", "live input");
  choose("ab-first", "15");
  clickFirst("#ab-sources .ab-to-player");
  EXPECT_EQ(showing("ab-state", "could not"),
            "could not open Self-test tone (selfTest tone): the player's live inputs are host channels below 16 (invalid)");
  choose("ab-first", "0");
  clickFirst("#ab-sources .ab-to-player");
  EXPECT_EQ(showing("ab-open", "into"),
            "Self-test tone (selfTest tone) into the player's live inputs 0–1 at 48000 Hz Close");
  choose("record-seconds", "1");
  click("record");
  const Json wav = when(textOf("record-path") + " !== '' || " + textOf("audio-error") + " !== ''",
                        "[" + textOf("record-path") + ", " + textOf("audio-error") + "]");
  ASSERT_EQ(wav[1], "") << wav.dump();
  const Tone tone = toneOf(wav[0].get<std::string>());
  EXPECT_NEAR(tone.frequency, 440.0, 1.0);
  EXPECT_NEAR(tone.peak, 0.40, 0.005);
}

}  // namespace
}  // namespace tavrin::uiconn_test
