/*
 * Gives tests a fresh V8 runtime, a way to evaluate source text in it, and native objects that
 * raise a counter when built and lower it when destroyed. The counter is held by reference, so it
 * must outlive the counted objects, including those released only when the runtime is torn down.
 */
#pragma once

#include <jsi/jsi.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/js/V8Runtime.h"

namespace tavrin::js::testing {

namespace jsi = facebook::jsi;

inline std::unique_ptr<V8Runtime> makeRuntime(uint64_t heapLimit = 64ull << 20) {
  return V8Runtime::create(V8RuntimeConfig::hardened("test", heapLimit));
}

inline jsi::Value run(jsi::Runtime& rt, const std::string& code) {
  return rt.evaluateJavaScript(std::make_shared<jsi::StringBuffer>(code), "test.js");
}

// Counts the instances alive, so that tests can see when the runtime released them.
struct Counted {
  explicit Counted(std::atomic<int>& live) : live_(live) { ++live_; }
  ~Counted() { --live_; }
  // An implicit copy would skip the increment yet still decrement when destroyed, leaving the
  // count too low.
  Counted(const Counted&) = delete;
  std::atomic<int>& live_;
};

struct CountedState : jsi::NativeState, Counted {
  using Counted::Counted;
};

struct CountedHostObject : jsi::HostObject, Counted {
  using Counted::Counted;
};

struct CountedBuffer : jsi::MutableBuffer, Counted {
  CountedBuffer(std::atomic<int>& live, size_t size) : Counted(live), bytes(size, 0) {}
  size_t size() const override { return bytes.size(); }
  uint8_t* data() override { return bytes.data(); }
  std::vector<uint8_t> bytes;
};

}  // namespace tavrin::js::testing
