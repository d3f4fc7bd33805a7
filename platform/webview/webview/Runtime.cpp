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

Runtime::Runtime(unsigned asyncThreads, unsigned blockingThreads)
    : async_(std::make_unique<asio::thread_pool>(asyncThreads)),
      blocking_(std::make_unique<asio::thread_pool>(blockingThreads)) {}

Runtime::~Runtime() { shutdown(); }

namespace {

// The pools make their threads themselves; each names itself at its first task.
void runInPool(std::string_view poolName, const Task& task) {
  thread_local bool named = false;
  if (!named) {
    nameThisThread(poolName);
    named = true;
  }
  runGuarded(task);
}

}  // namespace

void Runtime::spawn(Task task) {
  asio::post(*async_, [task = std::move(task)] { runInPool(kAsyncThreadName, task); });
}

void Runtime::spawnBlocking(Task task) {
  asio::post(*blocking_, [task = std::move(task)] { runInPool(kBlockingThreadName, task); });
}

void Runtime::shutdown() {
  async_->stop();
  blocking_->stop();
  async_->join();
  blocking_->join();
}

}  // namespace tavrin::webview
