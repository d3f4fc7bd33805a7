#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "FakeLibrary.h"
#include "ScriptedSource.h"
#include "midi/classic_source.h"

namespace tavrin::test::midiports {
namespace {

// Holds threads at a gate so that they start their work together.
class StartGate {
 public:
  void wait() {
    std::unique_lock guard(mutex_);
    opened_.wait(guard, [&] { return open_; });
  }
  void open() {
    std::lock_guard guard(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

TEST(MidiPortsConcurrency, TwoThreadsListingAtOnceMakeOneListing) {
  for (int round = 0; round < 20; ++round) {
    auto sequencer = std::make_shared<midiseq::FakeSequencer>();
    int synth = sequencer->add_client("Synth", 1, 24);
    sequencer->add_port(synth, 0, "Port 1", midiseq::kTypeMidiGeneric, midiseq::kCapRead | midiseq::kCapSubsRead);
    shell::midi::ClassicSource source(midiseq::fake_library(sequencer));
    StartGate gate;
    std::vector<Result<MidiPorts>> results(2, shell::midi::Error{"not run"});
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        gate.wait();
        results[i] = source.list();
      });
    }
    gate.open();
    for (auto& thread : threads) thread.join();
    for (auto& result : results) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->inputs.size(), 1u);
    }
    EXPECT_EQ(sequencer->clients_named("Tavrin"), 2u) << "round " << round;
  }
}

TEST(MidiPortsConcurrency, RacingOpensAndClosesKeepIdsUnique) {
  auto alsa = std::make_shared<ScriptedSource>("alsa");
  shell::midi::Registry registry({std::make_shared<ScriptedSource>("classic"), alsa});
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  StartGate gate;
  std::vector<std::vector<uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      gate.wait();
      for (int i = 0; i < kRounds; ++i) {
        auto input = registry.open_input("alsa:24:0", [](auto, auto) {});
        auto output = registry.open_output("alsa:24:0");
        if (input) seen[t].push_back(*input);
        if (output) seen[t].push_back(*output);
        if (output) (void)registry.has_output(*output);
        if (i % 3 == 0) registry.retain(MidiPorts{});
        if (input) registry.close_input(*input);
        if (output) registry.close_output(*output);
      }
    });
  }
  gate.open();
  for (auto& thread : threads) thread.join();
  std::set<uint64_t> unique;
  size_t total = 0;
  for (const auto& ids : seen) {
    total += ids.size();
    unique.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(total, size_t{kThreads} * kRounds * 2);
  EXPECT_EQ(unique.size(), total);
  EXPECT_EQ(*alsa->live_inputs, 0);
  EXPECT_EQ(*alsa->live_outputs, 0);
}

TEST(MidiPortsConcurrency, RacingOpensNeverPassTheLimit) {
  constexpr int kOpeners = 72;
  for (const bool input : {true, false}) {
    SCOPED_TRACE(input ? "inputs" : "outputs");
    auto alsa = std::make_shared<ScriptedSource>("alsa");
    // Slow opens: every opener is past its check before the first connection is in the map.
    alsa->while_opening = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
    shell::midi::Registry registry({std::make_shared<ScriptedSource>("classic"), alsa});
    StartGate gate;
    std::atomic<int> opened{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kOpeners; ++t) {
      threads.emplace_back([&] {
        gate.wait();
        auto result = input ? registry.open_input("alsa:24:0", [](auto, auto) {}) : registry.open_output("alsa:24:0");
        if (result) {
          opened++;
        } else if (result.error() == shell::midi::kTooManyConnections) {
          refused++;
        }
      });
    }
    gate.open();
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(opened.load(), 64);
    EXPECT_EQ(refused.load(), kOpeners - 64);
    EXPECT_EQ(input ? alsa->live_inputs->load() : alsa->live_outputs->load(), 64);
    // A failed open gives its place back.
    registry.close_all();
    alsa->while_opening = nullptr;
    alsa->refusal = "busy";
    for (int i = 0; i < 70; ++i) {
      auto failed = input ? registry.open_input("alsa:24:0", [](auto, auto) {}) : registry.open_output("alsa:24:0");
      EXPECT_FALSE(failed);
    }
    alsa->refusal.reset();
    auto again = input ? registry.open_input("alsa:24:0", [](auto, auto) {}) : registry.open_output("alsa:24:0");
    EXPECT_TRUE(again);
  }
}

}  // namespace
}  // namespace tavrin::test::midiports
