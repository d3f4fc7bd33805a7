// The output tap relay, routed batches into the player, and relays replaced across starts, over the scripted
// table; the test calls the tap as the player's audio thread would.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "LiveSupport.h"
#include "player/live_audio.h"
#include "webview/Args.h"

namespace tavrin::host_test {
namespace {

namespace player = shell::player;
namespace live = shell::player::live_audio;
namespace bridge = shell::audio_bridge;

struct Block {
  uint64_t time;
  uint32_t channels;
  std::vector<float> samples;
};

// A sink that keeps every block it is handed.
struct BlockLog {
  std::mutex mutex;
  std::vector<Block> blocks;
  live::Sink sink() {
    return std::make_shared<std::function<void(uint64_t, uint32_t, std::span<const float>)>>(
        [this](uint64_t time, uint32_t channels, std::span<const float> samples) {
          std::lock_guard lock(mutex);
          blocks.push_back({time, channels, std::vector<float>(samples.begin(), samples.end())});
        });
  }
  std::vector<Block> take() {
    std::lock_guard lock(mutex);
    return blocks;
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return blocks.size();
  }
  void clear() {
    std::lock_guard lock(mutex);
    blocks.clear();
  }
};

std::vector<float> ramp(size_t n, float start) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; i++) out[i] = start + static_cast<float>(i);
  return out;
}

class LiveTap : public testing::Test {
 protected:
  void make(int64_t offset) {
    auto made = live::TapRelay::make(log_.sink(), offset);
    ASSERT_TRUE(made.ok());
    relay_ = std::move(*made);
  }
  void tap(const float* const* planes, size_t channels, size_t frames, uint64_t timeNs) {
    live::write_tap(relay_.get(), planes, channels, frames, timeNs);
  }
  // A one-frame mono chunk of a sample no other chunk has; waits until it arrives (the relay keeps order, so
  // every chunk before it has arrived too) or a chunk is lost. Waiting for the log to grow is not enough: an
  // earlier chunk still in the ring would end the wait.
  void markerAndWait() {
    float one = 0.5f;
    const float* planes[] = {&one};
    tap(planes, 1, 1, 999'999'000);
    ASSERT_TRUE(waitFor([&] {
      for (const Block& block : log_.take()) {
        if (block.samples == std::vector<float>{0.5f}) return true;
      }
      return lost();
    }));
  }
  // The audio thread never waits: a push that meets the relay's pop loses its block (counted). Tests of
  // exact blocks run again until a run lost none.
  bool lost() const { return relay_->ring()->busy_misses() > 0; }
  void again() {
    relay_.reset();
    log_.clear();
  }

  BlockLog log_;
  std::shared_ptr<live::TapRelay> relay_;
};

TEST_F(LiveTap, AStereoChunkBecomesBlocksOf480FramesTenMillisecondsApart) {
  auto left = ramp(1024, 0);
  auto right = ramp(1024, 5000);
  const float* planes[] = {left.data(), right.data()};
  for (int attempt = 0; attempt < 50; attempt++) {
    make(1'000);
    tap(planes, 2, 1024, 7'000'000'123);  // 7,000,000 µs, the remainder dropped
    ASSERT_TRUE(waitFor([&] { return log_.size() == 3 || lost(); }));
    if (!lost()) break;
    again();
  }
  ASSERT_FALSE(lost());
  auto blocks = log_.take();
  ASSERT_EQ(blocks.size(), 3u);
  const uint64_t t = 7'000'000 + 1'000;
  const std::vector<uint64_t> times = {t, t + 10'000, t + 20'000};
  const std::vector<size_t> frames = {480, 480, 64};
  for (size_t k = 0; k < 3; k++) {
    SCOPED_TRACE(k);
    EXPECT_EQ(blocks[k].time, times[k]);
    EXPECT_EQ(blocks[k].channels, 2u);
    ASSERT_EQ(blocks[k].samples.size(), frames[k] * 2);
    // Channel-major: the block's left frames, then its right frames.
    EXPECT_EQ(blocks[k].samples.front(), static_cast<float>(480 * k));
    EXPECT_EQ(blocks[k].samples[frames[k]], 5000.0f + static_cast<float>(480 * k));
    EXPECT_EQ(blocks[k].samples.back(), 5000.0f + static_cast<float>(480 * k + frames[k] - 1));
  }
}

TEST_F(LiveTap, TimesBelowZeroAreZeroAndLargeTimesSurviveWhole) {
  make(-5'000'000);
  float sample = 1;
  const float* planes[] = {&sample, &sample};
  tap(planes, 2, 1, 1'000'000'000);  // 1 s - 5 s
  ASSERT_TRUE(waitFor([&] { return log_.size() == 1; }));
  EXPECT_EQ(log_.take()[0].time, 0u);

  relay_.reset();
  BlockLog big;
  auto made = live::TapRelay::make(big.sink(), (int64_t{1} << 32) + 5);
  ASSERT_TRUE(made.ok());
  live::write_tap(made->get(), planes, 2, 1, 3'000);
  ASSERT_TRUE(waitFor([&] { return big.size() == 1; }));
  EXPECT_EQ(big.take()[0].time, (uint64_t{1} << 32) + 8);
}

TEST_F(LiveTap, ChannelCountsAndMissingPlanes) {
  auto a = ramp(10, 0);
  auto b = ramp(10, 100);
  auto c = ramp(10, 200);
  const float* mono[] = {a.data()};
  const float* four[] = {a.data(), b.data(), c.data(), c.data()};
  const float* holed[] = {a.data(), nullptr};
  for (int attempt = 0; attempt < 50; attempt++) {
    make(0);
    tap(mono, 1, 10, 1'000);
    tap(four, 4, 10, 2'000);
    // A missing second plane drops the whole chunk; no planes, or no relay, do nothing.
    tap(holed, 2, 10, 3'000);
    tap(nullptr, 2, 10, 4'000);
    live::write_tap(nullptr, four, 2, 10, 5'000);
    // A missing plane with no frames passes, and there is no block to write.
    tap(holed, 2, 0, 6'000);
    markerAndWait();
    if (!lost()) break;
    again();
  }
  ASSERT_FALSE(lost());
  auto blocks = log_.take();
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].channels, 1u);
  EXPECT_EQ(blocks[0].samples, a);
  EXPECT_EQ(blocks[1].channels, 2u);
  std::vector<float> firstTwo = a;
  firstTwo.insert(firstTwo.end(), b.begin(), b.end());
  EXPECT_EQ(blocks[1].samples, firstTwo);
  EXPECT_EQ(blocks[2].samples, std::vector<float>{0.5f});  // the marker
}

TEST(LiveBatch, InterleavingAndMalformedBatches) {
  EXPECT_EQ(live::interleave(std::vector<float>{0, 1, 2, 10, 11, 12}, 2, 3), (std::vector<float>{0, 10, 1, 11, 2, 12}));
  auto batch = [](uint32_t channels, uint32_t frames, size_t values) {
    std::vector<uint8_t> bytes(16 + values * 4);
    std::memcpy(bytes.data(), &channels, 4);
    std::memcpy(bytes.data() + 4, &frames, 4);
    for (size_t i = 0; i < values; i++) {
      float value = static_cast<float>(i);
      std::memcpy(bytes.data() + 16 + i * 4, &value, 4);
    }
    return bytes;
  };
  auto good = live::decode_batch(batch(2, 3, 6));
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->channels, 2u);
  EXPECT_EQ(good->frames, 3u);
  EXPECT_EQ(good->interleaved, (std::vector<float>{0, 3, 1, 4, 2, 5}));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Case> refused = {
      {"15 bytes", std::vector<uint8_t>(15)},
      {"one value short", batch(2, 3, 5)},
      {"one value over", batch(2, 3, 7)},
      {"no channels", batch(0, 3, 0)},
      {"no frames", batch(2, 0, 0)},
      {"a count past 2^62 - 1", batch(0xFFFFFFFF, 0xFFFFFFFF, 0)},
  };
  for (const auto& c : refused) EXPECT_FALSE(live::decode_batch(c.bytes).has_value()) << c.name;
}

TEST(LiveBatch, ThePlayerRoutingArgument) {
  EXPECT_EQ(live::read_player_channels(webview::Json::parse(R"({"first":14,"other":true})")), 14u);
  EXPECT_EQ(live::read_player_channels(webview::Json::parse("[3]")), 3u);
  for (const char* text : {R"({})", "[]", "[1,2]", R"({"first":-1})", R"({"first":"1"})", "7"}) {
    EXPECT_THROW(live::read_player_channels(webview::Json::parse(text)), webview::ConversionError) << text;
  }
  EXPECT_THROW(live::read_player_channels(webview::Json::parse(R"({"first":1})"), "/player", {"/player/first"}),
               webview::ConversionError);
}

class LiveRoute : public testing::Test {
 protected:
  void SetUp() override {
    script().reset();
    script().recordStreaming = true;
    script().clock = 31'000;
    shell::player::compositor::record_context(shell::player::compositor::Caps{});
  }
  void TearDown() override { shell::player::compositor::record_context(std::nullopt); }
  void start() { ASSERT_EQ(player::start(nullptr, *state_, webview::Channel(link_, 1)), std::nullopt); }

  std::shared_ptr<player::PlayerState> state_ = scriptedState();
  std::shared_ptr<webview::WebviewLink> link_ = std::make_shared<webview::WebviewLink>();
};

TEST_F(LiveRoute, ABatchReachesTheRunningPlayerInterleavedAtItsClock) {
  std::vector<uint8_t> bytes(16 + 6 * 4);
  const uint32_t header[4] = {2, 3, 9, 9};
  std::memcpy(bytes.data(), header, 16);
  const float samples[6] = {0, 1, 2, 10, 11, 12};  // L0 L1 L2 R0 R1 R2
  std::memcpy(bytes.data() + 16, samples, sizeof samples);
  auto sink = live::route(state_, 14);
  // No player yet: dropped.
  (*sink)(bytes);
  start();
  testing::internal::CaptureStderr();
  (*sink)(bytes);
  (*sink)(std::vector<uint8_t>(15));
  (*sink)(std::vector<uint8_t>(bytes.begin(), bytes.end() - 4));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  script().statusesOf["audio_in"] = {1};
  testing::internal::CaptureStderr();
  (*sink)(bytes);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "the player refused a batch of live audio: an argument is null, empty or out of range\n");
  live::stop_running(*state_, 14, 2);

  std::lock_guard lock(script().mutex);
  ASSERT_EQ(script().audioIns.size(), 3u);
  const auto& in = script().audioIns[0];
  EXPECT_EQ(in.slot, 14u);
  EXPECT_EQ(in.channels, 2u);
  EXPECT_EQ(in.frames, 3u);
  EXPECT_EQ(in.samples, (std::vector<float>{0, 10, 1, 11, 2, 12}));
  EXPECT_EQ(in.timeNs, 31'000u);
  // The source's end clears its channels.
  EXPECT_EQ(script().audioIns[2].slot, 14u);
  EXPECT_EQ(script().audioIns[2].channels, 2u);
  EXPECT_FALSE(script().audioIns[2].hasSamples);
}

// The bridge with one stereo tap and a subscriber that counts each block's first sample.
struct CountingBridge {
  std::shared_ptr<bridge::AudioBridge> bridge = std::make_shared<bridge::AudioBridge>();
  std::mutex mutex;
  std::vector<float> firsts;
  CountingBridge() {
    bridge->open_tap(2);
    bridge->subscribe([this](const bridge::OutputBatch& batch) {
      std::lock_guard lock(mutex);
      firsts.push_back(batch.samples.front());
    });
  }
  std::vector<float> seen() {
    std::lock_guard lock(mutex);
    return firsts;
  }
};

void playChunk(const TavrinPlayerOutputTap& tap, float value) {
  std::vector<float> left(480, value);
  std::vector<float> right(480, value);
  const float* planes[] = {left.data(), right.data()};
  tap.callback(tap.user, planes, 2, 480, 1'000'000);
}

// Output nobody reads costs the audio thread nothing: no copy, no wake of the relay. With the ring's lock
// held, a block the tap tries to store counts a busy miss, so the misses count what the tap took.
TEST_F(LiveRoute, TheTapTakesBlocksOnlyWhileTheBridgeHasAnOpenTap) {
  auto bridge = std::make_shared<bridge::AudioBridge>();
  auto made = player::create_player(*state_, true, std::nullopt, 0);
  ASSERT_TRUE(made.ok());
  live::install(bridge, scriptedEntryPoints(), made->native);
  const TavrinPlayerOutputTap tap = *script().tap;
  const auto relay = live::current_relay();
  ASSERT_TRUE(relay);
  uint64_t tapId = 0;
  const struct {
    const char* step;
    std::function<void()> act;
    bool taken;
  } steps[] = {
      {"no tap yet", [] {}, false},
      {"a tap opened", [&] { tapId = *bridge->open_tap(2); }, true},
      {"the tap closed", [&] { bridge->close_tap(tapId); }, false},
      {"a tap opened again", [&] { tapId = *bridge->open_tap(1); }, true},
      {"the page loaded again", [&] { bridge->on_page_load(); }, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step);
    step.act();
    const uint64_t before = relay->ring()->busy_misses();
    {
      auto held = relay->ring()->hold();
      playChunk(tap, 1);
    }
    EXPECT_EQ(relay->ring()->busy_misses() > before, step.taken);
  }
}

TEST_F(LiveRoute, EachStartReplacesTheRelayAndNoBlockArrivesTwice) {
  CountingBridge counting;
  auto first = player::create_player(*state_, true, std::nullopt, 0);
  ASSERT_TRUE(first.ok());
  live::install(counting.bridge, scriptedEntryPoints(), first->native);
  const TavrinPlayerOutputTap firstTap = *script().tap;
  EXPECT_EQ(firstTap.size, 24u);
  EXPECT_EQ(firstTap.user, live::current_relay().get());
  playChunk(firstTap, 1);
  ASSERT_TRUE(waitFor([&] { return counting.seen().size() == 1; }));

  // The first player is still held elsewhere (a render in flight) when the next start replaces its relay.
  std::shared_ptr<player::Native> stillHeld = first->native;
  first = player::create_player(*state_, true, std::nullopt, 0);
  ASSERT_TRUE(first.ok());
  live::install(counting.bridge, scriptedEntryPoints(), first->native);
  const TavrinPlayerOutputTap secondTap = *script().tap;
  EXPECT_NE(secondTap.user, firstTap.user);
  // The old relay is stopped, yet its memory lives as long as its player: the late tap lands nowhere.
  playChunk(firstTap, 2);
  playChunk(secondTap, 3);
  ASSERT_TRUE(waitFor([&] { return counting.seen().size() == 2; }));
  stillHeld.reset();
  playChunk(secondTap, 4);
  ASSERT_TRUE(waitFor([&] { return counting.seen().size() == 3; }));
  EXPECT_EQ(counting.seen(), (std::vector<float>{1, 3, 4}));
}

// After Stop nothing of the player keeps a loop going: its relay, and the relay's thread, go with it.
// The threads of this process named `name`, by id, with how often each has been switched out so far.
std::map<std::string, long> threadSwitches(const std::string& name) {
  std::map<std::string, long> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string seen;
    std::getline(comm, seen);
    if (seen != name) continue;
    std::ifstream status(task.path() / "status");
    long total = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::stol(line.substr(line.find(':') + 1));
      }
    }
    out[task.path().filename().string()] = total;
  }
  return out;
}

// With no tap open the relay has nothing coming, and it sleeps rather than napping twenty times a second;
// a tap opened later still gets its blocks.
TEST_F(LiveRoute, WithNoTapOpenTheRelaySleepsAndATapsFirstBlockWakesIt) {
  CountingBridge counting;
  counting.bridge->on_page_load();  // closes its tap
  const auto before = threadSwitches("tavrin-tap");
  auto made = player::create_player(*state_, true, std::nullopt, 0);
  ASSERT_TRUE(made.ok());
  live::install(counting.bridge, scriptedEntryPoints(), made->native);
  std::string relayThread;
  ASSERT_TRUE(waitFor([&] {
    for (const auto& [id, switches] : threadSwitches("tavrin-tap")) {
      if (!before.contains(id)) relayThread = id;
    }
    return !relayThread.empty();
  }));
  const long start = threadSwitches("tavrin-tap")[relayThread];
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_LT(threadSwitches("tavrin-tap")[relayThread] - start, 5);

  ASSERT_TRUE(counting.bridge->open_tap(2).ok());
  playChunk(*script().tap, 7);
  ASSERT_TRUE(waitFor([&] { return counting.seen() == std::vector<float>{7}; }));
}

TEST_F(LiveRoute, TheRelayEndsWithItsPlayer) {
  auto made = player::create_player(*state_, true, std::nullopt, 0);
  ASSERT_TRUE(made.ok());
  std::shared_ptr<player::Native> native = std::move(made->native);
  live::install(std::weak_ptr<bridge::AudioBridge>(), scriptedEntryPoints(), native);
  std::weak_ptr<live::TapRelay> relay = live::current_relay();
  ASSERT_FALSE(relay.expired());
  native.reset();
  EXPECT_TRUE(relay.expired());
  EXPECT_EQ(live::current_relay(), nullptr);
}

TEST_F(LiveRoute, ATapThePlayerRefusesLeavesTheRelayInPlace) {
  auto first = player::create_player(*state_, true, std::nullopt, 0);
  ASSERT_TRUE(first.ok());
  live::install(std::weak_ptr<bridge::AudioBridge>(), scriptedEntryPoints(), first->native);
  auto kept = live::current_relay();
  script().statusesOf["set_output_tap"] = {5};
  testing::internal::CaptureStderr();
  live::install(std::weak_ptr<bridge::AudioBridge>(), scriptedEntryPoints(), first->native);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "the player's output tap was not placed: the runtime could not start\n");
  EXPECT_EQ(live::current_relay(), kept);
}

}  // namespace
}  // namespace tavrin::host_test
