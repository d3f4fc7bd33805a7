// The ALSA UMP source on the fake libasound: how long dropping an idle input takes, and one send.
#include <benchmark/benchmark.h>

#include "UmpWorld.h"

namespace {

using tavrin::shell::midi::AlsaUmpSource;
using tavrin::test::ump::UmpWorld;

// Dropping an input that receives nothing: the listener sees `stop` after its current poll (at most 100 ms).
void BM_InputDropIdle(benchmark::State& state) {
  UmpWorld world;
  world.sequencer->add_client("Synth", 2, 24);
  world.sequencer->add_port(24, 0, "Synth", 0, 0x63);
  AlsaUmpSource source;
  for (auto _ : state) {
    auto input = source.open_input("24:0", [](std::span<const uint32_t>, std::optional<uint64_t>) {});
    if (!input) {
      state.SkipWithError(input.error().c_str());
      return;
    }
    // Let the listener settle into its poll, so the drop is measured from the middle of a wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto start = std::chrono::steady_clock::now();
    input->reset();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_InputDropIdle)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// One two-word packet through a virtual source nobody subscribes to (the fake checks every event's bytes).
void BM_Send(benchmark::State& state) {
  UmpWorld world;
  AlsaUmpSource source;
  auto sender = source.create_virtual_source("Tavrin UMP");
  if (!sender) {
    state.SkipWithError(sender.error().c_str());
    return;
  }
  const uint32_t packet[] = {0x40903C00, 0xFFFF0000};
  for (auto _ : state) benchmark::DoNotOptimize((*sender)->send(packet));
}
BENCHMARK(BM_Send);

}  // namespace
