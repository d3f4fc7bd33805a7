#include "webview/Runtime.h"

#include <glib.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <cstdio>
#include <exception>

namespace tavrin::webview {

namespace {

void runGuarded(const Task& task) {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "a background task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "a background task failed\n");
  }
}

gboolean runMainTask(gpointer data) {
  runGuarded(*static_cast<Task*>(data));
  return G_SOURCE_REMOVE;
}

void deleteMainTask(gpointer data) { delete static_cast<Task*>(data); }

}  // namespace

void runOnMainThread(Task task) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, runMainTask, new Task(std::move(task)), deleteMainTask);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

Runtime::Runtime(unsigned asyncThreads, unsigned blockingThreads)
    : async_(std::make_unique<asio::thread_pool>(asyncThreads)),
      blocking_(std::make_unique<asio::thread_pool>(blockingThreads)) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(Task task) {
  asio::post(*async_, [task = std::move(task)] { runGuarded(task); });
}

void Runtime::spawnBlocking(Task task) {
  asio::post(*blocking_, [task = std::move(task)] { runGuarded(task); });
}

void Runtime::shutdown() {
  async_->stop();
  blocking_->stop();
  async_->join();
  blocking_->join();
}

}  // namespace tavrin::webview
