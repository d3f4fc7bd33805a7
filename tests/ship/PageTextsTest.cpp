// What the page says before a person has to guess, read as a screen reader reads it from the application a
// person starts: a control that cannot work in this mode or on this machine says so in the system's own
// words, the lists the player makes say why they are empty until it runs, and the microphone list follows
// a sound source that comes and goes while the player runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "Desktop.h"

namespace tavrin::ship_test {
namespace {

bool lists(const Json& element, const std::string& part) {
  for (const auto& option : element.value("options", Json::array())) {
    if (option.get<std::string>().find(part) != std::string::npos) return true;
  }
  return false;
}

// Whether a device node of the kind is on this machine (a name in /dev or /dev/snd that begins so).
bool machineHas(const std::filesystem::path& folder, const std::string& prefix) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().filename().string().starts_with(prefix)) return true;
  }
  return false;
}

TEST(ShipPageTexts, OutsideASelfTestRecordIsUnavailableInTheSelfTestsWordsBeforeAnyClick) {
  Desktop desktop;
  App app(desktop, {.environment = kNullAudio});
  const std::string words = "Record: the self-test was not requested";
  EXPECT_EQ(app.waitForText("record-state", words), words);
  EXPECT_FALSE(sensitive(app.read("record"))) << app.read("record").dump();
  // A running player changes nothing: recording is for self-tests alone.
  app.startPlayer();
  EXPECT_EQ(app.text("record-state"), words);
  EXPECT_FALSE(sensitive(app.read("record"))) << app.read("record").dump();
}

TEST(ShipPageTexts, BeforeStartTheDisplayListSaysThePlayerIsNotRunningAndPerformWaitsForIt) {
  Desktop desktop;
  App app(desktop, {.environment = kNullAudio});
  const std::string explained = "none listed: the player is not running";
  ASSERT_TRUE(eventually([&] { return app.read("display").value("options", Json::array()) == Json::array({explained}); }))
      << app.read("display").dump();
  EXPECT_FALSE(sensitive(app.read("perform"))) << app.read("perform").dump();
  EXPECT_EQ(app.text("device-status"), "Devices: not listed: the player is not running");

  // Once the player runs it lists the screen, and Perform can open on it.
  app.startPlayer();
  const Json listed = app.read("display");
  ASSERT_EQ(listed.value("options", Json::array()).size(), 1u) << listed.dump();
  EXPECT_EQ(listed["options"][0], "screen (1920 × 1080)") << listed.dump();
  EXPECT_TRUE(sensitive(app.read("perform"))) << app.read("perform").dump();

  // Stopped, the list explains itself again.
  app.click("stop");
  EXPECT_TRUE(eventually([&] { return app.read("display").value("options", Json::array()) == Json::array({explained}); }))
      << app.read("display").dump();
  EXPECT_FALSE(sensitive(app.read("perform"))) << app.read("perform").dump();
}

TEST(ShipPageTexts, WithoutASequencerBothMidiPanelsSayMidiSupportCouldNotBeInitialized) {
  if (std::filesystem::exists("/dev/snd/seq")) GTEST_SKIP() << "this machine has an ALSA sequencer";
  Desktop desktop;
  App app(desktop, {.environment = kNullAudio});
  const std::string words = "MIDI support could not be initialized";
  // As the page opens, and again after each panel's Refresh.
  EXPECT_EQ(app.waitForText("midi-error", words), words);
  EXPECT_EQ(app.waitForText("midi-status", words), words);
  app.click("ports");
  app.click("midi-refresh");
  EXPECT_EQ(app.waitForText("midi-error", words), words);
  EXPECT_EQ(app.waitForText("midi-status", words), words);
}

TEST(ShipPageTexts, WithoutACameraTheCaptureHeaderSaysNoneFound) {
  if (machineHas("/dev", "video")) GTEST_SKIP() << "this machine has a video device";
  Desktop desktop;
  App app(desktop, {.environment = kNullAudio});
  const std::string header = app.waitForText(
      "cap-kinds", [](const std::string& t) { return t.starts_with("Cameras:") && t.find("not read yet") == std::string::npos; });
  EXPECT_EQ(header, "Cameras: none found; screen capture: asks the desktop when you open it");
  // The shell's own choice of the first camera would only answer "missing".
  EXPECT_FALSE(lists(app.read("cap-source"), "camera:")) << app.read("cap-source").dump();
}

TEST(ShipPageTexts, OutsideASelfTestTheAudioBridgeOffersNoSelfTestTone) {
  Desktop desktop;
  App app(desktop, {.environment = kNullAudio});
  const std::string state = app.waitForText("ab-state", [](const std::string& t) { return t != "" && t != "nothing open"; });
  // NDI starts off: the empty list says so and what to do.
  EXPECT_EQ(state, "NDI sound: no sources: NDI is off (turn it on in the local network settings)");
  EXPECT_FALSE(lists(app.read("ab-kind"), "selfTest")) << app.read("ab-kind").dump();
}

TEST(ShipPageTexts, APipeWireSourceComesAndGoesInTheMicrophoneListWithoutStopAndStart) {
  Desktop desktop({.sound = true});
  App app(desktop);
  app.startPlayer();
  ASSERT_FALSE(lists(app.read("microphone"), "ship-microphone")) << app.read("microphone").dump();

  const std::string module =
      run("pactl load-module module-null-sink media.class=Audio/Source/Virtual sink_name=ship-microphone");
  ASSERT_FALSE(module.empty()) << "pactl made no source";
  EXPECT_TRUE(eventually([&] { return lists(app.read("microphone"), "ship-microphone"); }, 2s))
      << app.read("microphone").dump() << " " << app.text("device-status");

  run("pactl unload-module " + module);
  EXPECT_TRUE(eventually([&] { return !lists(app.read("microphone"), "ship-microphone"); }, 2s))
      << app.read("microphone").dump() << " " << app.text("device-status");
  EXPECT_EQ(app.text("player-state"), "running");
}

}  // namespace
}  // namespace tavrin::ship_test
