#include "gpu/PlayerWebGpu.h"

#include <atomic>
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

PixelBytes PlayerReadBuffers::take(size_t size) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->size() != size) continue;
      PixelBytes taken = std::move(*it);
      kept_.erase(it);
      return taken;
    }
  }
  return PixelBytes(size);
}

void PlayerReadBuffers::give(PixelBytes bytes) {
  if (bytes.empty()) return;
  std::lock_guard<std::mutex> hold(mutex_);
  if (kept_.size() >= kMostKept) kept_.erase(kept_.begin());
  kept_.push_back(std::move(bytes));
}

PlayerWebGpu::~PlayerWebGpu() {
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
  return {releasesQueued.load(), releasesQueuedOffJsThread.load(), objectsDestroyed.load(),
          objectsDestroyedOffJsThread.load()};
}

void onObjectDestroyed(const char*) {
  objectsDestroyed.fetch_add(1);
  if (!JsThread::isJsThread()) objectsDestroyedOffJsThread.fetch_add(1);
}

rnwgpu::ReleaseSchedulerFunction countedReleaseScheduler(std::shared_ptr<JsReleaseQueue> releases) {
  return [releases = std::move(releases)](rnwgpu::ReleaseAction action) {
    releasesQueued.fetch_add(1);
    if (!JsThread::isJsThread()) releasesQueuedOffJsThread.fetch_add(1);
    releases->handOver(std::move(action));
  };
}

}  // namespace tavrin::player
