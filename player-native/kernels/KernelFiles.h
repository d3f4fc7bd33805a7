// File properties: a kernel names a shared resource by its key. The control thread looks the key up
// and queues the resource; the audio thread takes the newest one at the start of a block. The
// control thread also keeps a reference to every resource it handed over until the audio thread
// has let go of it, so the audio thread never drops the last reference (and never frees), even
// when the host has removed the resource from the engine's map meanwhile. Entries are numbered as
// they are queued and the audio thread publishes the number of the one it holds, so the control
// side knows what it let go of even while other nodes or the map share the resource.
//
// A node whose kernel K has a file property (K::kFileProperty, K::kFileStartAllowed, K::kFileSource,
// and K::Props holding `files`) calls, on the control thread:
//   setFileProperty(props.files, K::kFileProperty, K::kFileStartAllowed, key, value, resources)
//       from setProperty(key, value, resources); false: forward the key to setProperty(key, value)
//   props.files.collect(), then reportOnce(handler, K::kFileSource, props.files.error(0),
//       props.files.lastReported(0))   from processEvents, after the node's own report
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "elem/SharedResource.h"
#include "elem/SingleWriterSingleReaderQueue.h"
#include "elem/Value.h"
#include "kernels/KernelProps.h"
#include "tavrin/math.h"

namespace tavrin::kernels {

inline constexpr std::string_view kNoResourceAtKey = "no shared resource is held at the key ";
inline constexpr std::string_view kMustBeKey = " must be a key";
inline constexpr std::string_view kMustBeKeyOrKeyAndStart = " must be a key, or an array of a key and a start";
inline constexpr std::string_view kMustStartAtWholeFrame = " must start at a whole frame of at least zero";

// Control thread: reads a file property, a key or (when allowStart) [key, start]. Returns the error
// text, empty on success; start is 0 unless the second form gave it.
inline std::string readFileProp(const elem::js::Value& value, std::string_view name, std::string& key,
                                double& start, bool allowStart) {
  start = 0.0;
  if (value.isString()) {
    key = value.getString();
    return {};
  }
  if (allowStart && value.isArray()) {
    const auto& items = value.getArray();
    if (items.size() == 2 && items[0].isString() && items[1].isNumber()) {
      key = items[0].getString();
      start = items[1].getNumber();
      const bool whole = start - start == 0.0 && tavrin_floor(start) == start;
      if (!whole || start < 0.0) return std::string(name) + std::string(kMustStartAtWholeFrame);
      return {};
    }
  }
  return std::string(name) + std::string(allowStart ? kMustBeKeyOrKeyAndStart : kMustBeKey);
}

// One resource as the audio thread holds it.
struct KernelBuffer {
  std::shared_ptr<elem::SharedResource> resource;
  double start = 0.0;  // timeline frame of the resource's first sample (window kernel)
  std::uint64_t serial = 0;  // the order in which the control thread queued it, from 1
};

template <std::size_t Rows>
class KernelFiles {
 public:
  static constexpr std::size_t kRingSlots = 32;

  KernelFiles() = default;
  KernelFiles(const KernelFiles&) = delete;
  KernelFiles& operator=(const KernelFiles&) = delete;

  // Control thread: hands the resource (null when the key is absent) to the audio thread.
  void hold(std::size_t row, const std::string& key, std::shared_ptr<elem::SharedResource> resource, double start) {
    Row& r = rows_[row];
    r.missingKey = resource ? std::string() : key;
    queue(r, std::move(resource), start);
    r.error.clear();
    if (!r.missingKey.empty()) r.error = std::string(kNoResourceAtKey) + r.missingKey;
  }

  // Control thread: the audio thread drops its resource, and the text becomes the file error.
  void refuse(std::size_t row, std::string text) {
    Row& r = rows_[row];
    r.missingKey.clear();
    queue(r, nullptr, 0.0);
    r.error = std::move(text);
  }

  // Control thread: a value refused without touching what the audio thread plays.
  void complain(std::size_t row, std::string text) {
    Row& r = rows_[row];
    r.missingKey.clear();
    r.error = std::move(text);
  }

  // Audio thread: adopts the newest queued entry; true when one was taken.
  bool take(std::size_t row) noexcept {
    Row& r = rows_[row];
    bool took = false;
    KernelBuffer next;
    while (r.queue.pop(next)) {
      // The control thread still holds what this drops: nothing is freed here.
      r.held = std::move(next);
      took = true;
    }
    if (took) r.heldSerial.store(r.held.serial, std::memory_order_release);
    return took;
  }

  // Audio thread: the entry in use.
  [[nodiscard]] const KernelBuffer& held(std::size_t row) const noexcept { return rows_[row].held; }

  // Control thread: the current file error (empty when there is none), the last one reported, and
  // the key last named that had no resource.
  [[nodiscard]] const std::string& error(std::size_t row) const noexcept { return rows_[row].error; }
  [[nodiscard]] std::string& lastReported(std::size_t row) noexcept { return rows_[row].lastReported; }
  [[nodiscard]] const std::string& missingKey(std::size_t row) const noexcept { return rows_[row].missingKey; }

  // Control thread: lets go of resources the audio thread no longer holds (call when draining events).
  void collect() {
    for (Row& r : rows_) collect(r);
  }

  // Control thread: entries kept alive for the audio thread.
  [[nodiscard]] std::size_t retained(std::size_t row) const noexcept { return rows_[row].retained.size(); }

 private:
  struct Row {
    elem::SingleWriterSingleReaderQueue<KernelBuffer> queue{kRingSlots};
    KernelBuffer held;  // audio thread only
    std::string missingKey;
    std::string error;
    std::string lastReported;
    // Written by the audio thread after each take: the serial of the entry it holds (0: none yet).
    std::atomic<std::uint64_t> heldSerial{0};
    // Control thread only: the serial of the last entry queued, and every resource queued that the
    // audio thread may still reference, by serial.
    std::uint64_t lastSerial = 0;
    std::vector<KernelBuffer> retained;
  };

  // Entries older than the one the audio thread holds were dropped by it, in the take that moved on.
  static void collect(Row& r) {
    const std::uint64_t held = r.heldSerial.load(std::memory_order_acquire);
    std::erase_if(r.retained, [held](const KernelBuffer& kept) { return kept.serial < held; });
  }

  void queue(Row& r, std::shared_ptr<elem::SharedResource> resource, double start) {
    collect(r);
    KernelBuffer entry{resource, start, r.lastSerial + 1};
    // A full ring loses the change; the audio thread keeps what it has.
    if (!r.queue.push(std::move(entry))) return;
    ++r.lastSerial;
    if (resource) r.retained.push_back(KernelBuffer{std::move(resource), start, r.lastSerial});
  }

  std::array<Row, Rows> rows_;
};

// The props of a kernel whose only properties are its files.
struct FileProps {
  KernelFiles<1> files;

  // Called on the audio thread.
  [[nodiscard]] PropsSnapshot<NoSnapshot, FileProps> snapshot() noexcept { return {{}, this}; }
};

// Control thread: the file property of a node, given its name and whether [key, start] is allowed.
// A refused key-only value leaves the audio thread's resource alone; a refused [key, start] value
// drops it. Returns false when key is not the file property.
template <std::size_t Rows>
bool setFileProperty(KernelFiles<Rows>& files, std::string_view property, bool allowStart, const std::string& key,
                     const elem::js::Value& value, const elem::SharedResourceMap& resources) {
  if (key != property) return false;
  std::string resourceKey;
  double start = 0.0;
  std::string error = readFileProp(value, property, resourceKey, start, allowStart);
  if (!error.empty()) {
    if (allowStart) {
      files.refuse(0, std::move(error));
    } else {
      files.complain(0, std::move(error));
    }
    return true;
  }
  files.hold(0, resourceKey, resources.get(resourceKey), start);
  return true;
}

// Channel 0 of a resource, empty when there is none.
[[nodiscard]] inline std::span<const float> channelZero(const elem::SharedResource* resource) noexcept {
  if (resource == nullptr || resource->numChannels() == 0) return {};
  return resource->getChannelData(0);
}

}  // namespace tavrin::kernels
