// `push` of one 960-value block (a stereo block of 480 frames) into a ring of a source's size, uncontended,
// beside a plain copy of the same block into a buffer of the same size; and the CPU time an open source that
// receives nothing costs per second of wall time (its relay wakes every 50 ms).
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "audio_bridge/bridge.h"

namespace {

namespace bridge = tavrin::shell::audio_bridge;

void pushBlock(benchmark::State& state) {
  bridge::SharedRing ring(bridge::kSourceSlots, bridge::kSourceSlotValues);
  ring.wake(std::make_shared<bridge::Parker>());
  const std::vector<float> block(bridge::kSourceSlotValues, 0.25f);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ring.push(2, block));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size() * sizeof(float)));
}
BENCHMARK(pushBlock);

void copyBlock(benchmark::State& state) {
  std::vector<float> slots(bridge::kSourceSlots * bridge::kSourceSlotValues);
  const std::vector<float> block(bridge::kSourceSlotValues, 0.25f);
  size_t slot = 0;
  for (auto _ : state) {
    std::copy(block.begin(), block.end(), slots.begin() + static_cast<std::ptrdiff_t>(slot * block.size()));
    slot = (slot + 1) % bridge::kSourceSlots;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size() * sizeof(float)));
}
BENCHMARK(copyBlock);

class SilentKind : public bridge::SourceKind {
 public:
  std::vector<bridge::SourceInfo> sources() override { return {}; }
  bridge::Outcome<uint64_t> channels(const std::string&) override { return uint64_t{2}; }
  bridge::Outcome<bridge::ProducerHandle> open(const std::string&, bridge::Feed) override {
    return bridge::producer_stopped_by([] {});
  }
};

double cpuSeconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// CPU time of every thread but the sleeping main one, per wall second: with arg 1 one idle source is open.
double otherThreadsCpuSeconds() { return cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpuSeconds(CLOCK_THREAD_CPUTIME_ID); }

void idleSource(benchmark::State& state) {
  bridge::AudioBridge audio;
  audio.register_kind("silent", std::make_shared<SilentKind>());
  if (state.range(0) == 1) {
    auto sink = std::make_shared<std::function<void(std::vector<uint8_t>)>>([](std::vector<uint8_t>) {});
    if (!audio.open_routed("silent", "", sink, nullptr)) {
      state.SkipWithError("the source did not open");
      return;
    }
  }
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    const double cpuStart = otherThreadsCpuSeconds();
    const auto wallStart = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    cpu += otherThreadsCpuSeconds() - cpuStart;
  }
  state.counters["cpu_us_per_s"] = cpu / wall * 1e6;
}
BENCHMARK(idleSource)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor beneath an idle source on this machine: a bare thread that only parks for 50 ms at a time.
void bareParkingThread(benchmark::State& state) {
  std::atomic<bool> stop{false};
  bridge::Parker parker;
  std::thread parking([&] {
    while (!stop.load()) parker.park_for(std::chrono::milliseconds(50));
  });
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    const double cpuStart = otherThreadsCpuSeconds();
    const auto wallStart = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    cpu += otherThreadsCpuSeconds() - cpuStart;
  }
  stop.store(true);
  parker.unpark();
  parking.join();
  state.counters["cpu_us_per_s"] = cpu / wall * 1e6;
}
BENCHMARK(bareParkingThread)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
