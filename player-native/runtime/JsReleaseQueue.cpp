/*
 * Runs deferred releases in the order they were handed over, though they arrive on a
 * last-in-first-out stack. A push links its node at the head; a drain detaches the whole chain,
 * reverses it and runs it. The closing mark pairs a thread-local pointer with an atomic flag, so a
 * hand-over can tell the closing thread from the others.
 */
#include "runtime/JsReleaseQueue.h"

namespace tavrin::player {

namespace {

// The queue this thread is closing, if any; set and cleared on the same thread.
thread_local const JsReleaseQueue* tClosing = nullptr;

}  // namespace

JsReleaseQueue::~JsReleaseQueue() { drain(); }

void JsReleaseQueue::push(Node* node) noexcept {
  queued_.fetch_add(1);
  Node* head = head_.load(std::memory_order_relaxed);
  do {
    node->next = head;
  } while (!head_.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_relaxed));
}

uint64_t JsReleaseQueue::drain() {
  // Nodes pushed while these releases run land on the emptied head and wait for the next drain.
  Node* taken = head_.exchange(nullptr, std::memory_order_acquire);
  Node* oldestFirst = nullptr;
  while (taken) {
    Node* next = taken->next;
    taken->next = oldestFirst;
    oldestFirst = taken;
    taken = next;
  }
  uint64_t count = 0;
  while (oldestFirst) {
    Node* next = oldestFirst->next;
    oldestFirst->run();
    delete oldestFirst;
    oldestFirst = next;
    ++count;
  }
  released_.fetch_add(count);
  return count;
}

void JsReleaseQueue::setClosing(bool closing) {
  tClosing = closing ? this : nullptr;
  closing_.store(closing, std::memory_order_release);
}

bool JsReleaseQueue::closingHere() const noexcept {
  return tClosing == this && closing_.load(std::memory_order_acquire);
}

}  // namespace tavrin::player
