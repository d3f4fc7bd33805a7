// The whole road of sound: our player program plays a project's audio batch on a realtime engine, the mixer
// renders it on the playback device thread, and alsa-lib's "default" device (here its file plugin over the
// null device, set up by a test HOME's .asoundrc) writes the samples it was given to a file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ProgramEvents.h"

namespace {

using Events = tavrin::audiojs::ProgramEvents;

// Left: a constant 0.25. Right: a 440 Hz phasor. Both roots without fade-in.
constexpr const char* kProject =
    R"({"kind":"project","project":{"name":"ramp","audio":[)"
    R"([0,1,"root"],[3,1,"channel",0],[3,1,"fadeInMs",0],[0,2,"const"],[3,2,"value",0.25],[2,1,2,0],)"
    R"([0,3,"root"],[3,3,"channel",1],[3,3,"fadeInMs",0],[0,4,"phasor"],[0,5,"const"],[3,5,"value",440],)"
    R"([2,4,5,0],[2,3,4,0],[4,[1,3]],[5]]}})";

constexpr uint32_t kRecorded = 4800;
constexpr double kStep = 440.0 / 48000.0;

void onRecording(void* user, const uint8_t* bytes, size_t length) {
  auto* samples = static_cast<std::vector<double>*>(user);
  samples->resize(length / sizeof(double));
  std::memcpy(samples->data(), bytes, length);
}

// A HOME whose .asoundrc sends "default" to a file; set before anything in this process reads ALSA's setup.
class FileDevice {
 public:
  FileDevice() {
    char name[] = "/tmp/tavrin-audiojs-home-XXXXXX";
    home_ = mkdtemp(name);
    played_ = home_ / "played.raw";
    std::ofstream(home_ / ".asoundrc") << "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \""
                                       << played_.string() << "\"\n  format \"raw\"\n}\n";
    setenv("HOME", home_.c_str(), 1);
    unsetenv("ALSA_CONFIG_PATH");
  }
  ~FileDevice() { std::filesystem::remove_all(home_); }

  std::vector<float> played() const {
    std::ifstream in(played_, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
  }

 private:
  std::filesystem::path home_;
  std::filesystem::path played_;
};

TEST(PlayerDevice, AProjectsAudioReachesTheDefaultDeviceThroughTheMixer) {
  FileDevice device;
  Events events;
  TavrinPlayerConfig config = tavrin::audiojs::programConfig(events);
  TavrinPlayer* player = nullptr;
  ASSERT_EQ(tavrin_player_create(&config, &player), TAVRIN_PLAYER_OK);

  ASSERT_EQ(tavrin_player_audio_start(player, nullptr), TAVRIN_PLAYER_OK);
  ASSERT_TRUE(events.waitFor("\"change\":\"started\"")) << events.all();
  // Armed before the project sounds, the recorder starts at the first sound, as the file's copy does.
  ASSERT_EQ(tavrin_player_audio_record(player, kRecorded), TAVRIN_PLAYER_OK);
  ASSERT_EQ(tavrin_player_post(player, reinterpret_cast<const uint8_t*>(kProject), std::strlen(kProject)),
            TAVRIN_PLAYER_OK);
  ASSERT_TRUE(events.waitFor("\"kind\":\"projectLoaded\"")) << events.all();
  std::vector<double> recorded;
  for (int i = 0; i < 30000 && tavrin_player_audio_recording(player, onRecording, &recorded) != TAVRIN_PLAYER_OK; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(recorded.size(), 2 * kRecorded) << events.all();
  // A little more than the recording, so the file holds all of it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(tavrin_player_audio_stop(player), TAVRIN_PLAYER_OK);
  ASSERT_TRUE(events.waitFor("\"change\":\"stopped\""));
  ASSERT_EQ(tavrin_player_destroy(player), TAVRIN_PLAYER_OK);

  const std::vector<float> played = device.played();
  const size_t frames = played.size() / 2;
  size_t first = 0;
  while (first < frames && played[2 * first] == 0.0f && played[2 * first + 1] == 0.0f) ++first;
  ASSERT_LT(first, frames) << "the file holds only silence";
  ASSERT_GE(frames - first, kRecorded);
  // The root's first frame is silent, so the first frame heard is the phasor's second.
  EXPECT_EQ(played[2 * first + 1], static_cast<float>(kStep)) << "the phasor starts at zero";
  size_t wraps = 0;
  // The span the recorder heard: later frames may meet an underrun on a loaded machine.
  for (size_t k = first; k < first + kRecorded; ++k) {
    ASSERT_EQ(played[2 * k], 0.25f) << "frame " << k - first;
    if (k == first) continue;
    double step = static_cast<double>(played[2 * k + 1]) - static_cast<double>(played[2 * k - 1]);
    if (step < 0) {
      step += 1.0;
      ++wraps;
    }
    // Each sample is the phase rounded to f32, so a step is off by at most two half-ulps below 1.
    ASSERT_NEAR(step, kStep, 0x1p-24) << "frame " << k - first;
  }
  EXPECT_GE(wraps, (kRecorded * 440) / 48000 - 1);

  // The recorder heard the same engine output, before it was rounded for the device.
  for (uint32_t i = 0; i < kRecorded; ++i) {
    ASSERT_EQ(static_cast<float>(recorded[i]), played[2 * (first + i)]) << "left " << i;
    ASSERT_EQ(static_cast<float>(recorded[kRecorded + i]), played[2 * (first + i) + 1]) << "right " << i;
  }
}

}  // namespace
