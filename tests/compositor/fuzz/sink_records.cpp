// The frame sink's callbacks on arbitrary records, as a player thread would call them: any sizes, plane
// counts and descriptor fields. No record may be read past its end, every queued descriptor must be a live
// close-on-exec duplicate (or the handed-over fence), and nothing may stay open once the events are dropped.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "player/compositor/sink/Callbacks.h"
#include "player/compositor/sink/Queue.h"

namespace {

namespace compositor = tavrin::shell::player::compositor;
namespace sink = tavrin::shell::player::compositor::sink;

int sinkFuzzOpenDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

struct SinkFuzzInput {
  const uint8_t* data;
  size_t size;
  uint8_t byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  // Up to `count` bytes into `out`; the rest of it stays as it was.
  void bytes(void* out, size_t count) {
    const size_t n = count < size ? count : size;
    std::memcpy(out, data, n);
    data += n;
    size -= n;
  }
};

// A descriptor field as a player could fill it: its own live descriptor, none, one it closed, or any number.
int32_t sinkFuzzPlaneFd(SinkFuzzInput& in, std::vector<int>& owned) {
  switch (in.byte() % 4) {
    case 0: {
      const int fd = memfd_create("tavrin-fuzz-plane", MFD_CLOEXEC);
      owned.push_back(fd);
      return fd;
    }
    case 1:
      return -1;
    case 2: {
      const int fd = memfd_create("tavrin-fuzz-closed", MFD_CLOEXEC);
      close(fd);
      return fd;
    }
    default: {
      int32_t raw = 0;
      in.bytes(&raw, sizeof raw);
      return raw;
    }
  }
}

bool sinkFuzzCloseOnExec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  return flags != -1 && (flags & FD_CLOEXEC) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SinkFuzzInput in{data, size};
  const int before = sinkFuzzOpenDescriptors();
  std::vector<int> owned;  // the player's own descriptors, which stay the player's
  std::vector<int> handedOver;
  while (in.size > 0) {
    void* user = reinterpret_cast<void*>(static_cast<uintptr_t>(in.byte()));
    switch (in.byte() % 4) {
      case 0: {
        // Exactly as long as the layout, as the player's records are; the size field may say otherwise.
        auto record = std::make_unique<TavrinPlayerFrameBuffer>();
        in.bytes(record.get(), sizeof *record);
        for (auto& plane : record->planes) plane.fd = sinkFuzzPlaneFd(in, owned);
        sink::buffer_added(user, record.get());
        break;
      }
      case 1: {
        auto record = std::make_unique<TavrinPlayerFrameReady>();
        in.bytes(record.get(), sizeof *record);
        const bool live = in.byte() % 2 == 0;
        record->fenceFd = live ? memfd_create("tavrin-fuzz-fence", MFD_CLOEXEC) : -1;
        // The fence passes to the shell once the record's size covers its field.
        if (live && record->size < 12) owned.push_back(record->fenceFd);
        if (live && record->size >= 12) handedOver.push_back(record->fenceFd);
        sink::frame_ready(user, record.get());
        break;
      }
      case 2: {
        uint32_t id = 0;
        in.bytes(&id, sizeof id);
        sink::buffer_removed(user, id);
        break;
      }
      default:
        sink::buffer_added(user, nullptr);
        sink::frame_ready(user, nullptr);
        break;
    }
  }

  {
    auto events = sink::take();
    for (const auto& [generation, event] : events) {
      if (generation > 255) __builtin_trap();
      if (const auto* added = std::get_if<compositor::Added>(&event)) {
        if (added->buffer.size < 104 || added->fds.size() > 4) __builtin_trap();
        for (const auto& fd : added->fds) {
          if (!sinkFuzzCloseOnExec(fd.get())) __builtin_trap();
        }
      } else if (const auto* ready = std::get_if<compositor::Ready>(&event)) {
        if (ready->frame.size < 36) __builtin_trap();
        if (ready->fence && fcntl(ready->fence.get(), F_GETFD) == -1) __builtin_trap();
      }
    }
  }
  for (int fd : owned) close(fd);
  for (int fd : handedOver) {
    if (fcntl(fd, F_GETFD) != -1) __builtin_trap();  // left open by the shell
  }
  if (sinkFuzzOpenDescriptors() != before) __builtin_trap();
  return 0;
}
