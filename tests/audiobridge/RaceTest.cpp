// Producers, relays, opens, closes, uploads, player output and page loads at once (meant for ThreadSanitizer):
// every source whose kind opened is stopped exactly once, with its producer dropped, whatever raced it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "audio_bridge/bridge.h"
#include "support/BridgeFixtures.h"

namespace tavrin::shell::audio_bridge {
namespace {

using testing::bytesOf;
using testing::ScriptedKind;

TEST(BridgeRace, SourcesAndTapsSurviveEverythingAtOnce) {
  auto kind = std::make_shared<ScriptedKind>();
  kind->pushing = true;
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> closes{0};
  std::atomic<uint64_t> batches{0};
  std::atomic<uint64_t> opened{0};
  // One sink shared by all four openers, so it can be called from several relays at once; it
  // touches only an atomic.
  auto sink = std::make_shared<std::function<void(std::vector<uint8_t>)>>(
      [&](std::vector<uint8_t> frame) { frames.fetch_add(frame.empty() ? 0 : 1); });
  AudioBridge bridge;
  bridge.register_kind("race", kind);
  bridge.subscribe([&](const OutputBatch& batch) { batches.fetch_add(batch.frames == 0 ? 0 : 1); });

  std::vector<std::thread> threads;
  for (int opener = 0; opener < 4; opener++) {
    threads.emplace_back([&] {
      std::vector<uint64_t> mine;
      for (int round = 0; round < 25; round++) {
        // A page load that arrives midway makes the open fail even though the kind was opened, so
        // only successful opens leave an id to close.
        auto source = bridge.open_routed("race", "one", sink, [&](uint64_t) { closes.fetch_add(1); });
        if (source) {
          opened.fetch_add(1);
          mine.push_back(source->source);
        }
        // Keeps the newest source open into the next round and closes the older one, so page loads
        // find something to close. An id that a page load closed first is closed again here, which
        // does nothing.
        if (mine.size() > 1) {
          bridge.close(mine.front());
          mine.erase(mine.begin());
        }
        std::this_thread::yield();
      }
      for (uint64_t id : mine) bridge.close(id);
    });
  }
  threads.emplace_back([&] {
    for (int round = 0; round < 15; round++) {
      bridge.on_page_load();
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {
    const auto body = bytesOf({0.5f, -0.5f});
    for (int round = 0; round < 200; round++) {
      auto tap = bridge.open_tap(1 + round % 2);
      bridge.push_output(static_cast<uint64_t>(round), 2, std::vector<float>{1, 2});
      if (tap) {
        Headers headers{{"x-audio-bridge-tap", std::to_string(*tap)}, {"x-audio-bridge-heard-at", "1"}};
        (void)bridge.tap_push(std::span<const uint8_t>(body), headers);
        bridge.close_tap(*tap);
      }
    }
  });
  for (auto& thread : threads) thread.join();
  // With the threads joined, this closes whatever might still be open, so the counts below are
  // final.
  bridge.on_page_load();

  EXPECT_GT(opened.load(), 0u);
  // Compared with the kind's own log and not with `opened`: an open refused because of a page load
  // is missing from `opened`, yet its kind was opened and its on_close ran.
  EXPECT_EQ(closes.load(), kind->log->count("open"));
  EXPECT_EQ(kind->log->count("dropped"), kind->log->count("open"));
}

}  // namespace
}  // namespace tavrin::shell::audio_bridge
