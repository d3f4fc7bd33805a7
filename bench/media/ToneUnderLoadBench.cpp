// The tone through the player's playback device and through paplay at the player's own latency, taking
// turns in one process, on a private PipeWire with its PulseAudio server, while a busy loop runs on every
// core this process may use. The sink's monitor is recorded for each turn and the breaks in the tone are
// counted the same way for both (ToneBreaks.h). Each repetition is one run; "load1" is the machine's
// one-minute load average as the run ends. The argument says whether the player's device thread may take a
// real-time priority (where the machine grants one; without, the device asks for a larger buffer and paplay
// is given the same).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "PrivateSoundServer.h"
#include "ToneBreaks.h"
#include "WithoutRealtime.h"
#include "media/PlayerAudioDevice.h"

namespace {

using namespace tavrin::player;
using tavrin::player::testing::channelOf;
using tavrin::player::testing::PrivateSoundServer;
using tavrin::player::testing::recordMonitor;
using tavrin::player::testing::runWithoutRealtime;
using tavrin::player::testing::shell;

constexpr double kRate = 48000;
constexpr double kTone = 220;  // the sample project's quiet tone
constexpr double kAmplitude = 0.2;
// Each run plays 10 s of each, in five slices of 2 s that alternate.
constexpr int kSlices = 5;
constexpr double kSliceSeconds = 2;
constexpr const char* kSink = "tone";

class Sine {
 public:
  float next() {
    const auto sample = static_cast<float>(kAmplitude * std::sin(2 * std::numbers::pi * phase_));
    phase_ = std::fmod(phase_ + kTone / kRate, 1.0);
    return sample;
  }

 private:
  double phase_ = 0;
};

// One spinning thread pinned to each core of this process's affinity, until destroyed or the limit passes.
class BusyCores {
 public:
  explicit BusyCores(std::chrono::seconds limit) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    const auto until = std::chrono::steady_clock::now() + limit;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      threads_.emplace_back([this, cpu, until] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
        volatile uint64_t spins = 0;
        while (!stop_.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < until) {
          for (int i = 0; i < 10000; ++i) spins = spins + 1;
        }
      });
    }
  }
  ~BusyCores() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  size_t count() const { return threads_.size(); }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The monitor's first channel while `play` runs, from a moment before it to one after.
template <typename Play>
std::vector<float> heardWhile(Play play) {
  std::string bytes;
  std::thread recorder([&] { bytes = recordMonitor(kSink, kSliceSeconds + 1.2); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  play();
  recorder.join();
  return channelOf(bytes, 0);
}

// The player's device, opened on a thread of its own so that its back end's threads inherit that thread's
// capabilities.
std::unique_ptr<PlayerAudioDevice> openDevice(PlayerAudioDevice::Render render, PlayerAudioDevice::Underruns underruns,
                                              bool mayTakeRealtime, std::string& error) {
  std::unique_ptr<PlayerAudioDevice> device;
  const auto open = [&] {
    PlayerAudioDevice::Options options;
    options.id = std::string("PulseAudio:") + kSink;
    device = PlayerAudioDevice::open(std::move(render), std::move(underruns), kRate, options, error);
  };
  if (mayTakeRealtime) {
    std::thread(open).join();
  } else if (!runWithoutRealtime(open)) {
    error = "no thread without a real-time priority can be made here";
  }
  return device;
}

struct Heard {
  tavrin::bench::ToneBreaks breaks;
  uint64_t underruns = 0;  // the device's own late periods (player only)
  bool realtime = false;   // the device thread's priority (player only)

  void add(const Heard& slice) {
    breaks.gaps += slice.breaks.gaps;
    breaks.clicks += slice.breaks.clicks;
    breaks.seconds += slice.breaks.seconds;
    underruns += slice.underruns;
    realtime = slice.realtime;
  }
};

// The player's device playing the tone for one slice.
Heard playWithPlayer(bool mayTakeRealtime, std::string& error) {
  Heard heard;
  std::atomic<uint64_t> underruns{0};
  const auto samples = heardWhile([&] {
    auto sine = std::make_shared<Sine>();
    auto device = openDevice(
        [sine](float* out, uint32_t frames, int64_t) {
          for (uint32_t i = 0; i < frames; ++i) out[2 * i] = out[2 * i + 1] = sine->next();
        },
        [&underruns](uint64_t count) { underruns += count; }, mayTakeRealtime, error);
    if (!device) return;
    std::this_thread::sleep_for(std::chrono::duration<double>(kSliceSeconds));
    heard.realtime = device->realtime();
  });
  heard.breaks = tavrin::bench::countToneBreaks(samples, kAmplitude, kTone, kRate);
  heard.underruns = underruns;
  return heard;
}

Heard playWithPaplay(const std::string& file, double latencyMs) {
  Heard heard;
  const auto samples = heardWhile([&] {
    shell("paplay --raw --format=float32le --rate=48000 --channels=2 --device=" + std::string(kSink) +
          " --latency-msec=" + std::to_string(std::lround(latencyMs)) + " " + file);
  });
  heard.breaks = tavrin::bench::countToneBreaks(samples, kAmplitude, kTone, kRate);
  return heard;
}

// What the server keeps of the one stream playing on it beyond the stream's own buffer (the PipeWire node's
// latency): with it, the latency that paplay asks for has the same meaning as the player's.
double serverLatencyMs() {
  const std::string listing = shell("pactl list sink-inputs");
  const std::string key = "node.latency = \"";
  const auto at = listing.find(key);
  if (at == std::string::npos) return 0;
  unsigned frames = 0, rate = 0;
  if (std::sscanf(listing.c_str() + at + key.size(), "%u/%u", &frames, &rate) != 2 || rate == 0) return 0;
  return 1000.0 * frames / rate;
}

void BM_ToneUnderLoad(benchmark::State& state) {
  const bool mayTakeRealtime = state.range(0) != 0;
  static auto server = std::make_unique<PrivateSoundServer>();
  static const bool started = static_cast<bool>(server->start({kSink}));
  if (!started) {
    state.SkipWithError("the private sound server did not start");
    return;
  }
  const std::string file = (server->dir() / "tone.raw").string();
  if (!std::filesystem::exists(file)) {
    Sine sine;
    std::vector<float> samples(2 * static_cast<size_t>(kSliceSeconds * kRate));
    for (size_t i = 0; i < samples.size(); i += 2) samples[i] = samples[i + 1] = sine.next();
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
  }
  // paplay plays at the latency the player's device has: its whole buffer, as a silent device says.
  double latencyMs = 0;
  std::string error;
  if (auto device = openDevice(nullptr, nullptr, mayTakeRealtime, error)) {
    latencyMs = static_cast<double>(device->underrunThresholdNs()) / 1e6 + serverLatencyMs();
  } else {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    // Every slice and its recording fit well inside the limit.
    BusyCores busy(std::chrono::seconds(static_cast<int>(2 * kSlices * (kSliceSeconds + 3))));
    Heard player, paplay;
    for (int slice = 0; slice < kSlices; ++slice) {
      // Each goes first in every other slice, so that the machine's other work changing falls on both.
      for (int turn = 0; turn < 2; ++turn) {
        if ((turn == 0) == (slice % 2 == 0)) {
          player.add(playWithPlayer(mayTakeRealtime, error));
        } else {
          paplay.add(playWithPaplay(file, latencyMs));
        }
        if (!error.empty()) {
          state.SkipWithError(error.c_str());
          return;
        }
      }
    }
    double load[1] = {0};
    getloadavg(load, 1);
    state.counters["player_gaps"] = player.breaks.gaps;
    state.counters["player_clicks"] = player.breaks.clicks;
    state.counters["paplay_gaps"] = paplay.breaks.gaps;
    state.counters["paplay_clicks"] = paplay.breaks.clicks;
    state.counters["player_s"] = player.breaks.seconds;
    state.counters["paplay_s"] = paplay.breaks.seconds;
    state.counters["player_late_periods"] = static_cast<double>(player.underruns);
    state.counters["player_realtime"] = player.realtime;
    state.counters["latency_ms"] = latencyMs;
    state.counters["busy_cores"] = static_cast<double>(busy.count());
    state.counters["load1"] = load[0];
  }
}
BENCHMARK(BM_ToneUnderLoad)
    ->ArgName("realtime")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
