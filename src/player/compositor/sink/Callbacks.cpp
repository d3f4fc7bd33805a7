#include "player/compositor/sink/Callbacks.h"

#include <fcntl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "player/compositor/sink/Queue.h"

namespace tavrin::shell::player::compositor::sink {

namespace {

uint64_t generationOf(void* user) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(user)); }

constexpr uint32_t kFenceFieldEnd = offsetof(TavrinPlayerFrameReady, fenceFd) + sizeof(int32_t);

}  // namespace

void buffer_added(void* user, const TavrinPlayerFrameBuffer* buffer) noexcept {
  if (buffer == nullptr) return;
  // A record shorter than its layout is not read any further than its size field.
  if (buffer->size < kBufferRecordSize) return;
  Added added;
  std::memcpy(&added.buffer, buffer, kBufferRecordSize);
  const uint32_t planes = std::min<uint32_t>(added.buffer.planeCount, 4);
  added.fds.reserve(planes);
  for (uint32_t k = 0; k < planes; ++k) {
    const int fd = added.buffer.planes[k].fd;
    const int copy = fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      // Plane k's descriptor must stay at position k: a gap queues no descriptors, so the import fails
      // cleanly instead of using one plane's memory for another.
      added.fds.clear();
      break;
    }
    added.fds.emplace_back(copy);
  }
  push(generationOf(user), std::move(added));
}

void buffer_removed(void* user, uint32_t id) noexcept { push(generationOf(user), Removed{id}); }

void frame_ready(void* user, const TavrinPlayerFrameReady* ready) noexcept {
  if (ready == nullptr) return;
  const uint32_t size = ready->size;
  if (size < kReadyRecordSize) {
    // The fence is ours as soon as the record holds it; a short record is dropped, its fence closed.
    if (size >= kFenceFieldEnd && ready->fenceFd >= 0) Fd discarded(ready->fenceFd);
    return;
  }
  Ready event;
  std::memcpy(&event.frame, ready, kReadyRecordSize);
  event.received = Clock::now();
  event.fence = Fd(event.frame.fenceFd);
  push(generationOf(user), std::move(event));
}

void set_callbacks(TavrinPlayerFrameSink& record) {
  record.bufferAdded = &buffer_added;
  record.bufferRemoved = &buffer_removed;
  record.frameReady = &frame_ready;
}

}  // namespace tavrin::shell::player::compositor::sink
