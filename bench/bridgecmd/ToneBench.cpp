// The self-test tone's pacing over 10 s: the interval between blocks as a consumer woken by each push sees
// them (mean and worst), and how late the worst block came against its place after the start instant.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "audio_bridge/bridge.h"
#include "audio_bridge/self_test_tone.h"

namespace {

namespace bridge = tavrin::shell::audio_bridge;
using Clock = std::chrono::steady_clock;

void toneBlockInterval(benchmark::State& state) {
  constexpr auto kRun = std::chrono::seconds(10);
  for (auto _ : state) {
    auto ring = std::make_shared<bridge::SharedRing>(bridge::kSourceSlots, bridge::kSourceSlotValues);
    auto parker = std::make_shared<bridge::Parker>();
    ring->wake(parker);
    std::vector<Clock::time_point> arrivals;
    // Room for 1,100 stamps up front, so that push_back does not reallocate between them and
    // distort the intervals.
    arrivals.reserve(1100);
    std::vector<float> buffer;
    // Taken before the producer exists, so its start-up counts as lateness.
    const auto started = Clock::now();
    {
      bridge::ToneProducer tone(bridge::Feed{ring, 2});
      // Parking only on an empty ring lets a backlog drain at once, and the 50 ms limit lets the
      // loop notice the end of the run even if no block comes.
      while (Clock::now() - started < kRun) {
        if (ring->pop_into(buffer)) {
          arrivals.push_back(Clock::now());
        } else {
          parker->park_for(std::chrono::milliseconds(50));
        }
      }
    }
    double worst = 0;
    double worstLate = 0;
    for (size_t k = 1; k < arrivals.size(); ++k) {
      worst = std::max(worst, std::chrono::duration<double, std::milli>(arrivals[k] - arrivals[k - 1]).count());
    }
    for (size_t k = 0; k < arrivals.size(); ++k) {
      // Block k is due k intervals after the start, not after its predecessor, so small delays
      // that add up show here; a lost block makes the later ones look an interval late. Early
      // blocks leave the worst at 0.
      const auto due = started + k * bridge::kToneBlockInterval;
      worstLate = std::max(worstLate, std::chrono::duration<double, std::milli>(arrivals[k] - due).count());
    }
    // The gaps number one less than the arrivals: 5 arrivals over 40 ms give 10 ms. Below two
    // there is no gap to divide by.
    const double mean = arrivals.size() < 2
                            ? 0
                            : std::chrono::duration<double, std::milli>(arrivals.back() - arrivals.front()).count() /
                                  static_cast<double>(arrivals.size() - 1);
    state.counters["blocks"] = static_cast<double>(arrivals.size());
    state.counters["mean_interval_ms"] = mean;
    state.counters["worst_interval_ms"] = worst;
    state.counters["worst_late_ms"] = worstLate;
    state.counters["lost"] = static_cast<double>(ring->busy_misses() + ring->overwritten_seen());
  }
}
BENCHMARK(toneBlockInterval)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
