#pragma once

#include <jsi/jsi.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace tavrin::js {
class V8Runtime;
}

namespace wgpu::detail {

// Calls into dawn.node open on this thread. A collection for GPU memory waits while one is: its turn of Node's
// loop would run inside the addon (the loop is not re-entrant, and the call may be reading a descriptor whose
// getter made the buffer).
inline thread_local int addonCallsOpen = 0;

// The members of dawn.node's whose calls make or end GPU memory.
enum class MemoryRole { none, makesBuffer, makesTexture, destroys };

MemoryRole memoryRoleOf(const std::string& cls, const std::string& member);

// What a runtime's buffers and textures hold outside the JavaScript heap. dawn.node frees an object's memory
// only in its finalizer, which Node runs in a turn of its loop after the collection that found the object
// dead, so a program dropping large buffers inside one task would pile them up until the task ends. When a
// creation would take the bytes made since the last collection past what was still live after it (and past
// kCollectionFloor), a collection and a turn of the loop come first, and what the program dropped is freed
// there; the collector is also told each object's bytes as external memory.
class GpuMemory {
 public:
  explicit GpuMemory(tavrin::js::V8Runtime& runtime) : runtime_(runtime) {}

  // The getters of the objects' sizes, once the doors are in place.
  void learn(const facebook::jsi::Object& globals);

  // On the JS thread, before a door of the role calls dawn.node: what the program dropped is freed first when
  // the call would take the bytes made since the last collection past the next one's threshold.
  void before(MemoryRole role, const facebook::jsi::Value* args, size_t count);
  // After the door returned the object (or took it as `this`).
  void after(MemoryRole role, const facebook::jsi::Value& object);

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

  tavrin::js::V8Runtime& runtime_;
  std::shared_ptr<Ledger> ledger_ = std::make_shared<Ledger>();
  uint64_t sinceCollection_ = 0;
  uint64_t liveAfterCollection_ = 0;
  struct Getters;
  std::shared_ptr<Getters> getters_;
};

}  // namespace wgpu::detail
