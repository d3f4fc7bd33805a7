// The device thread's live render and the external host's block, each beside the same call with nothing
// to carry, over the runtime's real mixer (no engine plays). "rt_fraction" is the share of the period's
// real time at 48 kHz that one call takes.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "FakeRuntime.h"
#include "ThreadTestSupport.h"
#include "audiohost/HostMixer.h"
#include "media/MixerPlayerAudio.h"
#include "media/PlayerLiveAudio.h"
#include "media/PlayerMedia.h"
#include "runtime/JsThread.h"
#include "runtime/PlayerConfig.h"

namespace {

using namespace tavrin::player;
using tavrin::player::testing::FakeRuntime;
using tavrin::player::testing::runOn;

constexpr double kRate = 48000;

void realTimeShare(benchmark::State& state, uint32_t frames) {
  state.counters["rt_fraction"] = benchmark::Counter(static_cast<double>(state.iterations()) * frames / kRate,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One 1,024-frame device period through the live rings: all 16 fed by the shell, or none active.
void BM_LiveRender(benchmark::State& state) {
  const bool rings = state.range(0) != 0;
  constexpr uint32_t kFrames = 1024;
  MixerPlayerAudio audio(std::make_shared<tavrin::host::HostMixer>());
  PlayerLiveAudio live;
  std::vector<float> shell(PlayerLiveAudio::kChannels * kFrames, 0.25f);
  std::vector<float> device(2 * kFrames);
  uint64_t time = 1;
  for (auto _ : state) {
    if (rings) {
      state.PauseTiming();
      live.write(0, PlayerLiveAudio::kChannels, shell.data(), kFrames, time);
      state.ResumeTiming();
    }
    live.renderInterleaved(audio, device.data(), kFrames, static_cast<int64_t>(time), kRate);
    benchmark::DoNotOptimize(device.data());
    time += 21'333'333;
  }
  realTimeShare(state, kFrames);
}
BENCHMARK(BM_LiveRender)->ArgName("rings16")->Arg(0)->Arg(1);

// One 128-frame block of an external host, with 64 MIDI events or none. The queue is drained, as the JS
// thread would, every eight blocks outside the timing.
void BM_ProcessBlock(benchmark::State& state) {
  const uint32_t eventCount = static_cast<uint32_t>(state.range(0));
  constexpr uint32_t kFrames = 128;
  PlayerConfig config;
  config.nullAudio = true;
  JsThread thread{JsThread::Options{}};
  FakeRuntime runtime;
  thread.setRunner([&runtime](const RuntimeTask& task) { task(runtime); });
  auto media = std::make_unique<PlayerMedia>(
      MediaHost{thread, config, [](const std::string&) {}, [](const std::string&) {}, nullptr,
                [](const char*, const std::string&) {}});
  auto audio = std::make_shared<MixerPlayerAudio>(std::make_shared<tavrin::host::HostMixer>());
  runOn(thread, [&] { media->setAudio(audio); });
  if (media->prepareAudio(kRate, kFrames, 2, 2) != TAVRIN_PLAYER_OK) state.SkipWithError("prepareAudio");
  std::vector<float> in(kFrames, 0.1f), left(kFrames), right(kFrames);
  const float* inputs[2] = {in.data(), in.data()};
  float* outputs[2] = {left.data(), right.data()};
  std::vector<TavrinPlayerMidiEvent> events(64);
  for (uint32_t i = 0; i < events.size(); ++i) events[i] = {i * 2, 3, {0x90, static_cast<uint8_t>(i), 100, 0}};
  const TavrinPlayerTransport transport{0, 1, 120, 0};
  int block = 0;
  for (auto _ : state) {
    media->process(inputs, outputs, kFrames, &transport, events.data(), eventCount);
    benchmark::DoNotOptimize(left.data());
    if (++block % 8 == 0) {
      state.PauseTiming();
      media->drainMidi();
      state.ResumeTiming();
    }
  }
  realTimeShare(state, kFrames);
  runOn(thread, [&] { media->setAudio({}); });
  thread.stop();
}
BENCHMARK(BM_ProcessBlock)->ArgName("events")->Arg(0)->Arg(64);

}  // namespace
