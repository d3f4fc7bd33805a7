// The player's output through the shell's tap relay into an open tap of the bridge, on an ALSA device that
// writes every frame it plays to a file: the tap's subscriber gets what the device played, the silence
// before any engine included, with heard-at times that follow one another block by block.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PlayedFramesPcm.h"
#include "audio_bridge/bridge.h"
#include "player/ffi.h"
#include "player/live_audio.h"
#include "player/native.h"
#include "player/player.h"

namespace tavrin::bridgecmd_test {
namespace {

using namespace std::chrono_literals;
namespace ab = shell::audio_bridge;
namespace player = shell::player;

constexpr double kRate = 48000;
// A constant 0.25 on the left channel, without fade-in.
constexpr const char* kProject =
    R"({"kind":"project","project":{"name":"level","audio":[)"
    R"([0,1,"root"],[3,1,"channel",0],[3,1,"fadeInMs",0],[0,2,"const"],[3,2,"value",0.25],[2,1,2,0],)"
    R"([4,[1]],[5]]}})";

// The handle the shell's table made, so the test can stop the device while the relay still runs.
TavrinPlayer* gHandle = nullptr;

TavrinPlayerStatus keptCreate(const TavrinPlayerConfig* config, TavrinPlayer** out) {
  const auto status = player::ffi::player_entry_points().create(config, out);
  if (status == TAVRIN_PLAYER_OK) gHandle = *out;
  return status;
}

const player::ffi::EntryPoints& keepingEntryPoints() {
  static const player::ffi::EntryPoints table = [] {
    auto copy = player::ffi::player_entry_points();
    copy.create = &keptCreate;
    return copy;
  }();
  return table;
}

struct Heard {
  struct Batch {
    uint64_t at;
    uint64_t frames;
    bool sounding;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Batch> batches;  // guarded by mutex
  uint64_t frames = 0;         // guarded by mutex
  uint64_t firstSound = 0;     // frames up to the end of the first sounding batch; guarded by mutex

  void add(const ab::OutputBatch& batch) {
    bool sounding = false;
    for (float x : batch.samples) sounding = sounding || x != 0.0f;
    std::lock_guard guard(mutex);
    batches.push_back({batch.heard_at_micros, batch.frames, sounding});
    frames += batch.frames;
    if (sounding && firstSound == 0) firstSound = frames;
    changed.notify_all();
  }
  template <typename Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, pred);
  }
};

struct Lines {
  std::mutex mutex;
  std::condition_variable changed;
  std::string text;  // guarded by mutex
  bool waitFor(const std::string& part) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return text.find(part) != std::string::npos; });
  }
};

TEST(PlayerTap, AnOpenTapHearsEveryFrameTheDevicePlaysWithAndWithoutAnEngine) {
  const testing::PlayedFramesPcm pcm;
  auto bridge = std::make_shared<ab::AudioBridge>(false);
  auto heard = std::make_shared<Heard>();
  bridge->subscribe([heard](const ab::OutputBatch& batch) { heard->add(batch); });
  auto tap = bridge->open_tap(2);
  ASSERT_TRUE(tap.ok()) << tap.error().message;

  player::PlayerState::Init init;
  init.entry = &keepingEntryPoints();
  auto state = std::make_shared<player::PlayerState>(std::move(init));
  auto created = player::create_player(*state, false, std::nullopt, 0);
  ASSERT_TRUE(created.ok()) << created.error();
  ASSERT_NE(gHandle, nullptr);
  Lines lines;
  std::thread reader([events = std::move(created->events), &lines]() mutable {
    while (auto line = events.recv()) {
      std::lock_guard guard(lines.mutex);
      lines.text += *line + "\n";
      lines.changed.notify_all();
    }
  });
  player::live_audio::install(bridge, keepingEntryPoints(), created->native);
  // The relay's ring may lose a block when its lock is busy or it is full: each such loss is counted.
  const std::shared_ptr<player::live_audio::TapRelay> relay = player::live_audio::current_relay();
  ASSERT_NE(relay, nullptr);
  const auto lostFrames = [&] {
    const auto& ring = *relay->ring();
    return (ring.busy_misses() + ring.overwritten_seen()) * player::live_audio::kBlockFrames;
  };
  ASSERT_TRUE(created->native->start_audio(std::string(testing::PlayedFramesPcm::kId)).ok());
  ASSERT_TRUE(lines.waitFor(R"("change":"started")")) << lines.text;

  // No project, so no engine: a second of the device's silence.
  EXPECT_TRUE(heard->waitFor([&] { return heard->frames >= 48000; }))
      << "the tap stopped at " << heard->frames << " frames without an engine";
  ASSERT_TRUE(created->native->post(kProject).ok());
  ASSERT_TRUE(heard->waitFor([&] { return heard->firstSound != 0; })) << "the project never sounded";
  EXPECT_TRUE(heard->waitFor([&] { return heard->frames >= heard->firstSound + 24000; }));
  ASSERT_EQ(keepingEntryPoints().audio_stop(gHandle), TAVRIN_PLAYER_OK);
  ASSERT_TRUE(lines.waitFor(R"("change":"stopped")")) << lines.text;
  // The relay hands on what the device played last.
  const uint64_t played = pcm.played();
  heard->waitFor([&] { return heard->frames + lostFrames() >= played; });
  const uint64_t lost = lostFrames();

  created->native.reset();
  created->queue.reset();
  reader.join();

  std::lock_guard guard(heard->mutex);
  EXPECT_EQ(heard->frames + lost, played) << "the tap heard what the device played, frame for frame";
  EXPECT_LE(lost, 4 * player::live_audio::kBlockFrames) << "the relay lost more than a block now and then";
  ASSERT_GT(heard->batches.size(), 1u);
  uint64_t silentFrames = 0;
  uint64_t firstSoundAt = 0;
  uint64_t sum = 0;
  for (size_t i = 0; i + 1 < heard->batches.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& batch = heard->batches[i];
    sum += batch.frames;
    const auto length = static_cast<int64_t>(std::ceil(static_cast<double>(batch.frames) * 1e6 / kRate));
    const auto step = static_cast<int64_t>(heard->batches[i + 1].at - batch.at);
    EXPECT_GE(step, 0) << "a block is heard before the one before it";
    EXPECT_LT(step, length + 500'000) << "the device paused between two blocks";
    if (firstSoundAt == 0 && batch.sounding) firstSoundAt = batch.at;
    if (firstSoundAt == 0) silentFrames = sum;
  }
  std::printf("no engine: %.3f s of frames over %.3f s of heard-at times\n", static_cast<double>(silentFrames) / kRate,
              static_cast<double>(firstSoundAt - heard->batches[0].at) / 1e6);
}

}  // namespace
}  // namespace tavrin::bridgecmd_test
