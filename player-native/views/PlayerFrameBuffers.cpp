/*
 * Hands canvas frames to a sink through pools of three reusable buffers. `present` is the path of
 * a frame: it sweeps old pools, finds or makes one that fits the target, picks a slot that is
 * neither lent nor still fenced, draws into it and lends it to the channel. `release` brings the
 * slot back from any thread, and a later `sweep` frees slots of retired pools once they are home.
 * The lock covers the pool list and the slots' `lent`, `freed` and fence hand-over, while drawing,
 * freeing and calls to the sink run outside it.
 */
#include "views/PlayerFrameBuffers.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "gpu/PlayerGpu.h"
#include "gpu/PlayerTextureReadback.h"
#include "runtime/PlayerEnums.h"

namespace tavrin::player {

namespace {

std::mutex& frameEnvironmentMutex() {
  static std::mutex mutex;
  return mutex;
}

// Read or replace this only while holding `frameEnvironmentMutex`. An empty function means the
// process environment is used.
FrameSinkEnvironment& frameEnvironmentReader() {
  static FrameSinkEnvironment read;
  return read;
}

// Resetting the descriptor to -1 makes a second call harmless, so a number the system has since
// reused is not closed by mistake.
void closeFrameFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A zero-timeout poll, repeated while interrupted.
bool frameFenceReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 && (p.revents & POLLIN);
}

// The serial stands for the device when pools are compared; 0 means no device, so two absent
// devices count as equal.
uint64_t frameDeviceKey(const wgpu::Device& device) { return device ? device.serial() : 0; }

bool offersFormat(const FrameSinkOffer& offer, uint32_t fourcc) {
  return std::find(offer.formats.begin(), offer.formats.end(), fourcc) != offer.formats.end();
}

// Each resource is stored in the slot as soon as it exists, so after a failure halfway the pool's
// destructor still finds and frees it. At 1920 by 1080 a row is 7680 bytes and the buffer 8294400.
bool makeCopySlot(FrameSlot& slot, uint32_t width, uint32_t height) {
  const size_t length = size_t(width) * 4 * height;
  const int fd = ::memfd_create("tavrin-player-frame", MFD_CLOEXEC);
  if (fd < 0) return false;
  slot.fd = fd;
  // A new memfd is empty, and touching mapped pages past the end of a file raises SIGBUS, so the
  // length has to be set before the mapping is used.
  if (::ftruncate(fd, off_t(length)) != 0) return false;
  void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapping == MAP_FAILED) return false;
  slot.mapping = static_cast<uint8_t*>(mapping);
  slot.mappedLength = length;
  slot.buffer.planeCount = 1;
  // The plane carries the slot's own descriptor number, not a duplicate: the slot remains the
  // owner, and `freeResources` closes it once.
  slot.buffer.planes[0] = {fd, 0, width * 4};
  return true;
}

}  // namespace

void setFrameSinkEnvironment(FrameSinkEnvironment read) {
  std::lock_guard lock(frameEnvironmentMutex());
  frameEnvironmentReader() = std::move(read);
}

std::optional<std::string> readFrameSinkEnvironment(const char* name) {
  {
    std::lock_guard lock(frameEnvironmentMutex());
    // The reader runs with the lock held, so it can't be replaced in mid-call. It must not call
    // back into either environment function, because the mutex isn't recursive.
    if (frameEnvironmentReader()) return frameEnvironmentReader()(name);
  }
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

void copyFrameRows(const PlayerTextureRows& source, uint8_t* destination, uint32_t width, uint32_t height) {
  if (source.width == 0 || source.height == 0) return;
  // Rows given whole have no band fields; a band knows where it lies in its texture.
  const uint32_t fullHeight = std::max(source.fullHeight, source.top + source.height);
  // Take a 1000-row texture sent as rows 0-599 and 600-999 into a buffer 1100 rows high. The first
  // band fills rows 0-599 and stops; the second is the last, so it fills 600-999 and then repeats
  // row 999 down to 1099.
  const bool lastBand = source.top + source.height >= fullHeight;
  // The destination rows this band fills: its own, and under the last band the rows that repeat the last one.
  const uint32_t first = source.top;
  const uint32_t end = lastBand ? height : std::min(height, source.top + source.height);
  // A band that starts at or below the buffer's bottom adds nothing. Past this check `own` is at
  // least 1, so neither the unsigned subtraction nor `own - 1` can wrap.
  if (first >= end) return;
  const uint32_t own = std::min(end, source.top + source.height) - first;
  // The bulk copy needs identical row layout on both sides: RGBA order, equal width and no padding
  // between rows. Anything else goes row by row below.
  if (!source.bgra && source.width == width && source.pitch == uint64_t(width) * 4) {
    // One large copy lets the C library stream it past the cache: the sink reads it in another process.
    std::memcpy(destination + size_t(first) * width * 4, source.data, size_t(width) * 4 * own);
    const uint8_t* last = destination + (size_t(first) + own - 1) * width * 4;
    for (uint32_t y = first + own; y < end; ++y) std::memcpy(destination + size_t(y) * width * 4, last, size_t(width) * 4);
    return;
  }
  const uint32_t copied = std::min(source.width, width);
  for (uint32_t y = first; y < end; ++y) {
    // Clamping the row index to the band's last row is what repeats that row under a source that
    // is too short.
    const uint8_t* from = source.data + std::min(y - source.top, source.height - 1) * source.pitch;
    uint8_t* to = destination + size_t(y) * width * 4;
    copyPixelRow(from, to, copied, source.bgra);
    if (copied == width) continue;
    // The source width was checked to be nonzero, so there is a last copied pixel to repeat to the
    // right edge.
    const uint8_t* lastPixel = to + size_t(copied - 1) * 4;
    for (uint32_t x = copied; x < width; ++x) std::memcpy(to + size_t(x) * 4, lastPixel, 4);
  }
}

FramePool::FramePool(std::shared_ptr<FrameSinkChannel> channel_, TavrinPlayerFrameRoute route_, uint32_t width_,
                     uint32_t height_, wgpu::Device device_, std::shared_ptr<PlayerGpu> gpu_)
    : channel(std::move(channel_)),
      route(route_),
      width(width_),
      height(height_),
      device(std::move(device_)),
      gpu(std::move(gpu_)) {
  linuxFrameSinkCounters().pools.fetch_add(1);
}

FramePool::~FramePool() {
  for (FrameSlot& slot : slots) freeResources(slot);
  linuxFrameSinkCounters().pools.fetch_sub(1);
}

void FramePool::freeResources(FrameSlot& slot) {
  if (slot.resourcesReleased) return;
  slot.resourcesReleased = true;
  if (slot.mapping) ::munmap(slot.mapping, slot.mappedLength);
  slot.mapping = nullptr;
  closeFrameFd(slot.fd);
  closeFrameFd(slot.releaseFence);
  // A slot has an id only once its pool was completed and counted, so dropping a half-made pool
  // leaves the slot counter alone.
  if (slot.id != 0) linuxFrameSinkCounters().slots.fetch_sub(1);
}

void FramePool::waitIdle() {
  // Only the shared-memory routes hand buffers to the GPU; the copy route's are written by the processor
  // after the read-back has already waited for the GPU.
}

std::shared_ptr<FramePool> PlayerFrameBuffers::makePool(PlayerFrameSinkTarget& target, TavrinPlayerFrameRoute route,
                                                        bool strict, const wgpu::Device& device,
                                                        const std::shared_ptr<PlayerGpu>& gpu, uint32_t width,
                                                        uint32_t height) {
  if (!target.channel) return nullptr;
  const FrameSinkOffer& offer = target.channel->offer();
  // Only the strict pass checks the format. A forced route, or one settled earlier, skips this
  // test.
  if (strict && !offersFormat(offer, kFrameFourccAb24)) return nullptr;
  auto pool = std::make_shared<FramePool>(target.channel, route, width, height, device, gpu);
  pool->syncFileFences = device && device.hasFeature("shared-fence-sync-fd");
  pool->sinkWaits = offer.hostFlag != 0;

  // This route is refused in both modes, so forcing it leads to the failure branch in `choose`.
  if (route == TAVRIN_PLAYER_ROUTE_DMABUF) {
    if (strict && (!device || !device.hasFeature("shared-texture-memory-dma-buf") || !pool->syncFileFences))
      return nullptr;
    // GBM buffers would have to be imported into the device as shared texture memory, which this GPU layer
    // cannot do, whatever the adapter says.
    return nullptr;
  }
  if (route == TAVRIN_PLAYER_ROUTE_OPAQUE) {
    const bool anyUuid = std::any_of(offer.deviceUuid.begin(), offer.deviceUuid.end(), [](uint8_t b) { return b; });
    if (strict && (!device || !device.hasFeature("shared-texture-memory-opaque-fd") ||
                   !device.hasFeature("shared-fence-vk-semaphore-opaque-fd") || !anyUuid))
      return nullptr;
    // The own Vulkan device needs the instance under the WebGPU device, which this GPU layer does not expose.
    return nullptr;
  }

  for (FrameSlot& slot : pool->slots) {
    slot.buffer.size = sizeof(TavrinPlayerFrameBuffer);
    slot.buffer.width = width;
    slot.buffer.height = height;
    slot.buffer.route = route;
    slot.buffer.fourcc = kFrameFourccAb24;
    // Descriptor 0 is a valid one, so unused planes are marked with -1. `makeCopySlot` then fills
    // in plane 0.
    for (TavrinPlayerFramePlane& plane : slot.buffer.planes) plane.fd = -1;
    if (!makeCopySlot(slot, width, height)) {
      pool->waitIdle();
      // Returning drops the sole reference to the pool, and its destructor unmaps and closes
      // whatever the earlier slots already hold.
      return nullptr;
    }
  }
  {
    std::lock_guard lock(mutex_);
    for (FrameSlot& slot : pool->slots) {
      // Ids come from one counter shared by all pools, since `release` gets nothing but an id to
      // find the slot by. They are handed out after all three buffers exist.
      slot.id = nextId_++;
      slot.buffer.id = slot.id;
      linuxFrameSinkCounters().slots.fetch_add(1);
    }
  }
  linuxFrameSinkCounters().poolsMade.fetch_add(1);
  return pool;
}

void PlayerFrameBuffers::adopt(const std::shared_ptr<FramePool>& pool) {
  {
    // The pool is listed before its slots are announced, so a release can find them as soon as the
    // sink knows their ids.
    std::lock_guard lock(mutex_);
    pools_.push_back(pool);
  }
  for (const FrameSlot& slot : pool->slots) pool->channel->added(slot.buffer);
}

void PlayerFrameBuffers::freeSlots(FramePool& pool, bool all) {
  std::vector<FrameSlot*> picked;
  {
    std::lock_guard lock(mutex_);
    for (FrameSlot& slot : pool.slots) {
      if (slot.freed || (!all && slot.lent)) continue;
      // Once marked under the lock, a slot is neither picked by `present` nor matched by
      // `release`, so its resources can be freed below without the lock.
      slot.freed = true;
      picked.push_back(&slot);
    }
  }
  if (picked.empty()) return;
  pool.waitIdle();
  for (FrameSlot* slot : picked) pool.freeResources(*slot);
}

void PlayerFrameBuffers::sendRoute(PlayerFrameSinkTarget& target, std::optional<std::string_view> route,
                                   std::optional<std::string_view> reason,
                                   const std::vector<FrameRouteSkip>& skipped) {
  if (target.event) target.event(frameRouteJson(route, reason, skipped));
}

std::shared_ptr<FramePool> PlayerFrameBuffers::choose(PlayerFrameSinkTarget& target, const wgpu::Device& device,
                                                      const std::shared_ptr<PlayerGpu>& gpu, uint32_t width,
                                                      uint32_t height) {
  target.chosen = true;
  std::optional<TavrinPlayerFrameRoute> forced;
  // The copy switch wins over the route variable, and an unknown route name forces nothing.
  if (readFrameSinkEnvironment("TAVRIN_PLAYER_FRAME_COPY") == "1") {
    forced = TAVRIN_PLAYER_ROUTE_COPY;
  } else if (const auto route = readFrameSinkEnvironment("TAVRIN_PLAYER_FRAME_ROUTE")) {
    if (*route == "copy") forced = TAVRIN_PLAYER_ROUTE_COPY;
    if (*route == "dmabuf") forced = TAVRIN_PLAYER_ROUTE_DMABUF;
    if (*route == "opaque") forced = TAVRIN_PLAYER_ROUTE_OPAQUE;
  }
  const std::vector<TavrinPlayerFrameRoute>& routes = target.channel->offer().routes;
  std::vector<FrameRouteSkip> skipped;
  // A forced route that the sink didn't offer is ignored, and the normal search below runs
  // instead.
  if (forced && std::find(routes.begin(), routes.end(), *forced) != routes.end()) {
    for (const TavrinPlayerFrameRoute route : routes)
      if (route != *forced) skipped.push_back({frameRouteName(route), "forced"});
    // The route is set before the pool is tried because `fail` reports `target.route`. If the pool
    // can't be made, the sink gets two events: the forced route, then the same route with reason
    // "access".
    target.route = *forced;
    auto pool = makePool(target, *forced, false, device, gpu, width, height);
    sendRoute(target, frameRouteName(*forced), std::nullopt, skipped);
    if (!pool) fail(target, nullptr);
    return pool;
  }
  std::shared_ptr<FramePool> pool;
  // The sink's order decides and the first route that yields a pool wins. With an offer of dmabuf
  // then copy, dmabuf is noted as "unsupported" and copy is taken.
  for (const TavrinPlayerFrameRoute route : routes) {
    pool = makePool(target, route, true, device, gpu, width, height);
    if (pool) {
      target.route = route;
      break;
    }
    skipped.push_back({frameRouteName(route), "unsupported"});
  }
  sendRoute(target, pool ? std::optional(frameRouteName(target.route)) : std::nullopt, std::nullopt, skipped);
  if (!pool) target.failed = true;
  return pool;
}

std::shared_ptr<FramePool> PlayerFrameBuffers::livePool(const PlayerFrameSinkTarget& target) {
  std::lock_guard lock(mutex_);
  // The search runs from the newest pool back and passes over retired ones, which stay listed
  // while the sink still holds their buffers.
  for (auto it = pools_.rbegin(); it != pools_.rend(); ++it)
    if ((*it)->channel == target.channel && !(*it)->retired) return *it;
  return nullptr;
}

int PlayerFrameBuffers::present(PlayerFrameSinkTarget& target, const wgpu::Device& device,
                                const std::shared_ptr<PlayerGpu>& gpu, const wgpu::Texture& canvas,
                                PresentSkip& skip) {
  sweep();
  // The size is read once, so the checks, the pool and the frame agree even if another thread
  // resizes the target meanwhile. Both values must be positive before the casts to unsigned.
  const int32_t width = target.width.load(), height = target.height.load();
  if (target.failed || !target.channel || !target.channel->isOpen() || (!gpu && !canvasReader_) || width <= 0 || height <= 0)
    return kNotShown;

  std::shared_ptr<FramePool> pool = livePool(target);
  // Buffers can't change size or device, so a mismatch retires the pool and a new one is made.
  // Buffers still lent from the old pool stay valid until they are released.
  if (pool && (pool->width != uint32_t(width) || pool->height != uint32_t(height) ||
               frameDeviceKey(pool->device) != frameDeviceKey(device))) {
    retire(*pool);
    pool = nullptr;
  }
  if (!pool) {
    // The route is chosen once per target; later pools, after a resize for example, reuse it.
    // `choose` marks its own failures, so `fail` is called just for the remake.
    if (target.chosen) {
      pool = makePool(target, target.route, false, device, gpu, uint32_t(width), uint32_t(height));
      if (!pool) fail(target, nullptr);
    } else {
      pool = choose(target, device, gpu, uint32_t(width), uint32_t(height));
    }
    if (!pool) {
      skip = PresentSkip::NoPool;
      return kSkipped;
    }
    adopt(pool);
  }

  std::optional<size_t> found;
  int acquireFence = -1;
  {
    std::lock_guard lock(mutex_);
    // The search starts at the cursor and wraps: with three slots and cursor 2 it tries 2, 0, 1.
    for (size_t step = 0; step < pool->slots.size() && !found; ++step) {
      const size_t index = (pool->cursor + step) % pool->slots.size();
      FrameSlot& slot = pool->slots[index];
      if (slot.lent || slot.freed) continue;
      // Off the copy route the fence moves out of the slot and on to `draw`, which then owns it.
      // On the copy route the processor writes the buffer, so a slot whose fence hasn't signalled
      // is passed over rather than waited for.
      if (pool->route != TAVRIN_PLAYER_ROUTE_COPY) {
        acquireFence = std::exchange(slot.releaseFence, -1);
        found = index;
      } else if (slot.releaseFence < 0) {
        found = index;
      } else if (frameFenceReadable(slot.releaseFence)) {
        closeFrameFd(slot.releaseFence);
        found = index;
      }
    }
  }
  // With all three slots lent or fenced the frame is dropped, so the JS thread doesn't block on a
  // slow sink.
  if (!found) {
    skip = PresentSkip::NoFreeBuffer;
    return kSkipped;
  }

  FrameSlot& slot = pool->slots[*found];
  TavrinPlayerFrameReady ready{};
  ready.size = sizeof(TavrinPlayerFrameReady);
  ready.id = slot.id;
  ready.fenceFd = -1;
  ready.x = uint32_t(target.x.load());
  ready.y = uint32_t(target.y.load());
  ready.width = pool->width;
  ready.height = pool->height;
  const int drawn = draw(*pool, *found, acquireFence, canvas, ready);
  if (drawn == kDrawSkip) {
    skip = PresentSkip::DrawFailed;
    return kSkipped;
  }
  if (drawn == kDrawFailed) {
    fail(target, pool);
    skip = PresentSkip::DrawFailed;
    return kSkipped;
  }
  // The cursor moves on after a successful draw only; a skipped frame tries the same slot first
  // next time.
  pool->cursor = uint32_t((*found + 1) % pool->slots.size());
  {
    std::lock_guard lock(mutex_);
    // The slot must be lent before the sink hears of it. A release can arrive on another thread
    // before `ready` returns, and `release` rejects a slot that isn't lent.
    slot.lent = true;
  }
  // A refused frame was not taken over, so the slot becomes available again and the fence is
  // closed here.
  if (!pool->channel->ready(ready)) {
    {
      std::lock_guard lock(mutex_);
      slot.lent = false;
    }
    if (ready.fenceFd >= 0) ::close(ready.fenceFd);
    return kNotShown;
  }
  return kPresented;
}

int PlayerFrameBuffers::draw(FramePool& pool, size_t slotIndex, int acquireFence, const wgpu::Texture& canvas,
                             TavrinPlayerFrameReady&) {
  if (pool.route != TAVRIN_PLAYER_ROUTE_COPY) {
    // No pool of the shared-memory routes is ever made here (see makePool); a fence handed over is ours.
    closeFrameFd(acquireFence);
    return kDrawFailed;
  }
  FrameSlot& slot = pool.slots[slotIndex];
  if (canvasReader_) {
    const FrameCanvasRead read = canvasReader_(pool, canvas);
    // The reader uses the same numbers as the draw results, so skip and failure pass through
    // unchanged.
    if (read.result != kDrawn) return read.result;
    if (read.pixels.width == 0 || read.pixels.height == 0) return kDrawSkip;
    const PlayerTextureRows rows{read.pixels.bytes.data(), uint64_t(read.pixels.width) * 4, read.pixels.width,
                                 read.pixels.height, false};
    copyFrameRows(rows, slot.mapping, pool.width, pool.height);
    return kDrawn;
  }
  if (!canvas || !isReadableTextureFormat(canvas.format())) return kDrawFailed;
  // The mapped rows go straight into the shared buffer: no frame-sized copy in between. A canvas larger than
  // one read-back buffer comes band by band.
  bool drawn = false;
  std::string error;
  // The callback may run several times, once per band. A failed read, or one that delivers no
  // rows, skips this frame and leaves the route in use, unlike an unreadable format above.
  const bool read = readPlayerTextureBands(*pool.gpu, pool.device, canvas, &pool.staging,
                                          [&](const PlayerTextureRows& rows) {
                                            copyFrameRows(rows, slot.mapping, pool.width, pool.height);
                                            drawn = true;
                                          },
                                          error);
  return read && drawn ? kDrawn : kDrawSkip;
}

void PlayerFrameBuffers::fail(PlayerFrameSinkTarget& target, const std::shared_ptr<FramePool>& pool) {
  // This flag is final here: `present` returns "not shown" for the target from now on.
  target.failed = true;
  if (pool) retire(*pool);
  sendRoute(target, frameRouteName(target.route), "access", {});
}

void PlayerFrameBuffers::retire(FramePool& pool) {
  {
    std::lock_guard lock(mutex_);
    pool.retired = true;
  }
  // Lent buffers are announced as removed too, but their memory stays until `sweep` finds them
  // returned.
  for (const FrameSlot& slot : pool.slots) pool.channel->removed(slot.id);
}

TavrinPlayerStatus PlayerFrameBuffers::release(uint32_t bufferId, int fenceFd) {
  {
    std::lock_guard lock(mutex_);
    FrameSlot* match = nullptr;
    for (const auto& pool : pools_) {
      for (FrameSlot& slot : pool->slots)
        if (!match && slot.id == bufferId && !slot.freed) match = &slot;
    }
    // Retired pools are searched as well, since this is how their last buffers come home. A second
    // release of the same buffer finds it not lent and falls through to the rejection.
    if (match && match->lent) {
      match->lent = false;
      // The newest fence replaces an older one, which would otherwise leak its descriptor.
      closeFrameFd(match->releaseFence);
      match->releaseFence = fenceFd;
      return TAVRIN_PLAYER_OK;
    }
  }
  if (fenceFd >= 0) ::close(fenceFd);
  return TAVRIN_PLAYER_INVALID_ARGUMENT;
}

void PlayerFrameBuffers::sweep() {
  // Holding shared pointers keeps the pools alive while the lock is dropped, which `freeSlots`
  // needs because it takes the lock itself.
  std::vector<std::shared_ptr<FramePool>> retired;
  {
    std::lock_guard lock(mutex_);
    for (const auto& pool : pools_) {
      if (!pool->retired && !pool->channel->isOpen()) pool->retired = true;
      if (pool->retired) retired.push_back(pool);
    }
  }
  if (retired.empty()) return;
  for (const auto& pool : retired) freeSlots(*pool, false);
  std::lock_guard lock(mutex_);
  // A retired pool leaves the list when its last slot is freed. With one of three still lent it
  // stays, so that `release` can match the id.
  std::erase_if(pools_, [](const std::shared_ptr<FramePool>& pool) {
    return pool->retired &&
           std::all_of(pool->slots.begin(), pool->slots.end(), [](const FrameSlot& s) { return s.freed; });
  });
}

void PlayerFrameBuffers::destroy() {
  std::vector<std::shared_ptr<FramePool>> pools;
  {
    std::lock_guard lock(mutex_);
    // Emptying the list first means a late release finds no slot and just closes its fence, while
    // the buffers are being freed.
    pools.swap(pools_);
  }
  for (const auto& pool : pools) {
    pool->channel->close();
    freeSlots(*pool, true);
  }
}

std::vector<std::shared_ptr<FramePool>> PlayerFrameBuffers::pools() const {
  std::lock_guard lock(mutex_);
  return pools_;
}

}  // namespace tavrin::player
