// The output tap through the C interface, on an ALSA device that writes every frame it plays to a file: from
// audio start to stop the tap hears exactly what the device played, the silence before any engine included,
// with time stamps that follow one another chunk by chunk.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PlayedFramesPcm.h"
#include "playerProgram.pack.h"
#include "tavrin_player.h"

namespace {

using namespace std::chrono_literals;

constexpr double kRate = 48000;
// A constant 0.25 on the left channel, without fade-in: any chunk that holds it has begun to sound.
constexpr const char* kProject =
    R"({"kind":"project","project":{"name":"level","audio":[)"
    R"([0,1,"root"],[3,1,"channel",0],[3,1,"fadeInMs",0],[0,2,"const"],[3,2,"value",0.25],[2,1,2,0],)"
    R"([4,[1]],[5]]}})";

struct Events {
  static void callback(void* user, const char* json, size_t length) {
    auto* self = static_cast<Events*>(user);
    std::lock_guard lock(self->mutex);
    self->text.append(json, length).push_back('\n');
    self->changed.notify_all();
  }
  bool waitFor(const std::string& part) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return text.find(part) != std::string::npos; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::string text;
};

// One record a chunk, kept on the device thread in room made beforehand.
struct Chunks {
  struct Chunk {
    uint64_t time;
    uint32_t frames;
    bool sounding;
  };
  static void callback(void* user, const float* const* channels, size_t count, size_t frames, uint64_t time) {
    auto* self = static_cast<Chunks*>(user);
    const size_t at = self->count.load(std::memory_order_relaxed);
    if (at == self->chunks.size()) {
      self->full.store(true, std::memory_order_relaxed);
      return;
    }
    bool sounding = false;
    for (size_t i = 0; count > 0 && i < frames && !sounding; ++i) sounding = channels[0][i] != 0.0f;
    self->chunks[at] = {time, static_cast<uint32_t>(frames), sounding};
    self->frames.fetch_add(frames, std::memory_order_relaxed);
    if (sounding && self->firstSound.load(std::memory_order_relaxed) == 0)
      self->firstSound.store(self->frames.load(std::memory_order_relaxed), std::memory_order_relaxed);
    self->count.store(at + 1, std::memory_order_release);
  }
  bool reaches(uint64_t wanted) const {
    for (int i = 0; i < 3000; ++i) {
      if (frames.load(std::memory_order_relaxed) >= wanted) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::vector<Chunk> chunks = std::vector<Chunk>(16384);
  std::atomic<size_t> count{0};
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> firstSound{0};  // frames heard up to the end of the first sounding chunk
  std::atomic<bool> full{false};
};

TEST(DeviceTap, HearsEveryFrameTheDevicePlaysWithAndWithoutAnEngine) {
  const tavrin::testing::PlayedFramesPcm pcm;
  Events events;
  const auto program = tavrin::packed::playerProgram();
  TavrinPlayerConfig config{};
  config.size = sizeof config;
  config.bytecode = program.data();
  config.bytecodeSize = program.size();
  config.callback = &Events::callback;
  config.user = &events;
  config.liveAudio = 1;
  TavrinPlayer* player = nullptr;
  ASSERT_EQ(tavrin_player_create(&config, &player), TAVRIN_PLAYER_OK);
  Chunks tap;
  const TavrinPlayerOutputTap record{sizeof(TavrinPlayerOutputTap), &tap, &Chunks::callback};
  ASSERT_EQ(tavrin_player_set_output_tap(player, &record), TAVRIN_PLAYER_OK);

  const TavrinPlayerAudioDevice device{tavrin::testing::PlayedFramesPcm::kId, nullptr, 0};
  ASSERT_EQ(tavrin_player_audio_start(player, &device), TAVRIN_PLAYER_OK);
  ASSERT_TRUE(events.waitFor(R"("change":"started","deviceId":"ALSA:tapfile")")) << events.text;
  // No project, so no engine: a second of the device's silence.
  EXPECT_TRUE(tap.reaches(48000)) << "the tap stopped at " << tap.frames.load() << " frames without an engine";
  ASSERT_EQ(tavrin_player_post(player, reinterpret_cast<const uint8_t*>(kProject), std::strlen(kProject)),
            TAVRIN_PLAYER_OK);
  ASSERT_TRUE(events.waitFor("\"kind\":\"projectLoaded\"")) << events.text;
  for (int i = 0; i < 3000 && tap.firstSound.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(tap.firstSound.load(), 0u) << "the project never sounded";
  EXPECT_TRUE(tap.reaches(tap.firstSound.load() + 24000));
  ASSERT_EQ(tavrin_player_audio_stop(player), TAVRIN_PLAYER_OK);
  ASSERT_TRUE(events.waitFor("\"change\":\"stopped\""));
  ASSERT_EQ(tavrin_player_set_output_tap(player, nullptr), TAVRIN_PLAYER_OK);
  ASSERT_EQ(tavrin_player_destroy(player), TAVRIN_PLAYER_OK);

  ASSERT_FALSE(tap.full.load()) << "the test's room for chunks ran out";
  const size_t count = tap.count.load(std::memory_order_acquire);
  ASSERT_GT(count, 1u);
  EXPECT_EQ(tap.frames.load(), pcm.played()) << "the tap heard what the device played, frame for frame";

  // Each chunk is stamped with the device's clock at its period (the device may run a buffer ahead, so
  // periods can come close together), never earlier than the one before; a device that paused would leave
  // a gap the length of the pause.
  uint64_t heard = 0;
  uint64_t silentFrames = 0;
  uint64_t firstSoundAt = 0;
  for (size_t i = 0; i + 1 < count; ++i) {
    SCOPED_TRACE(i);
    const auto& chunk = tap.chunks[i];
    heard += chunk.frames;
    const auto length = static_cast<int64_t>(chunk.frames * 1e9 / kRate);
    const int64_t step = static_cast<int64_t>(tap.chunks[i + 1].time - chunk.time);
    EXPECT_GE(step, 0) << "a chunk is stamped before the one before it";
    EXPECT_LT(step, length + 500'000'000) << "the device paused between two chunks";
    if (firstSoundAt == 0 && chunk.sounding) firstSoundAt = chunk.time;
    if (firstSoundAt == 0) silentFrames = heard;
  }
  // The device's silence before the project beside the span its time stamps cover.
  std::printf("no engine: %.3f s of frames over %.3f s of time stamps\n", static_cast<double>(silentFrames) / kRate,
              static_cast<double>(firstSoundAt - tap.chunks[0].time) / 1e9);
}

}  // namespace
