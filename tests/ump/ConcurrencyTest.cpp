/*
 * Checks one AlsaUmpSource under threads: first calls made at the same moment must share one probe
 * and one listing client, and an input must be destroyable while packets still arrive. Results
 * cross threads through atomics or a Packets object.
 */
#include <gtest/gtest.h>

#include "UmpWorld.h"

namespace tavrin::test::ump {
namespace {

using midiseq::Address;
using shell::midi::AlsaUmpSource;
using shell::midi::Midi2Status;

TEST(UmpRaces, FirstCallsLoadAndProbeOnce) {
  UmpWorld world;
  world.sequencer->add_client("Synth", 2, 24);
  world.sequencer->add_port(24, 0, "Synth", 0, 0x63);
  AlsaUmpSource source;
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  std::atomic<int> listed{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      if (i % 2 == 0) {
        // Threads 0, 2 and 4 come here and 1, 3 and 5 list, hence the two counts of 3 below.
        ready += source.midi2() == Midi2Status::Ready ? 1 : 0;
      } else {
        auto ports = source.list();
        listed += ports && ports->inputs.size() == 1 ? 1 : 0;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ready.load(), 3);
  EXPECT_EQ(listed.load(), 3);
  EXPECT_EQ(world.control.called("snd_seq_set_client_midi_version"), 1) << "one probe";
  EXPECT_EQ(world.control.called("snd_seq_open"), 2) << "one probe and one listing client";
}

TEST(UmpRaces, InputDestroyedWhilePacketsArrive) {
  UmpWorld world;
  world.sequencer->add_client("Synth", 2, 24);
  const Address device = world.sequencer->add_port(24, 0, "Synth", 0, 0x63);
  AlsaUmpSource source;
  for (int round = 0; round < 5; ++round) {
    // Declared before the input whose sink it supplies, so it is destroyed after it.
    Packets got;
    auto input = source.open_input("24:0", got.sink());
    ASSERT_TRUE(input) << input.error();
    std::atomic<bool> done{false};
    std::thread device_thread([&] {
      // A bounded burst: a sender that never pauses would keep the listener draining (and its Input waiting).
      for (int sent = 0; sent < 400 && !done.load(); ++sent) {
        world.control.deliver(device, ump_event({0x20903C40}));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    got.wait_for(1);
    input->reset();
    EXPECT_TRUE(got.destroyed());
    // Cuts the burst short; the join must come before `done` leaves scope, since the thread holds
    // it by reference.
    done = true;
    device_thread.join();
  }
  EXPECT_EQ(world.sequencer->clients_named("Tavrin"), 0u);
}

}  // namespace
}  // namespace tavrin::test::ump
