#include "player/compositor/sink/Queue.h"

#include <glib.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

namespace tavrin::shell::player::compositor::sink {

namespace {

std::atomic<uint64_t> currentGeneration{1};

std::mutex queueMutex;
std::deque<std::pair<uint64_t, SinkEvent>> queued;  // guarded by queueMutex

std::mutex wakeMutex;
std::function<void()> wakeFunction;  // guarded by wakeMutex
std::thread::id wakeThread;          // guarded by wakeMutex: the thread the compositor lives on

constexpr int kIdlePriority = 200;

// What a push hands the main loop. glib's locks are invisible to the thread sanitizer, so the hand-over is
// also published through an atomic it sees; otherwise every wake from another thread reads as a race.
struct Wake {
  std::function<void()> run;
  std::atomic<bool> published{false};
};

Wake* received(gpointer data) {
  auto* wake = static_cast<Wake*>(data);
  wake->published.load(std::memory_order_acquire);
  return wake;
}

gboolean runWake(gpointer data) {
  received(data)->run();
  return G_SOURCE_REMOVE;
}

void freeWake(gpointer data) { delete received(data); }

}  // namespace

uint64_t generation() { return currentGeneration.load(); }

uint64_t advance_generation() { return currentGeneration.fetch_add(1) + 1; }

void push(uint64_t generation, SinkEvent event) {
  {
    std::lock_guard lock(queueMutex);
    queued.emplace_back(generation, std::move(event));
  }
  // The two locks are never held together: the wake may run at once, on this thread, and take the queue.
  std::function<void()> wake;
  bool here = false;
  {
    std::lock_guard lock(wakeMutex);
    wake = wakeFunction;
    here = wakeThread == std::this_thread::get_id();
  }
  if (!wake) return;
  if (here) {
    wake();
    return;
  }
  // Always through the main loop: a wake run on the pushing thread (as g_main_context_invoke does whenever
  // the loop is between iterations) finds no compositor there and leaves the events queued for good.
  auto* handed = new Wake{std::move(wake)};
  handed->published.store(true, std::memory_order_release);
  g_idle_add_full(kIdlePriority, runWake, handed, freeWake);
}

std::vector<std::pair<uint64_t, SinkEvent>> take() {
  std::deque<std::pair<uint64_t, SinkEvent>> all;
  {
    std::lock_guard lock(queueMutex);
    all.swap(queued);
  }
  std::vector<std::pair<uint64_t, SinkEvent>> out;
  out.reserve(all.size());
  for (auto& pair : all) out.push_back(std::move(pair));
  return out;
}

void set_wake(std::function<void()> wake) {
  std::lock_guard lock(wakeMutex);
  wakeFunction = std::move(wake);
  wakeThread = std::this_thread::get_id();
}

}  // namespace tavrin::shell::player::compositor::sink
