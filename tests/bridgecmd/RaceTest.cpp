// What the audio bridge's commands do, from several threads at once, in a self-test bridge: tones open and
// close with their relays running, the page and the player feed taps into the sink, the report is read, and
// page loads close everything in between.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <thread>
#include <vector>

#include "audio_bridge/bridge.h"
#include "audio_bridge/self_test_tone.h"

namespace tavrin::bridgecmd_test {
namespace {

namespace ab = shell::audio_bridge;
using namespace std::chrono_literals;

TEST(BridgeCommandRace, TonesTapsReportsAndPageLoadsAtOnceEndCleanly) {
  ab::AudioBridge bridge(true);
  bridge.register_kind("selfTest", std::make_shared<ab::SelfTestTone>());
  bridge.subscribe(ab::self_test_sink(bridge.sink_report()));
  std::atomic<uint64_t> framesSeen{0};
  std::atomic<int> closes{0};
  std::atomic<bool> done{false};
  auto countingSink = std::make_shared<std::function<void(std::vector<uint8_t>)>>(
      [&](std::vector<uint8_t> frame) { framesSeen += frame.size() > ab::kFrameHeaderBytes; });

  std::vector<std::thread> threads;
  std::atomic<int> opens{0};
  std::atomic<int> lateFailures{0};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!done) {
        auto opened = bridge.open_routed("selfTest", "tone", countingSink, [&](uint64_t) { closes++; });
        if (!opened.ok()) {
          // Full, or a page load met the open.
          EXPECT_TRUE(opened.error().code == ab::ErrorCode::Limit || opened.error().code == ab::ErrorCode::Closed)
              << opened.error().message;
          // A source that met a page load was stopped and told so, like a closed one.
          if (opened.error().code == ab::ErrorCode::Closed) lateFailures++;
          continue;
        }
        opens++;
        std::this_thread::sleep_for(15ms);
        bridge.close(opened->source);
      }
    });
  }
  threads.emplace_back([&] {
    std::vector<uint8_t> body(480 * 4 * 2, 0);
    while (!done) {
      auto tap = bridge.open_tap(2);
      if (!tap.ok()) continue;
      ab::Headers headers{{"x-audio-bridge-tap", std::to_string(*tap)}, {"x-audio-bridge-heard-at", "5"}};
      auto pushed = bridge.tap_push(std::span<const uint8_t>(body), headers);
      // A page load may have closed the tap in between.
      if (!pushed.ok()) {
        EXPECT_EQ(pushed.error().code, ab::ErrorCode::Closed);
      }
      bridge.close_tap(*tap);
    }
  });
  threads.emplace_back([&] {
    std::vector<float> output(960, 0.5f);
    while (!done) {
      bridge.push_output(1, 2, output);
      std::this_thread::sleep_for(1ms);
    }
  });
  threads.emplace_back([&] {
    while (!done) {
      std::lock_guard guard(bridge.sink_report()->mutex);
      const float peak = bridge.sink_report()->report.peak;
      EXPECT_TRUE(peak == 0.0f || peak == 0.5f) << peak;
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(40ms);
    bridge.on_page_load();
  }
  done = true;
  for (auto& thread : threads) thread.join();
  bridge.on_page_load();

  EXPECT_GT(opens.load(), 0);
  EXPECT_EQ(closes.load(), opens.load() + lateFailures.load()) << "every tone that started closes once";
}

}  // namespace
}  // namespace tavrin::bridgecmd_test
