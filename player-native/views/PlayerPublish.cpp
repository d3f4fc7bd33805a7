/*
 * Offers each presented canvas to the host's sinks, each at its own frame rate, as a GPU copy into
 * a shared texture or as pixels read back to memory. Host threads swap sinks in and out of the
 * slots under the mutex, while publish works on a copy of the slots, so host callbacks run without
 * the lock. A read-back holds its sink by shared pointer until the buffer map settles, then checks
 * that the sink is still attached and that the view was not hidden meanwhile before it delivers.
 */
#include "views/PlayerPublish.h"

#include <algorithm>

#include "gpu/RuntimeContext.h"
#include "media/PlayerLiveSources.h"
#include "runtime/PlayerEnums.h"
#include "runtime/PlayerRecords.h"

namespace tavrin::player {

namespace {

constexpr uint64_t kNanosPerSecond = 1'000'000'000;

bool isBgra(const std::string& format) { return format == "bgra8unorm" || format == "bgra8unorm-srgb"; }

// Read-back buffers of one runtime that finished their map, kept for later publishes of the same size on the
// same device: a fresh buffer costs its creation and zero fill on the JS thread. JS thread only; the runtime
// owns it, so the buffers go with the runtime.
struct PublishStagingPool {
  static constexpr size_t kMaxIdle = 3;
  struct Idle {
    wgpu::Buffer buffer;
    uint64_t size = 0;
    uint64_t device = 0;
  };
  std::vector<Idle> idle;

  // Reuses a buffer only on an exact match of size and device serial; a serial of 0 never matches,
  // so such a device gets a new buffer each time. The buffer leaves the list here, so no two
  // read-backs share one.
  wgpu::Buffer take(const wgpu::Device& device, uint64_t size) {
    const uint64_t key = device.serial();
    for (auto it = idle.begin(); it != idle.end(); ++it) {
      if (it->size != size || it->device != key || key == 0) continue;
      wgpu::Buffer buffer = std::move(it->buffer);
      idle.erase(it);
      return buffer;
    }
    return device.createBuffer({{}, wgpu::BufferUsage::MapRead | wgpu::BufferUsage::CopyDst, size, false});
  }
  // The caller must unmap the buffer first, since a mapped buffer cannot be the target of a later
  // copy. A fourth idle buffer pushes out the oldest.
  void give(const wgpu::Device& device, wgpu::Buffer buffer, uint64_t size) {
    if (idle.size() == kMaxIdle) {
      idle.front().buffer.destroy();
      idle.erase(idle.begin());
    }
    idle.push_back({std::move(buffer), size, device.serial()});
  }
};

const jsi::UUID kPublishStagingUUID{0x3d7c52a0, 0x91e4, 0x4b6f, 0xa2d8, 0x5f0c81e94b27};

// The cast is unchecked, so nothing else may be stored under this UUID.
std::shared_ptr<PublishStagingPool> publishStagingPool(jsi::Runtime& runtime) {
  auto pool = std::static_pointer_cast<PublishStagingPool>(runtime.getRuntimeData(kPublishStagingUUID));
  if (!pool) {
    pool = std::make_shared<PublishStagingPool>();
    runtime.setRuntimeData(kPublishStagingUUID, pool);
  }
  return pool;
}

}  // namespace

std::string_view toString(TavrinPlayerPublishTarget target) { return publishTargetName(target); }

struct PlayerPublish::Sink {
  Sink(TavrinPlayerPublishTarget target, const PlayerPublishSinkIn& record,
       std::shared_ptr<SharedTextureHandle> texture, std::shared_ptr<std::atomic<uint64_t>> hidden)
      : target(target),
        record(record),
        texture(std::move(texture)),
        hidden(std::move(hidden)),
        interval(kNanosPerSecond / record.framesPerSecond) {}
  // The sink dies with its last reference (a read-back in flight holds one): only then is it let go.
  ~Sink() {
    if (record.released) record.released(record.user);
  }

  const TavrinPlayerPublishTarget target;
  const PlayerPublishSinkIn record;
  const std::shared_ptr<SharedTextureHandle> texture;  // mode 1
  // Shared with the publisher rather than pointed to, because a read-back can outlive the
  // publisher and still compares this count.
  const std::shared_ptr<std::atomic<uint64_t>> hidden;
  // In nanoseconds, rounded down: 60 frames per second gives 16,666,666. The rate must not be
  // zero, as the constructor divides by it.
  const uint64_t interval;
  // JS thread only.
  uint64_t nextDue = 0;
  bool readBackPending = false;
  // Any thread.
  std::atomic<bool> fallenBack{false};
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> skipped{0};
  std::atomic<uint64_t> failed{0};
  std::atomic<bool> detached{false};
};

PublishCanvas gpuPublishCanvas(const wgpu::Device& device, const wgpu::Texture& texture,
                               std::shared_ptr<rnwgpu::async::RuntimeContext> context) {
  PublishCanvas canvas;
  canvas.device = device;
  canvas.texture = texture;
  // Without a device or texture, read stays empty, and readBack starts nothing for such a canvas.
  if (!device || !texture) return canvas;
  canvas.format = texture.format();
  canvas.width = texture.width();
  canvas.height = texture.height();
  canvas.read = [device, texture, context = std::move(context), width = canvas.width, height = canvas.height,
                 bgra = isBgra(canvas.format)](PublishCanvas::Done done) {
    // WebGPU wants the row pitch of a copy in multiples of 256 bytes: a row of 100 pixels holds
    // 400 bytes but needs at least 512. Readers must step by pitch, not by width.
    const uint64_t pitch = readbackRowPitch(width), size = pitch * height;
    const std::shared_ptr<PublishStagingPool> pool = publishStagingPool(device.runtime());
    wgpu::Buffer buffer = pool->take(device, size);
    wgpu::CommandEncoder encoder = device.createCommandEncoder();
    encoder.copyTextureToBuffer({texture, 0, {}}, {buffer, 0, uint32_t(pitch), height}, {width, height, 1});
    device.getQueue().submit({encoder.finish()});
    // Paired with onTaskSettled in the map callback, which runs on failure too.
    if (context) context->addPendingWork();
    buffer.mapAsync(wgpu::MapMode::Read, 0, size, wgpu::CallbackMode::AllowProcessEvents,
                    [buffer, device, weakPool = std::weak_ptr<PublishStagingPool>(pool), context,
                     done = std::move(done), pitch, size, width, height, bgra](wgpu::MapAsyncStatus status,
                                                                                std::string_view) mutable {
                      if (context) context->onTaskSettled(true);
                      const uint8_t* mapped =
                          status == wgpu::MapAsyncStatus::Success ? buffer.getConstMappedRange(0, size) : nullptr;
                      const PlayerTextureRows rows{mapped, pitch, width, height, bgra};
                      // Must come before unmap, since the rows point into the mapped range.
                      done(mapped ? &rows : nullptr);
                      // The weak reference keeps a read-back in flight from prolonging the pool's
                      // life. If the pool is gone or the map failed, the buffer is destroyed
                      // instead of kept.
                      const std::shared_ptr<PublishStagingPool> kept = mapped ? weakPool.lock() : nullptr;
                      if (kept) {
                        buffer.unmap();
                        kept->give(device, std::move(buffer), size);
                      } else {
                        buffer.destroy();
                      }
                    });
  };
  return canvas;
}

PlayerPublish::~PlayerPublish() { clear(); }

uint64_t PlayerPublish::nextDue(uint64_t due, uint64_t interval, uint64_t now) {
  // With an interval of 10 and a due time of 100, a frame at 103 gives 110, which keeps the
  // cadence. A frame at 150 gives 155, so a late sink does not catch up in a burst.
  return std::max(due + interval, now + interval / 2);
}

TavrinPlayerStatus PlayerPublish::attach(TavrinPlayerPublishTarget target, const TavrinPlayerPublishSink& record) {
  if (target > kMaxPublishTarget) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  const auto read = PlayerPublishSinkIn::read(&record);
  if (!read) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  std::shared_ptr<SharedTextureHandle> texture;
  if (read->mode == PlayerPublishSinkIn::kModeSharedTexture) {
    std::string error;
    texture = SharedTextureHandle::hold(&record.texture, error);
    if (!texture)
      return importsSharedTexture(read->texture->kind) ? TAVRIN_PLAYER_INVALID_ARGUMENT : TAVRIN_PLAYER_NOT_IMPLEMENTED;
  }
  auto sink = std::make_shared<Sink>(target, *read, std::move(texture), hidden_);
  // Declared outside the locked block so the old sink dies after the unlock: its released callback
  // may call back into this object, and the mutex is not recursive.
  std::shared_ptr<Sink> replaced;
  {
    std::lock_guard lock(mutex_);
    replaced = take(target);
    slots_[target] = std::move(sink);
  }
  return TAVRIN_PLAYER_OK;
}

TavrinPlayerStatus PlayerPublish::detach(TavrinPlayerPublishTarget target) {
  if (target > kMaxPublishTarget) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  std::shared_ptr<Sink> taken;
  {
    std::lock_guard lock(mutex_);
    taken = take(target);
  }
  return TAVRIN_PLAYER_OK;
}

// Marking the sink detached matters because a read-back in flight may keep it alive after its slot
// is empty.
std::shared_ptr<PlayerPublish::Sink> PlayerPublish::take(size_t target) {
  std::shared_ptr<Sink> taken = std::move(slots_[target]);
  if (taken) taken->detached = true;
  return taken;
}

bool PlayerPublish::attached() const {
  std::lock_guard lock(mutex_);
  return std::any_of(slots_.begin(), slots_.end(), [](const auto& sink) { return sink != nullptr; });
}

PlayerPublish::Slots PlayerPublish::snapshot() const {
  std::lock_guard lock(mutex_);
  return slots_;
}

void PlayerPublish::publish(const PublishCanvas& canvas, uint64_t timeNs) {
  const std::string& f = canvas.format;
  if (f != "rgba8unorm" && f != "rgba8unorm-srgb" && !isBgra(f)) return;
  for (const auto& sink : snapshot()) {
    if (!sink || timeNs < sink->nextDue) continue;
    // Moved on before the attempt, so a failed or skipped frame uses up its turn as well.
    sink->nextDue = nextDue(sink->nextDue, sink->interval, timeNs);
    if (sink->record.mode == PlayerPublishSinkIn::kModeSharedTexture && !sink->fallenBack) {
      // A failed copy falls back only if the host gave a frame callback; this same canvas is then
      // read back, and the sink stays on read-back for good. Without the callback, the copy is
      // tried again at the next due time.
      if (copyShared(*sink, canvas, timeNs) || !sink->record.frame) continue;
      sink->fallenBack = true;
    }
    if (sink->readBackPending) {
      ++sink->skipped;
      continue;
    }
    readBack(sink, canvas, timeNs);
  }
}

bool PlayerPublish::copyShared(Sink& sink, const PublishCanvas& canvas, uint64_t timeNs) {
  std::string error;
  if (!sink.texture || !sink.texture->copyFrom(canvas.device, canvas.texture, error)) {
    ++sink.failed;
    return false;
  }
  ++sink.frames;
  if (sink.record.copied) sink.record.copied(sink.record.user, timeNs);
  return true;
}

void PlayerPublish::readBack(const std::shared_ptr<Sink>& sink, const PublishCanvas& canvas, uint64_t timeNs) {
  // Leaves before the pending flag is set, since only the read's callback clears it.
  if (canvas.width == 0 || canvas.height == 0 || !canvas.read) return;
  sink->readBackPending = true;
  const uint64_t hiddenAt = sink->hidden->load();
  canvas.read([sink, hiddenAt, timeNs](const PlayerTextureRows* rows) {
    sink->readBackPending = false;
    if (!rows) {
      ++sink->failed;
      return;
    }
    // If the count was 4 at the start and is 5 now, the view was hidden in between and the frame
    // is dropped without being counted.
    if (sink->detached || sink->hidden->load() != hiddenAt) return;
    LiveFrameView view{rows->width, rows->height, uint32_t(rows->pitch), rows->data, 0, 0};
    LiveFrame fitted = copyLiveFrame(view, sink->record.maxSide);
    // Converts in place, treating the whole fitted image as one row: 640 by 360 is 921,600 bytes,
    // or 230,400 pixels.
    if (rows->bgra) copyPixelRow(fitted.pixels.data(), fitted.pixels.data(), fitted.pixels.size() / 4, true);
    ++sink->frames;
    TavrinPlayerFrame frame{};
    frame.size = sizeof frame;
    frame.width = fitted.width;
    frame.height = fitted.height;
    frame.bytesPerRow = fitted.width * 4;
    // Points into the local copy, so the host may use the pixels only until its callback returns.
    frame.pixels = fitted.pixels.data();
    frame.sourceWidth = fitted.sourceWidth;
    frame.sourceHeight = fitted.sourceHeight;
    sink->record.frame(sink->record.user, &frame, timeNs);
  });
}

std::vector<PublishState> PlayerPublish::states() const {
  std::vector<PublishState> states;
  for (const auto& sink : snapshot()) {
    if (!sink) continue;
    PublishState state;
    state.target = sink->target;
    state.mode = sink->fallenBack ? PlayerPublishSinkIn::kModeReadBack : sink->record.mode;
    state.published = sink->frames;
    state.skipped = sink->skipped;
    state.failed = sink->failed;
    // Without a state callback both tallies stay at -1.
    if (sink->record.state) sink->record.state(sink->record.user, &state.first, &state.second);
    states.push_back(state);
  }
  return states;
}

void PlayerPublish::clear() {
  // Outlives the lock, so the sinks are let go only after the mutex is free.
  Slots taken;
  {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < kTargets; ++i) taken[i] = take(i);
  }
}

void PlayerPublish::noteHidden() { ++*hidden_; }

}  // namespace tavrin::player
