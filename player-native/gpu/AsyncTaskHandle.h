#pragma once
// The WebGPU binding's promises: the runtime context of one JavaScript runtime (its mailbox of settle steps
// and the count of promises still owed) and the native side of one pending promise.

#include <jsi/jsi.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rnwgpu {

namespace jsi = facebook::jsi;

// One JavaScript promise of the program's realm, settled on the JS thread.
class Promise {
 public:
  Promise(jsi::Runtime& runtime, jsi::Function resolve, jsi::Function reject);
  virtual ~Promise() = default;
  // Null only for records made without an engine.
  jsi::Runtime* runtime() const { return runtime_; }
  virtual void resolve(jsi::Value value);
  // Rejects with an Error whose message is the text.
  virtual void reject(const std::string& message);

 protected:
  Promise() = default;

 private:
  jsi::Runtime* runtime_ = nullptr;
  std::optional<jsi::Function> resolve_;
  std::optional<jsi::Function> reject_;
};

namespace async {

class RuntimeContext;

// Settles the promise; runs on the JS thread (the runtime is the promise's).
using SettleStep = std::function<void(Promise&)>;
using ValueProducer = std::function<jsi::Value(jsi::Runtime&)>;
// Any thread; they hold the task's state weakly.
using ResolveFunction = std::function<void(ValueProducer)>;
using RejectFunction = std::function<void(std::string)>;
using Task = std::function<void(ResolveFunction, RejectFunction)>;

class AsyncTaskHandle {
 public:
  class State : public std::enable_shared_from_this<State> {
   public:
    State(std::shared_ptr<RuntimeContext> context, bool keepPumping);

    // Any thread: the first settle wins; before the promise exists it is parked.
    void settle(SettleStep step);
    // Any thread: hands the step to the mailbox, the scheduler, or runs it here without a context.
    void schedule(SettleStep step);
    // JS thread.
    void attachPromise(std::shared_ptr<Promise> promise);
    std::shared_ptr<Promise> currentPromise();
    ResolveFunction createResolveFunction();
    RejectFunction createRejectFunction();

    // Lets go of the self reference: the state dies with its last handle or delivery.
    void clearSelf();

   private:
    friend class AsyncTaskHandle;

    std::mutex lock_;
    const std::shared_ptr<RuntimeContext> context_;
    const bool keepPumping_;
    std::shared_ptr<Promise> promise_;
    std::optional<SettleStep> parked_;
    bool settled_ = false;
    // Keeps the state alive until its settle step has run (or was dropped unrun).
    std::shared_ptr<State> self_;
  };

  AsyncTaskHandle() = default;
  explicit AsyncTaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  AsyncTaskHandle(AsyncTaskHandle&&) = default;
  AsyncTaskHandle& operator=(AsyncTaskHandle&&) = default;
  AsyncTaskHandle(const AsyncTaskHandle&) = delete;
  AsyncTaskHandle& operator=(const AsyncTaskHandle&) = delete;

  static AsyncTaskHandle create(std::shared_ptr<RuntimeContext> context, bool keepPumping);
  bool valid() const { return state_ != nullptr; }
  ResolveFunction createResolveFunction() const;
  RejectFunction createRejectFunction() const;
  void attachPromise(std::shared_ptr<Promise> promise) const;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// The program's promise for a handle, consuming it: an invalid handle gives a promise already resolved
// with undefined. JS thread.
jsi::Value toJsPromise(jsi::Runtime& runtime, AsyncTaskHandle handle);

}  // namespace async
}  // namespace rnwgpu
