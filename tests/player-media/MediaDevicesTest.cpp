/*
 * Checks how PlayerMedia lists, opens and closes audio devices, how it opens microphones, and
 * which calls need live audio. Most tests install a FakeAudio on the JS thread, ask for a device
 * from the test thread, and then wait for the outcome, which arrives later as a JSON line among
 * the harness's delivered lines. The audio therefore has to be installed before the start, and
 * each event is read before the next one is caused. Null audio yields the device id "Null:0",
 * while the system configuration yields ids that begin with "ALSA:".
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "MediaHarness.h"

namespace tavrin::player {
namespace {

using testing::eventually;
using testing::FakeAudio;
using testing::MediaHarness;

PlayerConfig withAudio(bool nullAudio, bool liveAudio = false) {
  PlayerConfig config;
  config.nullAudio = nullAudio;
  config.liveAudio = liveAudio;
  return config;
}

// Parallel vectors: index i in all three describes the same device, in the order the callback was
// called.
struct Listed {
  std::vector<std::string> ids, names;
  std::vector<uint32_t> defaults;
};

// Listing callback. `user` must point to a Listed, since the cast is unchecked. The strings are
// copied, so the result does not depend on how long `device` stays valid.
void collect(void* user, const TavrinPlayerAudioDevice* device) {
  auto& listed = *static_cast<Listed*>(user);
  listed.ids.emplace_back(device->id);
  listed.names.emplace_back(device->name);
  listed.defaults.push_back(device->isDefault);
}

TEST(MediaDeviceLists, NullAudioListsOneDefaultDeviceEachWay) {
  using List = TavrinPlayerStatus (PlayerMedia::*)(TavrinPlayerDeviceCallback, void*);
  // Both listing methods share one signature, so a member pointer lets playback and capture go
  // through the same checks.
  const std::pair<const char*, List> lists[] = {{"playback", &PlayerMedia::audioDevices},
                                                {"capture", &PlayerMedia::microphoneDevices}};
  for (const auto& [name, list] : lists) {
    MediaHarness nullAudio(withAudio(true));
    Listed listed;
    EXPECT_EQ((nullAudio.media().*list)(nullptr, &listed), TAVRIN_PLAYER_INVALID_ARGUMENT) << name;
    ASSERT_EQ((nullAudio.media().*list)(collect, &listed), TAVRIN_PLAYER_OK) << name;
    EXPECT_EQ(listed.ids, std::vector<std::string>{"Null:0"}) << name;
    EXPECT_EQ(listed.defaults, std::vector<uint32_t>{1}) << name;

    // alsa-lib's own configuration always offers its "null" PCM, sound card or not.
    MediaHarness system(withAudio(false));
    Listed alsa;
    ASSERT_EQ((system.media().*list)(collect, &alsa), TAVRIN_PLAYER_OK) << name;
    // Only the presence of one id is checked, because the rest of the list depends on the
    // machine's sound hardware.
    EXPECT_NE(std::find(alsa.ids.begin(), alsa.ids.end(), "ALSA:null"), alsa.ids.end()) << name;
    // rfind with position 0 tries no later position, so the result is 0 exactly when the id starts
    // with the prefix.
    for (const auto& id : alsa.ids) EXPECT_EQ(id.rfind("ALSA:", 0), 0u) << id;
  }
}

// GoogleTest builds a new fixture for each test, so every test gets its own harness and JS thread,
// with no audio installed until the test does so.
class MediaDevice : public ::testing::Test {
 protected:
  explicit MediaDevice(PlayerConfig config = withAudio(true)) : harness(std::move(config)) {}
  MediaHarness harness;
  PlayerMedia& media() { return harness.media(); }

  // Waits for the next "audioDevice" event and returns it.
  std::string nextDeviceEvent() {
    std::string found;
    EXPECT_TRUE(eventually([&] {
      // take() empties the store, so lines of other kinds and any further device events in the
      // same batch are dropped. A test that expects two events must read the first before it
      // causes the second. If none arrives in time, the expectation fails and the caller gets an
      // empty string.
      for (const auto& line : harness.delivered().take()) {
        if (found.empty() && line.find("\"kind\":\"audioDevice\"") != std::string::npos) found = line;
      }
      return !found.empty();
    }));
    return found;
  }
  // Selects a device by id alone. OK here means just that the request was accepted: an unknown id
  // also passes and is reported later as a "failed" event.
  void start(const char* id) {
    const TavrinPlayerAudioDevice device{id, nullptr, 0};
    ASSERT_EQ(media().audioStart(&device), TAVRIN_PLAYER_OK);
  }
};

TEST_F(MediaDevice, StartWithoutAudioFails) {
  ASSERT_EQ(media().audioStart(nullptr), TAVRIN_PLAYER_OK);
  EXPECT_EQ(nextDeviceEvent(),
            R"({"change":"failed","deviceId":"","kind":"audioDevice","message":"the runtime has no audio to play","threadId":0,"version":1})");
  // The failed start keeps its request, which is what lets openDevice() be called without an id
  // once a runtime has audio.
  harness.onThread([&] { EXPECT_TRUE(media().hasDeviceOptions()) << "kept for the next runtime"; });
}

TEST_F(MediaDevice, StartOpensTheDefaultDeviceAndAnnouncesItOnceItRuns) {
  auto audio = std::make_shared<FakeAudio>();
  harness.install(audio);
  ASSERT_EQ(media().audioStart(nullptr), TAVRIN_PLAYER_OK);
  const std::string started = nextDeviceEvent();
  // The thread id differs from run to run, so the fixed text before and after it is compared and
  // the middle is parsed. With "threadId":4321 in the event, head and tail are cut off and "4321"
  // is left.
  const std::string head =
      R"({"bufferFrames":480,"change":"started","deviceId":"Null:0","kind":"audioDevice","message":"",)"
      R"("sampleRate":48000,"threadId":)";
  const std::string tail = R"(,"version":1})";
  ASSERT_EQ(started.compare(0, head.size(), head), 0) << started;
  // Strictly greater, so that head and tail cannot overlap and at least one character is left;
  // std::stoll throws on an empty string.
  ASSERT_GT(started.size(), head.size() + tail.size());
  EXPECT_EQ(started.substr(started.size() - tail.size()), tail) << started;
  const std::string threadId = started.substr(head.size(), started.size() - head.size() - tail.size());
  EXPECT_GT(std::stoll(threadId), 0) << "announced once the device thread ran";
  EXPECT_TRUE(eventually([&] { return audio->deviceRenders.load() > 0; }));
  EXPECT_TRUE(eventually([&] { return media().stats().samples > 0; })) << "device periods count host samples";

  ASSERT_EQ(media().audioStop(), TAVRIN_PLAYER_OK);
  EXPECT_EQ(nextDeviceEvent(),
            R"({"change":"stopped","deviceId":"Null:0","kind":"audioDevice","message":"","threadId":0,"version":1})");
  // A deliberate stop also drops the stored request, unlike the failed start above, so a later
  // runtime would not reopen the device.
  harness.onThread([&] {
    EXPECT_EQ(audio->device(), nullptr);
    EXPECT_FALSE(media().hasDeviceOptions());
  });
}

TEST_F(MediaDevice, AnUnknownIdFailsWithThatId) {
  // With an audio in place the start gets as far as looking up the id; without one, the message
  // would be the one about having no audio.
  harness.install(std::make_shared<FakeAudio>());
  start("Null:7");
  EXPECT_EQ(nextDeviceEvent(),
            R"({"change":"failed","deviceId":"Null:7","kind":"audioDevice","message":"no playback device has the id Null:7","threadId":0,"version":1})");
}

TEST_F(MediaDevice, StopWithNothingOpenReportsTheRequestedId) {
  start("Null:3");
  nextDeviceEvent();  // failed: no audio
  // The first stop reports and clears the id kept from the failed start. The second finds nothing
  // kept, yet still answers OK and sends an event, now with an empty id.
  ASSERT_EQ(media().audioStop(), TAVRIN_PLAYER_OK);
  EXPECT_EQ(nextDeviceEvent(),
            R"({"change":"stopped","deviceId":"Null:3","kind":"audioDevice","message":"","threadId":0,"version":1})");
  ASSERT_EQ(media().audioStop(), TAVRIN_PLAYER_OK);
  EXPECT_EQ(nextDeviceEvent(),
            R"({"change":"stopped","deviceId":"","kind":"audioDevice","message":"","threadId":0,"version":1})");
}

TEST_F(MediaDevice, ANewRuntimesAudioReopensTheStoredDevice) {
  auto first = std::make_shared<FakeAudio>();
  harness.install(first);
  start("Null:0");
  ASSERT_NE(nextDeviceEvent().find("\"started\""), std::string::npos);
  // A restart: no audio, then the new runtime's audio and the reopen the player does after a start.
  harness.install(nullptr);
  // The test's own shared_ptr keeps `first` alive after the harness drops it, so its device can
  // still be inspected.
  harness.onThread([&] { EXPECT_EQ(first->device(), nullptr) << "a retired audio's device is closed"; });
  auto second = std::make_shared<FakeAudio>();
  // The new audio must be set before openDevice(), which takes its device from the stored request.
  // The next event read must already be "started", so closing the retired device may not deliver
  // one of its own.
  harness.onThread([&] {
    media().setAudio(second);
    if (media().hasDeviceOptions()) media().openDevice();
  });
  ASSERT_NE(nextDeviceEvent().find("\"started\""), std::string::npos);
  EXPECT_TRUE(eventually([&] { return second->deviceRenders.load() > 0; }));
}

TEST_F(MediaDevice, BackEndNoticesBecomeEventsButAClosingDeviceIsNotLost) {
  auto audio = std::make_shared<FakeAudio>();
  harness.install(audio);
  start("");
  ASSERT_NE(nextDeviceEvent().find("\"started\""), std::string::npos);
  const std::pair<PlayerAudioDeviceEventKind, const char*> notices[] = {
      {PlayerAudioDeviceEventKind::lost, "lost"}, {PlayerAudioDeviceEventKind::defaultChanged, "defaultChanged"}};
  for (const auto& [kind, change] : notices) {
    // `kind` is copied by an init-capture because a lambda cannot capture a structured binding
    // before C++20.
    harness.onThread([&, kind = kind] { audio->device()->simulate(kind); });
    EXPECT_EQ(nextDeviceEvent(), std::string(R"({"change":")") + change +
                                     R"(","deviceId":"Null:0","kind":"audioDevice","message":"","threadId":0,"version":1})");
  }
  harness.onThread([&] { audio->closeDevice(); });
  // An empty task gives a notice queued by the close another pass in which to be delivered, so the
  // absence checked next means something.
  harness.onThread([] {});
  for (const auto& line : harness.delivered().take()) EXPECT_EQ(line.find("\"lost\""), std::string::npos) << line;
}

TEST_F(MediaDevice, DeviceTimeStampsShellMidi) {
  harness.install(std::make_shared<FakeAudio>());
  start("");
  nextDeviceEvent();
  // 4800 samples are 100 ms at 48000 Hz. Once that much has played, time 0 lies well before the
  // device's first sample, and the stamp must stop at 0 instead of going negative.
  ASSERT_TRUE(eventually([&] { return media().stats().samples >= 4800; }));
  const uint8_t clock = 0xf8;
  ASSERT_EQ(media().midiIn(&clock, 1, 0), TAVRIN_PLAYER_OK) << "a time long before the device ran";
  ASSERT_TRUE(eventually([&] { return harness.posted().size() > 0; }));
  bool clamped = false;
  for (const auto& line : harness.posted().take()) clamped = clamped || line.find("\"sampleTime\":0}") != std::string::npos;
  EXPECT_TRUE(clamped);
}

// ALSA's "null" PCM takes samples without hardware.
class MediaAlsaDevice : public MediaDevice {
 protected:
  // Null audio off selects the ALSA devices; live audio on permits microphones and makes the
  // device render through process().
  MediaAlsaDevice() : MediaDevice(withAudio(false, true)) {}
};

TEST_F(MediaAlsaDevice, OpensTheNullPcmByIdAndRendersThroughTheLiveRings) {
  auto audio = std::make_shared<FakeAudio>();
  harness.install(audio);
  start("ALSA:null");
  const std::string started = nextDeviceEvent();
  EXPECT_NE(started.find(R"("change":"started","deviceId":"ALSA:null")"), std::string::npos) << started;
  // FakeAudio counts process() and renderDevice() separately, so this counter rises only on the
  // live path.
  EXPECT_TRUE(eventually([&] { return audio->processed() > 0; })) << "live audio renders through process";
  ASSERT_EQ(media().audioStop(), TAVRIN_PLAYER_OK);
  EXPECT_NE(nextDeviceEvent().find(R"("change":"stopped","deviceId":"ALSA:null")"), std::string::npos);
}

TEST_F(MediaAlsaDevice, AnUnknownPcmFailsWithItsId) {
  harness.install(std::make_shared<FakeAudio>());
  start("ALSA:no-such-pcm");
  EXPECT_EQ(nextDeviceEvent(),
            R"({"change":"failed","deviceId":"ALSA:no-such-pcm","kind":"audioDevice","message":"no playback device has the id ALSA:no-such-pcm","threadId":0,"version":1})");
}

TEST_F(MediaAlsaDevice, MicrophonesOpenTheNullPcm) {
  const TavrinPlayerAudioDevice pcm{"ALSA:null", nullptr, 0};
  const TavrinPlayerAudioDevice missing{"ALSA:no-such-pcm", nullptr, 0};
  EXPECT_EQ(media().microphoneStart(&pcm, 4), TAVRIN_PLAYER_OK);
  // Microphones answer with a status at once, where playback reports an unknown id in an event.
  // They also open here without any audio installed.
  EXPECT_EQ(media().microphoneStart(&missing, 6), TAVRIN_PLAYER_FAILED);
  EXPECT_EQ(media().microphoneStop(4), TAVRIN_PLAYER_OK);
}

TEST(MediaMicrophones, NeedLiveAudioAndTwoChannels) {
  MediaHarness noLive(withAudio(true, false));
  EXPECT_EQ(noLive.media().microphoneStart(nullptr, 0), TAVRIN_PLAYER_UNAVAILABLE);
  MediaHarness live(withAudio(true, true));
  struct Case {
    const char* id;
    uint32_t slot;
    TavrinPlayerStatus status;
  } cases[] = {{nullptr, 15, 1}, {nullptr, 16, 1}, {nullptr, 14, 0}, {"Null:0", 0, 0}, {"Null:9", 2, 7}, {"", 2, 0}};
  for (const auto& c : cases) {
    const TavrinPlayerAudioDevice device{c.id, nullptr, 0};
    EXPECT_EQ(live.media().microphoneStart(&device, c.slot), c.status) << c.slot;
  }
  EXPECT_EQ(live.media().microphoneStart(nullptr, 14), TAVRIN_PLAYER_OK) << "replaces the one on that slot";
  // Slots 14, 0 and 2 are running by now; slot 9 was never started, and stopping it is OK as well.
  for (uint32_t slot : {14u, 0u, 2u, 9u}) EXPECT_EQ(live.media().microphoneStop(slot), TAVRIN_PLAYER_OK);
}

TEST(MediaLiveAudioEntries, AnswerUnavailableWithoutLiveAudio) {
  MediaHarness noLive(withAudio(true, false));
  MediaHarness live(withAudio(true, true));
  // Two frames of two channels, which matches the frame count of 2 in the valid audioIn call.
  const float samples[4] = {};
  const TavrinPlayerOutputTap small{16, nullptr, [](void*, const float* const*, size_t, size_t, uint64_t) {}};
  // Shares the callback of `small`, so the size in the first member is the only difference between
  // the refused tap and the accepted one.
  const TavrinPlayerOutputTap tap{24, nullptr, small.callback};
  const TavrinPlayerOutputTap noCallback{24, nullptr, nullptr};
  // Arguments are checked before availability: a bad call gets the same status in both columns,
  // and only a valid one shows whether live audio is on. The rows run in order on the same two
  // players, so the last row removes the tap set earlier.
  struct Case {
    const char* name;
    std::function<TavrinPlayerStatus(PlayerMedia&)> call;
    TavrinPlayerStatus without, with;
  } cases[] = {
      {"audioIn", [&](PlayerMedia& m) { return m.audioIn(0, 2, samples, 2, 0); }, 5, 0},
      {"audioIn slot 15 stereo", [&](PlayerMedia& m) { return m.audioIn(15, 2, samples, 2, 0); }, 1, 1},
      {"audioIn no frames", [&](PlayerMedia& m) { return m.audioIn(0, 2, samples, 0, 0); }, 1, 1},
      {"tap", [&](PlayerMedia& m) { return m.setOutputTap(&tap); }, 5, 0},
      {"tap too small", [&](PlayerMedia& m) { return m.setOutputTap(&small); }, 1, 1},
      {"tap without callback", [&](PlayerMedia& m) { return m.setOutputTap(&noCallback); }, 1, 1},
      {"tap removed", [&](PlayerMedia& m) { return m.setOutputTap(nullptr); }, 5, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(noLive.media()), c.without) << c.name;
    EXPECT_EQ(c.call(live.media()), c.with) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::player
