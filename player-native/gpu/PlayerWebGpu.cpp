/*
 * Lends out and takes back the byte buffers of canvas read-backs, publishes pixels through an
 * anonymous memory file, and finds a runtime's WebGPU state again from the runtime. The runtime's
 * entry is a weak reference, so the installer's result alone decides how long that state lives.
 * The release counters are atomics shared by the whole process, so the binding's hooks can bump
 * them from whichever thread they run on.
 */
#include "gpu/PlayerWebGpu.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <utility>

#include "runtime/JsThread.h"

namespace tavrin::player {

namespace {

const jsi::UUID kPlayerWebGpuUUID{0x90ce439c, 0xd7a5, 0x492c, 0xa8c3, 0xecb68212456b};

struct RuntimeHandle {
  std::weak_ptr<PlayerWebGpu> webGpu;
};

std::atomic<uint64_t> releasesQueued{0};
std::atomic<uint64_t> releasesQueuedOffJsThread{0};
std::atomic<uint64_t> objectsDestroyed{0};
std::atomic<uint64_t> objectsDestroyedOffJsThread{0};

}  // namespace

// Only an exact size matches, so the caller gets a buffer whose size() is what it asked for. The
// contents are left over from an earlier answer or were never set, so the caller has to write
// every byte.
PixelBytes PlayerReadBuffers::take(size_t size) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // The newest first: its pages may still be in the cache.
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
      if (it->size() != size) continue;
      PixelBytes taken = std::move(*it);
      // A reverse iterator's base() is the element after the one it shows, so stepping once more
      // first makes base() land on the taken element itself.
      kept_.erase(std::next(it).base());
      keptBytes_ -= taken.size();
      // The new buffer below is allocated after the lock is gone, so a large allocation does not
      // hold up other threads.
      return taken;
    }
  }
  return PixelBytes(size);
}

void PlayerReadBuffers::give(PixelBytes bytes) {
  if (bytes.empty() || bytes.size() > kMostKeptBytes) return;
  std::lock_guard<std::mutex> hold(mutex_);
  // Drops from the oldest end until the new buffer fits. With three buffers of 16 MiB kept and one
  // of 32 MiB given, 48 + 32 is over 64, so one goes and 32 + 32 fits. The index cannot run past
  // the end: with all dropped keptBytes_ is 0, and the size check above lets the new buffer fit
  // alone.
  size_t drop = 0;
  while (keptBytes_ + bytes.size() > kMostKeptBytes) keptBytes_ -= kept_[drop++].size();
  kept_.erase(kept_.begin(), kept_.begin() + std::ptrdiff_t(drop));
  keptBytes_ += bytes.size();
  kept_.push_back(std::move(bytes));
}

std::shared_ptr<const SharedPixels> SharedPixels::publish(const PixelBytes& bytes) {
  if (bytes.empty() || bytes.size() > kMostBytes) return nullptr;
  const int fd = ::memfd_create("tavrin-pixels", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  // Owns the descriptor from here on, so each early return below closes it through the destructor.
  std::shared_ptr<const SharedPixels> published(new SharedPixels(fd, bytes.size()));
  if (::ftruncate(fd, off_t(bytes.size())) != 0) return nullptr;
  // Shared, so that the copy lands in the memory file itself; a private mapping would keep it from
  // the views mapped later.
  void* at = ::mmap(nullptr, bytes.size(), PROT_WRITE, MAP_SHARED, fd, 0);
  if (at == MAP_FAILED) return nullptr;
  std::memcpy(at, bytes.data(), bytes.size());
  ::munmap(at, bytes.size());
  return published;
}

SharedPixels::~SharedPixels() { ::close(fd_); }

uint8_t* SharedPixels::map() const {
  // A mapping outlives the closing of its descriptor, so a view stays valid after this object is
  // gone. The caller needs size() to unmap it.
  void* at = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd_, 0);
  return at == MAP_FAILED ? nullptr : static_cast<uint8_t*>(at);
}

PlayerWebGpu::~PlayerWebGpu() {
  // An explicit shutdown, because other holders of the shared PlayerGpu can outlive this object.
  if (gpu) gpu->shutdown();
}

void storePlayerWebGpu(jsi::Runtime& runtime, const std::shared_ptr<PlayerWebGpu>& webGpu) {
  runtime.setRuntimeData(kPlayerWebGpuUUID, std::make_shared<RuntimeHandle>(RuntimeHandle{webGpu}));
}

std::shared_ptr<PlayerWebGpu> findPlayerWebGpu(jsi::Runtime& runtime) {
  auto handle = std::static_pointer_cast<RuntimeHandle>(runtime.getRuntimeData(kPlayerWebGpuUUID));
  return handle ? handle->webGpu.lock() : nullptr;
}

WebGpuReleaseStats readWebGpuReleaseStats() {
  // Four separate loads, not one snapshot: a release counted between them can show in one number
  // and not in another.
  return {releasesQueued.load(), releasesQueuedOffJsThread.load(), objectsDestroyed.load(),
          objectsDestroyedOffJsThread.load()};
}

void onObjectDestroyed(const char*) {
  objectsDestroyed.fetch_add(1);
  if (!JsThread::isJsThread()) objectsDestroyedOffJsThread.fetch_add(1);
}

rnwgpu::ReleaseSchedulerFunction countedReleaseScheduler(std::shared_ptr<JsReleaseQueue> releases) {
  return [releases = std::move(releases)](rnwgpu::ReleaseAction action) {
    // Counted before the hand-over, since the queue may run the action at once while it is
    // closing.
    releasesQueued.fetch_add(1);
    if (!JsThread::isJsThread()) releasesQueuedOffJsThread.fetch_add(1);
    releases->handOver(std::move(action));
  };
}

}  // namespace tavrin::player
