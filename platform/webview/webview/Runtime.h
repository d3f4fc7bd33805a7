// The async runtime: a pool for asynchronous commands, a blocking pool, and hops to the main thread.
#pragma once

#include <functional>
#include <memory>

namespace asio {
class thread_pool;
}

namespace tavrin::webview {

using Task = std::function<void()>;

// Queues a task on the GLib main context (the GTK main thread). Always deferred, never run inline,
// and tasks queued from one thread run in the order they were queued. Any thread.
void runOnMainThread(Task task);

class Runtime {
 public:
  Runtime(unsigned asyncThreads, unsigned blockingThreads);
  ~Runtime();  // see shutdown()

  // Any thread. A task that throws is reported on standard error; the pool goes on.
  void spawn(Task task);
  void spawnBlocking(Task task);

  // Drops tasks that have not started (destroying them, so that what they hold lets go), waits for running
  // ones and joins both pools. Tasks spawned from then on are dropped at once. Idempotent.
  void shutdown();

 private:
  struct Pool;
  std::unique_ptr<Pool> async_;
  std::unique_ptr<Pool> blocking_;
};

}  // namespace tavrin::webview
