/*
 * Carries the outcome of native work to a JavaScript promise. toJsPromise builds the promise, and
 * its executor hands the resolve and reject functions to the task's State. The functions given to
 * the native side turn an outcome into a step for settle, which keeps the first one and parks it
 * while no promise is attached. schedule then sends the step through the context's mailbox or
 * scheduler, or runs it in place when there is no context. From create until that delivery ends,
 * the State holds a reference to itself, because the outcome functions hold it weakly.
 */
#include "gpu/AsyncTaskHandle.h"

#include "gpu/RuntimeContext.h"

namespace rnwgpu {

Promise::Promise(jsi::Runtime& runtime, jsi::Function resolve, jsi::Function reject)
    : runtime_(&runtime), resolve_(std::move(resolve)), reject_(std::move(reject)) {}

void Promise::resolve(jsi::Value value) { resolve_->call(*runtime_, value); }

// The Error is built with the realm's own constructor, so this needs the JS thread and a promise
// that was made with a runtime.
void Promise::reject(const std::string& message) {
  jsi::Runtime& rt = *runtime_;
  jsi::Value error = rt.global().getPropertyAsFunction(rt, "Error").callAsConstructor(
      rt, jsi::String::createFromUtf8(rt, message));
  reject_->call(rt, error);
}

namespace async {

namespace {

// A mailbox or scheduler entry: runs the step once; dropped unrun, it still lets the state go.
struct Delivery {
  std::shared_ptr<AsyncTaskHandle::State> state;
  std::shared_ptr<Promise> promise;
  SettleStep step;
  std::function<void()> afterStep;
  bool ran = false;

  void operator()() {
    ran = true;
    // The step comes first, so afterStep reports the task as settled after the promise has been
    // dealt with.
    step(*promise);
    if (afterStep) afterStep();
  }
};

}  // namespace

AsyncTaskHandle::State::State(std::shared_ptr<RuntimeContext> context, bool keepPumping)
    : context_(std::move(context)), keepPumping_(keepPumping) {}

// The reference moves into a local declared outside the locked block. If it is the last one, the
// State and its mutex are destroyed after the guard has unlocked, not while it still holds the
// mutex.
void AsyncTaskHandle::State::clearSelf() {
  std::shared_ptr<State> self;
  {
    std::lock_guard lock(lock_);
    self.swap(self_);
  }
}

// Whether to park or deliver is decided under the lock, but schedule is called after it is
// released: it takes the same non-recursive mutex again through currentPromise.
void AsyncTaskHandle::State::settle(SettleStep step) {
  bool now = false;
  {
    std::lock_guard lock(lock_);
    if (settled_) return;
    settled_ = true;
    if (promise_) {
      now = true;
    } else {
      parked_ = std::move(step);
    }
  }
  if (now) schedule(std::move(step));
}

// An outcome that came before the promise is taken out of parked_ here and scheduled; one that
// comes later finds promise_ set and goes straight from settle to schedule.
void AsyncTaskHandle::State::attachPromise(std::shared_ptr<Promise> promise) {
  std::optional<SettleStep> step;
  {
    std::lock_guard lock(lock_);
    promise_ = std::move(promise);
    self_ = shared_from_this();
    step.swap(parked_);
  }
  if (step) schedule(std::move(*step));
}

std::shared_ptr<Promise> AsyncTaskHandle::State::currentPromise() {
  std::lock_guard lock(lock_);
  return promise_;
}

void AsyncTaskHandle::State::schedule(SettleStep step) {
  std::shared_ptr<Promise> promise = currentPromise();
  if (!promise) return;
  std::shared_ptr<State> self = shared_from_this();
  if (!context_) {
    // Without a context the step runs on the calling thread, so the caller must already be on the
    // JS thread.
    step(*promise);
    clearSelf();
    return;
  }
  // The entry lets the state go however it ends: run, or destroyed unrun with the mailbox or by a
  // scheduler that refused it.
  auto entry = std::shared_ptr<Delivery>(new Delivery{self, promise, std::move(step), {}}, [](Delivery* d) {
    // The state is copied out first because deleting the Delivery releases the reference it holds,
    // and clearSelf still needs a live State.
    auto state = d->state;
    delete d;
    state->clearSelf();
  });
  if (keepPumping_) {
    std::weak_ptr<RuntimeContext> weakContext = context_;
    entry->afterStep = [weakContext] {
      if (auto context = weakContext.lock()) context->onTaskSettled(true);
    };
    context_->postSettle([entry] { (*entry)(); });
    return;
  }
  if (auto scheduler = context_->scheduler()) {
    scheduler->invokeAsync([entry](jsi::Runtime&) { (*entry)(); });
  }
  // Without a scheduler the step is dropped and the promise stays pending.
}

// The producer is stored and not called here: it makes JavaScript values, so it has to wait for
// the step. An empty producer resolves with undefined, and a call after the State is gone does
// nothing.
ResolveFunction AsyncTaskHandle::State::createResolveFunction() {
  std::weak_ptr<State> weak = weak_from_this();
  return [weak](ValueProducer producer) {
    auto state = weak.lock();
    if (!state) return;
    state->settle([producer = std::move(producer)](Promise& promise) {
      jsi::Value value = producer ? producer(*promise.runtime()) : jsi::Value::undefined();
      promise.resolve(std::move(value));
    });
  };
}

RejectFunction AsyncTaskHandle::State::createRejectFunction() {
  std::weak_ptr<State> weak = weak_from_this();
  return [weak](std::string message) {
    auto state = weak.lock();
    if (!state) return;
    state->settle([message = std::move(message)](Promise& promise) { promise.reject(message); });
  };
}

AsyncTaskHandle AsyncTaskHandle::create(std::shared_ptr<RuntimeContext> context, bool keepPumping) {
  auto state = std::make_shared<State>(std::move(context), keepPumping);
  // Nobody else can reach the State yet, so no lock is needed.
  state->self_ = state;
  return AsyncTaskHandle(std::move(state));
}

ResolveFunction AsyncTaskHandle::createResolveFunction() const {
  // An empty handle, such as one moved from, yields a function that ignores its call.
  return state_ ? state_->createResolveFunction() : ResolveFunction([](ValueProducer) {});
}

RejectFunction AsyncTaskHandle::createRejectFunction() const {
  return state_ ? state_->createRejectFunction() : RejectFunction([](std::string) {});
}

void AsyncTaskHandle::attachPromise(std::shared_ptr<Promise> promise) const {
  if (state_) state_->attachPromise(std::move(promise));
}

jsi::Value toJsPromise(jsi::Runtime& runtime, AsyncTaskHandle handle) {
  // The handle is move-only while a host function must be copyable, hence the shared holder.
  auto held = std::make_shared<AsyncTaskHandle>(std::move(handle));
  auto executor = jsi::Function::createFromHostFunction(
      runtime, jsi::PropNameID::forAscii(runtime, "executor"), 2,
      [held](jsi::Runtime& rt, const jsi::Value&, const jsi::Value* args, size_t count) -> jsi::Value {
        if (count < 2) return jsi::Value::undefined();
        jsi::Function resolve = args[0].asObject(rt).asFunction(rt);
        if (!held->valid()) {
          resolve.call(rt);
          return jsi::Value::undefined();
        }
        // The Promise constructor runs its executor at once, so the promise is attached before
        // toJsPromise returns. The holder is emptied afterwards, so the State's life does not
        // depend on when the executor function is collected.
        held->attachPromise(std::make_shared<Promise>(rt, std::move(resolve), args[1].asObject(rt).asFunction(rt)));
        *held = AsyncTaskHandle();
        return jsi::Value::undefined();
      });
  return runtime.global().getPropertyAsFunction(runtime, "Promise").callAsConstructor(runtime, executor);
}

}  // namespace async
}  // namespace rnwgpu
