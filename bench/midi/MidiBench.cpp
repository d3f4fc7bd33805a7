// The timed-send scheduler: queue-and-deliver cost per item with few or many items waiting, the lateness of
// due items on the real clock, and the cost per byte of cutting MIDI 1.0 sends into messages.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "midi/clock.h"
#include "midi/output.h"
#include "midi/schedule.h"

namespace {

namespace midi = tavrin::shell::midi;
using Item = midi::Timed<int>;

// A running scheduler whose clock stands at 0: items due at 0 go at once, the others wait for ever.
struct StillScheduler {
  std::mutex mutex;
  std::condition_variable done;
  uint64_t delivered = 0;
  std::optional<midi::TimedChannel<Item>::Sender> sender;
  std::thread thread;

  StillScheduler() {
    auto [tx, rx] = midi::TimedChannel<Item>::make();
    sender.emplace(std::move(tx));
    thread = std::thread([this, rx = std::move(rx)]() mutable {
      midi::run_schedule<int>(std::move(rx), [] { return uint64_t{0}; }, [this](int) {
        std::lock_guard guard(mutex);
        // Woken once per batch, so that the waiter's wake-ups do not dominate the cost per item.
        if (++delivered % 1000 == 0) done.notify_all();
      });
    });
  }
  ~StillScheduler() {
    sender.reset();
    thread.join();
  }
  void wait_delivered(uint64_t count) {
    std::unique_lock guard(mutex);
    done.wait(guard, [&] { return delivered >= count; });
  }
};

// Items queued in batches of 1,000 due now, with state.range(0) items waiting far ahead on the heap.
void BM_QueueAndDeliver(benchmark::State& state) {
  StillScheduler scheduler;
  const auto waiting = static_cast<uint64_t>(state.range(0));
  std::mt19937_64 random(1);
  for (uint64_t i = 0; i < waiting; ++i) (void)scheduler.sender->send({0, 1'000'000'000 + random() % 1'000'000, i});
  constexpr uint64_t kBatch = 1000;
  uint64_t seq = waiting, expected = 0;
  for (auto _ : state) {
    for (uint64_t i = 0; i < kBatch; ++i) (void)scheduler.sender->send({0, 0, seq++});
    expected += kBatch;
    scheduler.wait_delivered(expected);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_QueueAndDeliver)->Arg(10)->Arg(100'000)->UseRealTime();

// 2,000 items due at random times over 400 ms on the real clock: how late each goes out (µs).
void BM_Lateness(benchmark::State& state) {
  for (auto _ : state) {
    std::mutex mutex;
    std::vector<uint64_t> late;
    auto [tx, rx] = midi::TimedChannel<midi::Timed<uint64_t>>::make();
    std::thread thread([&, rx = std::move(rx)]() mutable {
      midi::run_schedule<uint64_t>(std::move(rx), midi::clock_micros, [&](uint64_t at) {
        const uint64_t now = midi::clock_micros();
        std::lock_guard guard(mutex);
        late.push_back(now - at);
      });
    });
    std::mt19937_64 random(2);
    const uint64_t start = midi::clock_micros() + 20'000;
    for (uint64_t seq = 0; seq < 2000; ++seq) {
      const uint64_t at = start + random() % 400'000;
      (void)tx.send({at, at, seq});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    { auto gone = std::move(tx); }
    thread.join();
    std::sort(late.begin(), late.end());
    state.counters["p50_us"] = static_cast<double>(late[late.size() / 2]);
    state.counters["p99_us"] = static_cast<double>(late[late.size() * 99 / 100]);
    state.counters["max_us"] = static_cast<double>(late.back());
  }
}
BENCHMARK(BM_Lateness)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Notes, controllers, clock bytes and a sysex, 64 KiB in all.
void BM_CutMessages(benchmark::State& state) {
  std::vector<uint8_t> bytes;
  while (bytes.size() < 65536) {
    const uint8_t k = static_cast<uint8_t>(bytes.size() % 128);
    for (uint8_t b : {uint8_t{0x90}, k, uint8_t{100}, uint8_t{0xF8}, uint8_t{0xB0}, uint8_t{7}, k, uint8_t{0xC0}, k}) {
      bytes.push_back(b);
    }
    if (bytes.size() % 1024 < 9) {
      bytes.push_back(0xF0);
      for (int i = 0; i < 32; ++i) bytes.push_back(static_cast<uint8_t>(i));
      bytes.push_back(0xF7);
    }
  }
  for (auto _ : state) {
    auto cut = midi::cut_messages(bytes);
    benchmark::DoNotOptimize(cut);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_CutMessages);

}  // namespace
