// Costs of reaching the JS thread: a post from another thread until it runs, and a release hand-over.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "runtime/JsReleaseQueue.h"
#include "runtime/JsThread.h"

namespace tavrin::player {
namespace {

// One post from the benchmark thread, timed until the task has run on the JS thread (the wake-up included).
void BM_PostUntilRun(benchmark::State& state) {
  JsThread thread({});
  std::atomic<uint64_t> ran{0};
  uint64_t expected = 0;
  for (auto _ : state) {
    ++expected;
    thread.post([&ran] { ran.fetch_add(1, std::memory_order_release); });
    while (ran.load(std::memory_order_acquire) != expected) {
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_PostUntilRun)->Unit(benchmark::kNanosecond)->UseRealTime();

// Posts only, drained in bulk: the caller's side of a post (lock, queue, wake).
void BM_PostFromOtherThread(benchmark::State& state) {
  JsThread thread({});
  std::atomic<uint64_t> ran{0};
  uint64_t posted = 0;
  for (auto _ : state) {
    while (!thread.post([&ran] { ran.fetch_add(1, std::memory_order_relaxed); })) {
    }
    ++posted;
  }
  while (ran.load() != posted) {
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_PostFromOtherThread)->Unit(benchmark::kNanosecond)->UseRealTime();

// One release handed over (one allocation and one compare-and-swap), drained every 4096 hand-overs.
void BM_ReleaseHandOver(benchmark::State& state) {
  JsReleaseQueue queue;
  uint64_t handed = 0;
  for (auto _ : state) {
    queue.handOver([] {});
    if (++handed % 4096 == 0) queue.drain();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ReleaseHandOver)->Unit(benchmark::kNanosecond);

// A queueRelease pointer made and dropped: the token's control block plus the hand-over of its reference.
void BM_ReleaseTokenDrop(benchmark::State& state) {
  auto queue = std::make_shared<JsReleaseQueue>();
  auto object = std::make_shared<int>(7);
  uint64_t dropped = 0;
  for (auto _ : state) {
    auto token = queueRelease(object, queue);
    token.reset();
    if (++dropped % 4096 == 0) queue->drain();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ReleaseTokenDrop)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace tavrin::player
