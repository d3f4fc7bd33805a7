#pragma once

#include <jsi/jsi.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::js {
class V8Runtime;
}

namespace wgpu::detail {

// Calls into dawn.node open on this thread. A collection for GPU memory waits while one is: its turn of Node's
// loop would run inside the addon (the loop is not re-entrant, and the call may be reading a descriptor whose
// getter made the buffer).
inline thread_local int addonCallsOpen = 0;

// Around every call into dawn.node: a time limit passing inside ends the script only once the call returned.
class AddonCall {
 public:
  explicit AddonCall(tavrin::js::V8Runtime& rt);
  ~AddonCall();
  AddonCall(const AddonCall&) = delete;
  AddonCall& operator=(const AddonCall&) = delete;
  // False past the limit: the call is not to be made.
  bool open() const { return open_; }

 private:
  tavrin::js::V8Runtime& rt_;
  bool open_;
};

// The members of dawn.node's whose calls make or end GPU memory, or open and close a device's error scopes.
enum class MemoryRole { none, makesBuffer, makesTexture, destroys, pushesScope, popsScope };

MemoryRole memoryRoleOf(const std::string& cls, const std::string& member);

// What a runtime's buffers and textures hold outside the JavaScript heap. dawn.node frees an object's memory
// only in its finalizer, which Node runs in a turn of its loop after the collection that found the object
// dead, so a program dropping large buffers inside one task would pile them up until the task ends. When a
// creation would take the bytes made since the last collection past what was still live after it (and past
// kCollectionFloor), a collection and a turn of the loop come first, and what the program dropped is freed
// there; the collector is also told each object's bytes as external memory.
//
// The followed objects together are held to a budget: a creation past it (after one more collection) is
// refused as WebGPU refuses an allocation the device cannot make. A buffer mapped at its creation is a
// RangeError; any other object comes back invalid, and the device hears a GPUOutOfMemoryError through the
// innermost "out-of-memory" error scope the program has open on it, or as an uncaptured error.
class GpuMemory {
 public:
  explicit GpuMemory(tavrin::js::V8Runtime& runtime);

  // The getters of the objects' sizes and the device's members a refusal calls, once the doors are in place
  // (taken then, so that a program replacing them on the prototype changes nothing here).
  void learn(const facebook::jsi::Object& globals);

  // A device whose out-of-memory errors, outside any scope that takes them, go to `uncaptured`.
  void follow(const facebook::jsi::Object& device, std::function<void(std::string_view message)> uncaptured);

  // A creation's descriptor with the members the budget reads (its size, format, levels and samples, whether
  // it is mapped) read once onto a copy as plain values: dawn.node is handed the copy, so what the budget
  // counted is what is made, whatever a getter of the program's would answer a second time. Nothing for
  // other roles or a descriptor that is not an object.
  std::optional<facebook::jsi::Value> freeze(MemoryRole role, const facebook::jsi::Value* args, size_t count);

  // On the JS thread, before a door of the role calls dawn.node: what the program dropped is freed first when
  // the call would take the bytes made since the last collection past the next one's threshold. A creation
  // past the budget answers here, in place of the call: an invalid object (or a RangeError thrown).
  std::optional<facebook::jsi::Value> before(MemoryRole role, const facebook::jsi::Value& self,
                                             const facebook::jsi::Value* args, size_t count);
  // After the door's call returned (the object made, or `this` destroyed, or a scope opened or closed): the
  // value the door answers.
  facebook::jsi::Value after(MemoryRole role, const facebook::jsi::Value& self, facebook::jsi::Value result,
                             const facebook::jsi::Value* args, size_t count);

  // The budget is this many times the heap limit, and at most this share of the machine's memory.
  static constexpr uint64_t kBudgetPerHeapByte = 8;
  static constexpr uint64_t kBudgetShareOfMemory = 4;  // a quarter
  static uint64_t budgetFor(uint64_t heapLimit, uint64_t physicalMemory);
  uint64_t budget() const { return budget_; }

  // The fewest bytes made between two collections.
  static constexpr uint64_t kCollectionFloor = 128ull << 20;
  // Objects smaller than this count towards the next collection, not as live memory.
  static constexpr uint64_t kFollowedBytes = 64u << 10;

 private:
  // Bytes of the buffers and textures neither collected nor destroyed.
  struct Ledger {
    uint64_t live = 0;
  };
  class Held;

  uint64_t bytesOf(MemoryRole role, const facebook::jsi::Object& object);
  // What a descriptor asks for, as far as it can be told before dawn.node reads it.
  uint64_t descriptorBytes(MemoryRole role, const facebook::jsi::Value& descriptor);
  static uint64_t textureBytes(facebook::jsi::Runtime& rt, const std::array<facebook::jsi::Value, 6>& read);
  void made(const facebook::jsi::Object& object, uint64_t bytes);
  void collect();
  bool withinDeviceLimits(MemoryRole role, const facebook::jsi::Value& device, const facebook::jsi::Value& descriptor);
  facebook::jsi::Value refuse(MemoryRole role, const facebook::jsi::Object& device,
                              const facebook::jsi::Value& descriptor, uint64_t bytes);

  // A device's error scopes as the program opened them, innermost last, and where its uncaptured errors go.
  struct Scope {
    bool outOfMemory = false;
    std::optional<std::string> error;  // the first out-of-memory error it took
  };
  struct Followed;
  Followed* followed(const facebook::jsi::Value& device);

  tavrin::js::V8Runtime& runtime_;
  const uint64_t budget_;
  // While a refusal makes its invalid object through the doors: they count and scope nothing of it.
  bool refusing_ = false;
  std::vector<std::unique_ptr<Followed>> devices_;
  std::shared_ptr<Ledger> ledger_ = std::make_shared<Ledger>();
  uint64_t sinceCollection_ = 0;
  uint64_t liveAfterCollection_ = 0;
  struct Getters;
  std::shared_ptr<Getters> getters_;
};

}  // namespace wgpu::detail
