#include "webview/Runtime.h"

#include <glib.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>

#include "webview/Panic.h"

namespace tavrin::webview {

namespace {

constexpr std::string_view kAsyncThreadName = "tavrin-async";
constexpr std::string_view kBlockingThreadName = "tavrin-blocking";

void runGuarded(const Task& task) {
  try {
    task();
  } catch (const Panicked&) {
    // The hooks reported it; the task's reply, dropped unanswered, answers with an error.
  } catch (const std::exception& e) {
    std::fprintf(stderr, "a background task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "a background task failed\n");
  }
}

// The pools make their threads themselves; each names itself at its first task.
void runInPool(std::string_view poolName, const Task& task) {
  thread_local bool named = false;
  if (!named) {
    nameThisThread(poolName);
    named = true;
  }
  runGuarded(task);
}

// Tasks for the main thread wait in one queue of ours, so that their order and their hand-over do not
// depend on how GLib orders or locks its sources.
struct MainQueue {
  std::mutex mutex;
  std::deque<Task> tasks;  // guarded by mutex
  bool scheduled = false;  // guarded by mutex: a drain is attached to the main context
};

MainQueue& mainQueue() {
  static MainQueue* queue = new MainQueue;  // never destroyed: sources may fire during exit
  return *queue;
}

gboolean drainMainQueue(gpointer) {
  std::deque<Task> batch;
  {
    std::lock_guard lock(mainQueue().mutex);
    batch.swap(mainQueue().tasks);
    mainQueue().scheduled = false;
  }
  for (const auto& task : batch) runGuarded(task);
  return G_SOURCE_REMOVE;
}

}  // namespace

void runOnMainThread(Task task) {
  bool schedule = false;
  {
    std::lock_guard lock(mainQueue().mutex);
    mainQueue().tasks.push_back(std::move(task));
    schedule = !mainQueue().scheduled;
    mainQueue().scheduled = true;
  }
  if (!schedule) return;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, drainMainQueue, nullptr, nullptr);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

// Tasks wait in a queue of ours rather than in asio's: asio keeps a stopped pool's unrun handlers until the
// pool is destroyed, after its join, and a running task that waits for one of them (a reply that a dropped
// task would answer with an error) would then never end.
struct Runtime::Pool {
  Pool(unsigned threads, std::string_view name) : threads(threads), name(name) {}

  void spawn(Task task) {
    {
      std::lock_guard lock(mutex);
      if (!open) return;  // `task` goes here, outside the lock
      tasks.push_back(std::move(task));
    }
    asio::post(threads, [this] {
      Task next;
      {
        std::lock_guard lock(mutex);
        if (tasks.empty()) return;
        next = std::move(tasks.front());
        tasks.pop_front();
      }
      runInPool(name, next);
    });
  }

  // Destroys the tasks that have not started, and refuses later ones.
  void close() {
    std::deque<Task> dropped;
    std::lock_guard lock(mutex);
    open = false;
    dropped.swap(tasks);
    // `dropped` goes after the lock: what a task holds may spawn again and must find the pool closed.
  }

  asio::thread_pool threads;
  const std::string_view name;
  std::mutex mutex;
  std::deque<Task> tasks;  // guarded by mutex
  bool open = true;        // guarded by mutex
};

Runtime::Runtime(unsigned asyncThreads, unsigned blockingThreads)
    : async_(std::make_unique<Pool>(asyncThreads, kAsyncThreadName)),
      blocking_(std::make_unique<Pool>(blockingThreads, kBlockingThreadName)) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(Task task) { async_->spawn(std::move(task)); }

void Runtime::spawnBlocking(Task task) { blocking_->spawn(std::move(task)); }

void Runtime::shutdown() {
  async_->close();
  blocking_->close();
  async_->threads.join();
  blocking_->threads.join();
}

}  // namespace tavrin::webview
