#pragma once
// Lets the last reference of a JavaScript-visible native object die on the JS thread, wherever it is dropped:
// hand-overs are pushed on a lock-free stack from any thread and run, oldest first, when the JS thread drains.

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace tavrin::player {

class JsReleaseQueue {
 public:
  JsReleaseQueue() = default;
  // Drains on the destroying thread.
  ~JsReleaseQueue();

  JsReleaseQueue(const JsReleaseQueue&) = delete;
  JsReleaseQueue& operator=(const JsReleaseQueue&) = delete;

  // Any thread; never blocks. While this thread has the queue closing, the release runs at once instead.
  template <class F>
  void handOver(F&& release) noexcept {
    if (closingHere()) {
      queued_.fetch_add(1);
      release();
      released_.fetch_add(1);
      return;
    }
    auto* node = new (std::nothrow) NodeOf<std::decay_t<F>>(std::forward<F>(release));
    if (!node) {
      // Better to release on the wrong thread than to lose the object or end the process.
      queued_.fetch_add(1);
      release();
      released_.fetch_add(1);
      return;
    }
    push(node);
  }

  // JS thread (or the queue's last owner). Runs every release handed over so far, oldest first; returns the count.
  uint64_t drain();

  // JS thread, around a runtime's destruction. Only the thread that set the mark runs releases at once;
  // releases handed over by other threads meanwhile are queued for the next drain.
  void setClosing(bool closing);
  // Any thread.
  bool closing() const { return closing_.load(std::memory_order_acquire); }

  // Any thread.
  uint64_t queued() const { return queued_.load(); }
  uint64_t released() const { return released_.load(); }

 private:
  struct Node {
    virtual ~Node() = default;
    virtual void run() = 0;
    Node* next = nullptr;
  };
  template <class F>
  struct NodeOf final : Node {
    explicit NodeOf(F&& f) : fn(std::move(f)) {}
    explicit NodeOf(const F& f) : fn(f) {}
    void run() override { fn(); }
    F fn;
  };

  void push(Node* node) noexcept;
  bool closingHere() const noexcept;

  std::atomic<Node*> head_{nullptr};
  std::atomic<uint64_t> queued_{0};
  std::atomic<uint64_t> released_{0};
  std::atomic<bool> closing_{false};
};

// Returns a pointer to the same object whose last copy, wherever it dies, hands the reference it was made
// from to the queue, so the object itself is released on the JS thread.
template <class T>
std::shared_ptr<T> queueRelease(std::shared_ptr<T> object, const std::shared_ptr<JsReleaseQueue>& queue) {
  if (!object || !queue) return object;
  T* raw = object.get();
  struct Token {
    std::shared_ptr<T> first;
    std::shared_ptr<JsReleaseQueue> queue;
    void operator()(T*) noexcept {
      auto release = [held = std::move(first)]() mutable noexcept { held.reset(); };
      // Move the queue out too: the token dies wherever the control block does.
      auto target = std::move(queue);
      target->handOver(std::move(release));
    }
  };
  return std::shared_ptr<T>(raw, Token{std::move(object), queue});
}

}  // namespace tavrin::player
