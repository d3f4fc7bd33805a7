// Races on the virtual ports: deliveries against subscriptions and closes, and overlapping switch-ons.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "VirtualWorld.h"

namespace tavrin::test::midivirtual {
namespace {

// Four threads switch the same ports on together, and five fresh worlds repeat it because one
// round may not produce an overlap. Each caller must be told that both pairs are on, even when
// another caller's switch-on made them.
TEST(VirtualPortsRace, TwoSetOnsMakeOnePairOfEach) {
  for (int round = 0; round < 5; ++round) {
    VirtualWorld world;
    // Start barrier: each thread counts it down and spins until it reads zero, so the four calls
    // to set begin as close together as possible.
    std::atomic<int> waiting{4};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
        auto status = world.ports->set(true);
        // The result is tested before it is dereferenced, so a failed switch-on is reported as a
        // failure instead of reading a missing status.
        EXPECT_TRUE(status.ok() && status->on && status->midi2);
      });
    }
    for (auto& thread : threads) thread.join();
    // One pair is two clients, so a duplicate made by a second thread would show here as four.
    EXPECT_EQ(world.sequencer->clients_named("Tavrin"), 2u);
    EXPECT_EQ(world.sequencer->clients_named("Tavrin MIDI 2.0"), 2u);
    EXPECT_EQ(world.ports->list()->inputs.size(), 2u);
  }
}

TEST(VirtualPortsRace, DeliveriesMeetSubscriptionsAndCloses) {
  VirtualWorld world;
  ASSERT_TRUE(world.ports->set(true).ok());
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  // Each subscription gets its own sink from this factory, while all of them add to the same
  // counter.
  auto counting = [&received] {
    return [&received](std::span<const uint32_t>, std::optional<uint64_t>) { received.fetch_add(1); };
  };
  std::thread player([&] {
    while (!stop.load()) {
      // The port is looked up again on each turn because the main loop keeps closing and remaking
      // it; while the ports are off there is nothing to play into.
      if (auto input = port_of(*world.sequencer, "Tavrin", kInCaps)) {
        world.sequencer->subscribe(world.out, *input);
        world.sequencer->emit(world.out, {0x90, 0x3C, 0x64}, 1);
      }
      std::this_thread::yield();
    }
  });
  std::thread subscriber([&] {
    while (!stop.load()) {
      // The second open replaces the first on the same pair. Neither result is checked, because
      // the ports may be closed at that moment.
      auto keep = world.ports->open_input("midi1", counting());
      auto other = world.ports->open_input("midi1", counting());
      std::this_thread::yield();
    }
  });
  // Each turn's subscription outlives the close and is released only at the end of the turn, so
  // releases after a close are raced as well.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(world.ports->set(true).ok());
    auto keep = world.ports->open_input("midi1", counting());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    world.ports->close();
  }
  // Both loops end only on this flag, so it has to be set before the joins.
  stop.store(true);
  player.join();
  subscriber.join();
  // A last round proves the ports still work after the storm.
  ASSERT_TRUE(world.ports->set(true).ok());
  ump::Packets got;
  auto keep = world.ports->open_input("midi1", got.sink());
  ASSERT_TRUE(keep.ok());
  world.play({0x90, 0x3C, 0x64});
  EXPECT_TRUE(got.wait_for(1));
}

}  // namespace
}  // namespace tavrin::test::midivirtual
