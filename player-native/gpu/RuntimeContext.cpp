/*
 * Brings the results of native operations back to the JS thread. postTask starts an operation and
 * gives it its resolve and reject functions; steps that settle promises are put into a locked
 * mailbox from any thread, and runSteps runs them later on the JS thread. A separate atomic count
 * of pending operations, together with the mailbox, tells whether there is still work to pump for.
 * The runtime's data holds the context and abandons it when that data is destroyed.
 */
#include "gpu/RuntimeContext.h"

#include <exception>
#include <stdexcept>

namespace rnwgpu::async {

namespace {

const jsi::UUID kRuntimeDataUUID{0x7a3e91c4, 0x5b02, 0x4f6d, 0x8e17, 0x2c9d40b6f135};

// Abandons the context on destruction, because other owners, such as tasks that were never
// settled, could otherwise keep it alive.
struct RuntimeData {
  std::shared_ptr<RuntimeContext> context;
  ~RuntimeData() {
    if (context) context->abandon();
  }
};

std::shared_ptr<RuntimeContext> store(jsi::Runtime& runtime, std::shared_ptr<RuntimeContext> context) {
  // The temporary RuntimeData abandons the context too as it dies. That changes nothing only
  // because the context is new, so store has to come before the first task or step is posted.
  runtime.setRuntimeData(kRuntimeDataUUID, std::make_shared<RuntimeData>(RuntimeData{context}));
  return context;
}

}  // namespace

RuntimeContext::RuntimeContext(jsi::Runtime* runtime, wgpu::Instance instance,
                               std::shared_ptr<tavrin::player::JsCallScheduler> scheduler)
    : runtime_(runtime), instance_(std::move(instance)), scheduler_(std::move(scheduler)) {}

RuntimeContext::~RuntimeContext() {
  // Unrun steps die here; the scheduler and the instance go after them.
  std::deque<std::function<void()>> unrun;
  {
    std::lock_guard lock(mailboxLock_);
    unrun.swap(mailbox_);
  }
  unrun.clear();
}

std::shared_ptr<RuntimeContext> RuntimeContext::install(jsi::Runtime& runtime, wgpu::Instance instance,
                                                        std::shared_ptr<tavrin::player::JsCallScheduler> scheduler) {
  return store(runtime, std::make_shared<RuntimeContext>(&runtime, std::move(instance), std::move(scheduler)));
}

const jsi::UUID& RuntimeContext::runtimeDataUUID() { return kRuntimeDataUUID; }

std::shared_ptr<RuntimeContext> RuntimeContext::get(jsi::Runtime& runtime) {
  auto data = std::static_pointer_cast<RuntimeData>(runtime.getRuntimeData(kRuntimeDataUUID));
  return data ? data->context : nullptr;
}

std::shared_ptr<RuntimeContext> RuntimeContext::getOrCreate(jsi::Runtime& runtime, wgpu::Instance instance) {
  // An existing context wins and keeps its own instance; the one passed in is dropped then. A
  // context made below has no scheduler.
  if (auto context = get(runtime)) return context;
  return store(runtime, std::make_shared<RuntimeContext>(&runtime, std::move(instance), nullptr));
}

AsyncTaskHandle RuntimeContext::postTask(const Task& task, bool keepPumping) {
  // Works only on a context owned by a shared_ptr, as store's callers make it.
  std::shared_ptr<RuntimeContext> self = shared_from_this();
  AsyncTaskHandle handle = AsyncTaskHandle::create(self, keepPumping);
  if (!handle.valid()) throw std::runtime_error("Failed to create AsyncTaskHandle.");
  // Counted before the task runs, since the task may settle at once and the count would drop below
  // zero. A handle that could not be made has thrown by now, leaving the count as it was.
  if (keepPumping) pending_.fetch_add(1);
  tasks_.push_back(handle.state());
  ResolveFunction resolve = handle.createResolveFunction();
  RejectFunction reject = handle.createRejectFunction();
  try {
    task(resolve, reject);
  } catch (const std::exception& e) {
    reject(e.what());
  } catch (...) {
    reject("Unknown native error in RuntimeContext::postTask.");
  }
  return handle;
}

void RuntimeContext::onTaskSettled(bool keepPumping) {
  if (keepPumping) pending_.fetch_sub(1);
}

void RuntimeContext::postSettle(std::function<void()> step) {
  // An empty function would throw when runSteps calls it.
  if (!step) return;
  std::lock_guard lock(mailboxLock_);
  mailbox_.push_back(std::move(step));
}

void RuntimeContext::runSteps(size_t most) {
  std::deque<std::function<void()>> taken;
  {
    std::lock_guard lock(mailboxLock_);
    // With 3000 steps waiting and a limit of 1024, three calls run 1024, 1024 and 952. The casts
    // below see only limits smaller than the mailbox, so drainMailbox's SIZE_MAX never reaches
    // them.
    if (mailbox_.size() <= most) {
      taken.swap(mailbox_);
    } else {
      taken.assign(std::make_move_iterator(mailbox_.begin()), std::make_move_iterator(mailbox_.begin() + ptrdiff_t(most)));
      mailbox_.erase(mailbox_.begin(), mailbox_.begin() + ptrdiff_t(most));
    }
  }
  // Run without the lock, because a step may call postSettle, which takes it; what it posts goes
  // to the mailbox and not into this batch.
  for (auto& step : taken) step();
  // The steps go before the sweep, so tasks that only they kept alive already count as expired.
  taken.clear();
  std::erase_if(tasks_, [](const auto& task) { return task.expired(); });
}

void RuntimeContext::abandon() {
  std::deque<std::function<void()>> unrun;
  {
    std::lock_guard lock(mailboxLock_);
    // Taken out under the lock but destroyed after it, since destroying a step runs the
    // destructors of what it captured, and one that posted here would deadlock.
    unrun.swap(mailbox_);
  }
  unrun.clear();
  std::vector<std::weak_ptr<AsyncTaskHandle::State>> tasks;
  // Emptied first, so the loop walks a list of its own while clearSelf lets tasks go. The locked
  // pointer keeps each state alive until its call has returned.
  tasks.swap(tasks_);
  for (auto& task : tasks) {
    if (auto state = task.lock()) state->clearSelf();
  }
}

bool RuntimeContext::hasPendingWork() {
  // Either is enough: an operation still under way has no step yet, and a step may wait whose
  // operation is no longer counted.
  if (pending_.load() != 0) return true;
  std::lock_guard lock(mailboxLock_);
  return !mailbox_.empty();
}

}  // namespace rnwgpu::async
