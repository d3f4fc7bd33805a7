#pragma once
// The WebGPU state of one player runtime, made by the "webgpu" installer and found again from the runtime by
// the bindings that draw into canvases; and the process-wide counters of the binding objects' releases.

#include <jsi/jsi.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "gpu/NativeObject.h"
#include "gpu/PlayerGpu.h"
#include "gpu/PlayerGpuPump.h"
#include "gpu/PlayerTextureReadback.h"
#include "runtime/JsReleaseQueue.h"

namespace tavrin::player {

namespace jsi = facebook::jsi;

struct PlayerCanvasState;

// The bytes of read answers the program let go of, kept for the next answer of the same size: fresh ones
// would fault in every page of the canvas again. A collection gives back every answer dropped since the one
// before, a score or so at 720p, so a few would not last until the next. Any thread.
class PlayerReadBuffers {
 public:
  static constexpr size_t kMostKeptBytes = 64u << 20;
  // A kept buffer of that size, or a new one.
  PixelBytes take(size_t size);
  void give(PixelBytes bytes);

 private:
  std::mutex mutex_;
  std::vector<PixelBytes> kept_;  // oldest first
  size_t keptBytes_ = 0;
};

// Bytes published once and never written again, which answers map privately: answers of a canvas nothing wrote
// in between share its pages, and a page the program writes into is copied then, alone. Any thread.
class SharedPixels {
 public:
  // What one runtime holds published at most: a larger canvas is copied for every read.
  static constexpr size_t kMostBytes = 64u << 20;
  // Empty past kMostBytes, or when the system refuses the memory.
  static std::shared_ptr<const SharedPixels> publish(const PixelBytes& bytes);
  ~SharedPixels();
  SharedPixels(const SharedPixels&) = delete;
  SharedPixels& operator=(const SharedPixels&) = delete;
  size_t size() const { return size_; }
  // A private, writable view of the bytes, to be let go with munmap; null when it cannot be mapped.
  uint8_t* map() const;

 private:
  SharedPixels(int fd, size_t size) : fd_(fd), size_(size) {}
  int fd_;
  size_t size_;
};

// Let go before the runtime ends (the script host releases its installers' results first): the GPU is shut
// down then.
struct PlayerWebGpu {
  ~PlayerWebGpu();
  std::shared_ptr<PlayerGpu> gpu;
  std::shared_ptr<PlayerGpuPump> pump;
  // The program's read-backs of canvases; JS thread.
  PlayerReadbackStaging readStaging;
  // The bytes of the last read-back of a canvas, which its texture holds while wgpu::textureWrites() answers
  // `writes`: a canvas read again without anything drawn in between needs no GPU.
  struct LastRead {
    std::weak_ptr<const void> texture;
    uint64_t writes = 0;
    PixelBytes bytes;
  } lastRead;
  std::shared_ptr<PlayerReadBuffers> readBuffers = std::make_shared<PlayerReadBuffers>();
  // The texture the last read answered for, at which count of writes; and, once it was read again with nothing
  // written in between, its bytes published for the reads after.
  struct Answered {
    std::weak_ptr<const void> texture;
    uint64_t writes = 0;
    std::shared_ptr<const SharedPixels> pixels;
  } answered;
  // Answers a read of the canvas without the GPU when whoever drew it last knows what its texture holds; false
  // to read it back. Set by the drawing binding (may be empty); JS thread.
  std::function<bool(const PlayerCanvasState&, PixelBytes&)> readDrawn;
};

// JS thread. The runtime keeps only a weak reference: empty once the installer's result is let go, or
// when the installer never ran in this runtime.
void storePlayerWebGpu(jsi::Runtime& runtime, const std::shared_ptr<PlayerWebGpu>& webGpu);
std::shared_ptr<PlayerWebGpu> findPlayerWebGpu(jsi::Runtime& runtime);

struct WebGpuReleaseStats {
  uint64_t releasesQueued = 0;
  uint64_t releasesQueuedOffJsThread = 0;
  uint64_t objectsDestroyed = 0;
  uint64_t objectsDestroyedOffJsThread = 0;
};

// Any thread.
WebGpuReleaseStats readWebGpuReleaseStats();

// The binding's destroyed-object hook that counts; any thread.
void onObjectDestroyed(const char* className);

// A release scheduler that counts each release and hands it to the queue, which runs it on the JS thread
// after the current task (at once while the queue is closing). Any thread.
rnwgpu::ReleaseSchedulerFunction countedReleaseScheduler(std::shared_ptr<JsReleaseQueue> releases);

}  // namespace tavrin::player
