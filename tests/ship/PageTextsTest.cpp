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

// The events log says each thing once and who said it: the preview's route is the shell's event, not a
// message of the player's, and a failure the player sent is one line, not a second one under an element id.
TEST(ShipPageTexts, TheEventsLogSaysEachThingOnceAndWhoSaidIt) {
  Desktop desktop;
  App app(desktop, {.environment = kNullAudio});
  app.startPlayer();
  app.loadSample("2D scene", "scene");
  const std::string route = "shell: the preview's picture is ";
  EXPECT_NE(app.waitForText("events", [&](const std::string& t) { return t.find(route) != std::string::npos; })
                .find(route), std::string::npos);
  const std::string refused = "a project of kind \"hologram\" is not known";
  app.fill("project", "{\"kind\": \"hologram\"}");
  app.click("load");
  ASSERT_TRUE(app.waitForText("player-error", [&](const std::string& t) { return t.starts_with(refused); })
                  .starts_with(refused));
  const std::string log = app.text("events");
  EXPECT_EQ(log.find("of kind \"previewRoute\""), std::string::npos) << log;
  EXPECT_EQ(log.find("-error: "), std::string::npos) << log;
  size_t times = 0;
  for (size_t at = log.find(refused); at != std::string::npos; at = log.find(refused, at + 1)) ++times;
  EXPECT_EQ(times, 1u) << log;
}

// What the Audio, Export and Now playing panels say after a person's steps: the sound thread's line gives the
// shell's request to rtkit in its own words and then the device thread's period; Cancel with nothing running
// says so; and after Stop and Start, now playing holds no title of the project that went with the player.
TEST(ShipPageTexts, ThePanelsSayWhatHappenedAndNothingOld) {
  Desktop desktop;
  App app(desktop, {.environment = kNullAudio});
  app.startPlayer();
  app.loadSample("WebGPU triangle", "triangle");

  app.click("sound-thread");
  const std::string thread = app.waitForText("output-detail", [](const std::string& t) {
    return t.find("The device's own thread plays ") != std::string::npos;
  });
  EXPECT_TRUE(thread.starts_with("real-time priority through rtkit")) << thread;
  EXPECT_NE(thread.find(". The device's own thread plays "), std::string::npos) << thread;

  app.click("export-cancel");
  EXPECT_EQ(app.waitForText("export-state", "Cancel: no export was running, so nothing was cancelled"),
            "Cancel: no export was running, so nothing was cancelled");

  EXPECT_EQ(app.waitForText("np-title", "triangle"), "triangle");
  EXPECT_TRUE(app.clickUntil("stop", [&] { return app.text("player-state") == "stopped"; }));
  app.startPlayer();
  EXPECT_EQ(app.waitForText("np-title", "nothing loaded"), "nothing loaded");
  EXPECT_EQ(app.text("np-position"), "0.0");
}

// The page around the shell's texts: the panel the shell's refusals send a person to ("turn it on in
// Settings") is called so; the frame-source panel offers only the kinds this build registers, says why one
// that cannot be used lists nothing (in the NDI panel's words), and counts one frame as one.
TEST(ShipPageTexts, ThePageNamesWhatTheShellsTextsPointAtAndOffersOnlyWhatThisBuildHas) {
  Desktop desktop;
  App app(desktop, {.environment = kNullAudio});
  EXPECT_EQ(app.waitForText("settings-heading", "Settings"), "Settings");
  Json kinds;
  ASSERT_TRUE(eventually([&] {
    kinds = app.read("feed-kind");
    return !kinds.value("options", Json::array()).empty();
  })) << kinds.dump();
  for (const auto& option : kinds["options"]) {
    const std::string name = option.get<std::string>();
    EXPECT_TRUE(name == "camera" || name == "screen" || name == "NDI") << "a kind this build has no source of: " << name;
  }
  if (lists(kinds, "NDI")) {
    // The page starts with NDI off.
    app.choose("feed-kind", "NDI");
    app.click("feed-sources");
    const std::string off = app.waitForText("feed-sources-state", [](const std::string& t) { return t.starts_with("NDI: "); });
    EXPECT_EQ(off, "NDI: no sources can be listed: off (turn NDI on to look for the runtime)");
    EXPECT_EQ(app.text("ndi-video-kind"), "off (turn NDI on to look for the runtime)");
  }
  app.startPlayer();
  app.choose("feed-kind", "camera");
  app.click("feed-push");
  EXPECT_TRUE(app.waitForText("feed-state", [](const std::string& t) { return t.starts_with("fed colour bars"); })
                  .starts_with("fed colour bars"));
  app.click("feed-paths");
  const std::string counted = app.waitForText("feed-paths-state", [](const std::string& t) { return t.starts_with("camera: "); });
  EXPECT_TRUE(counted.starts_with("camera: 1 frame through memory, ")) << counted;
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
