/*
 * Keeps the newest content of up to four live sources, each identified by kind and slot, until the
 * program takes it. frameIn copies and shrinks pixels, while textureIn stores a shared handle;
 * each replaces whatever the source held, so a source has a frame or a texture, not both. take and
 * takeShared empty the source but leave its counters, and stop removes it altogether. One mutex
 * guards the list, and the pixel copy is made without holding it.
 */
#include "media/PlayerLiveSources.h"

#include "views/SharedTextureHandle.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <utility>

namespace tavrin::player {
namespace {

// Indexed by the value of LiveSourceKind, so the order here must follow the enum.
constexpr const char* kKindNames[kLiveSourceKinds] = {"camera", "screen", "ndi", "spout", "syphon"};

// A row may be longer than width * 4 bytes but not shorter, since the copy reads that much from
// each one. Source sizes of 0 pass, because copyLiveFrame replaces them with the view's size.
bool invalidView(const LiveFrameView& view) {
  constexpr uint32_t max = PlayerLiveSources::kMaxSize;
  return !view.pixels || view.width < 1 || view.width > max || view.height < 1 || view.height > max ||
         uint64_t{view.bytesPerRow} < uint64_t{view.width} * 4 || view.sourceWidth > max ||
         view.sourceHeight > max;
}

}  // namespace

const char* toString(LiveSourceKind kind) {
  const auto index = static_cast<uint32_t>(kind);
  return index < kLiveSourceKinds ? kKindNames[index] : "";
}

std::optional<LiveSourceKind> readLiveSourceKind(std::string_view text) {
  for (uint32_t i = 0; i < kLiveSourceKinds; ++i) {
    if (text == kKindNames[i]) return static_cast<LiveSourceKind>(i);
  }
  return std::nullopt;
}

std::optional<LiveSourceKind> readLiveSourceKind(double number) {
  // Written as a negated range test so that NaN, which fails both comparisons, is refused. The
  // floor test refuses fractions such as 2.5.
  if (!(number >= 0 && number < kLiveSourceKinds) || number != std::floor(number)) return std::nullopt;
  return static_cast<LiveSourceKind>(static_cast<uint32_t>(number));
}

// Shrinks by the longer side and never enlarges: with a limit of 2048, 4096 x 2160 becomes 2048 x
// 1080. The limit must be at least 1.
FittedSize fitLiveFrame(uint32_t width, uint32_t height, uint32_t maxSide) {
  if (width <= maxSide && height <= maxSide) return {width, height};
  const double scale = double(maxSide) / double(std::max(width, height));
  auto side = [&](uint32_t value) {
    // A very thin frame would round to nothing: 65535 x 1 gives a height of about 0.03, which is
    // raised to 1.
    return static_cast<uint32_t>(std::clamp<double>(std::round(value * scale), 1, maxSide));
  };
  return {side(width), side(height)};
}

LiveFrame copyLiveFrame(const LiveFrameView& view, uint32_t maxSide) {
  LiveFrame frame;
  const FittedSize size = fitLiveFrame(view.width, view.height, maxSide);
  frame.width = size.width;
  frame.height = size.height;
  // The reported source size is kept apart from the stored size, so it survives the shrinking.
  frame.sourceWidth = view.sourceWidth ? view.sourceWidth : view.width;
  frame.sourceHeight = view.sourceHeight ? view.sourceHeight : view.height;
  const size_t row = size_t{size.width} * 4;
  frame.pixels.resize(row * size.height);
  uint8_t* out = frame.pixels.data();
  if (size.width == view.width && size.height == view.height) {
    // Rows are copied one at a time because the source may have padding after each row and the
    // stored frame has none.
    for (uint32_t y = 0; y < size.height; ++y) std::memcpy(out + y * row, view.pixels + size_t{y} * view.bytesPerRow, row);
    return frame;
  }
  // The source column of each output column, worked out once rather than divided again on every row.
  std::vector<uint32_t> columns(size.width);
  // Nearest-pixel sampling, stored as byte offsets: from 4096 to 2048 columns, x = 1 reads column
  // 2 at byte 8. Rounding down keeps the index below the view's width.
  for (uint32_t x = 0; x < size.width; ++x) columns[x] = uint32_t(uint64_t{x} * view.width / size.width) * 4;
  for (uint32_t y = 0; y < size.height; ++y) {
    const uint8_t* source = view.pixels + (uint64_t{y} * view.height / size.height) * view.bytesPerRow;
    uint8_t* to = out + y * row;
    for (uint32_t x = 0; x < size.width; ++x) std::memcpy(to + size_t{x} * 4, source + columns[x], 4);
  }
  return frame;
}

PlayerLiveSources::PlayerLiveSources(std::shared_ptr<PlayerPublish> publish) : publish_(std::move(publish)) {}

PlayerLiveSources::Slot* PlayerLiveSources::find(LiveSourceKind kind, uint32_t slot) {
  for (auto& entry : slots_) {
    if (entry.state.kind == kind && entry.state.slot == slot) return &entry;
  }
  return nullptr;
}

// Reuses a known source even when the list is full; only a new one needs a free place. The pointer
// is into slots_, so a later addition or removal can invalidate it, and it must not be kept past
// the lock.
PlayerLiveSources::Slot* PlayerLiveSources::bind(LiveSourceKind kind, uint32_t slot) {
  if (Slot* existing = find(kind, slot)) return existing;
  if (slots_.size() >= kMaxSources) return nullptr;
  Slot& added = slots_.emplace_back();
  added.state.kind = kind;
  added.state.slot = slot;
  return &added;
}

PlayerLiveSources::Result PlayerLiveSources::frameIn(LiveSourceKind kind, uint32_t slot, const LiveFrameView& view) {
  if (slot > kMaxSlot || invalidView(view)) return kInvalid;
  {
    std::lock_guard lock(mutex_);
    // An early check that spares a copy which could not be stored. It reserves nothing, so bind
    // checks again after the copy.
    if (!find(kind, slot) && slots_.size() >= kMaxSources) return kNoFreeSource;
  }
  auto frame = std::make_shared<LiveFrame>(copyLiveFrame(view, kMaxSide));
  // Declared before the lock, so it is destroyed after the unlock and freeing a large frame does
  // not hold up other threads.
  std::shared_ptr<const LiveFrame> previous;  // released after the lock
  std::lock_guard lock(mutex_);
  Slot* target = bind(kind, slot);
  if (!target) return kNoFreeSource;
  LiveSourceState& state = target->state;
  state.frames += 1;
  state.width = frame->sourceWidth;
  state.height = frame->sourceHeight;
  state.newestIsShared = false;
  // The sequence is the source's own count, starting at 1. After stop the source is bound anew and
  // counts from 1 again.
  frame->sequence = state.frames;
  // Counts content that was overwritten before anyone took it; a take in between leaves both
  // pointers null.
  if (target->frame || target->texture) state.replaced += 1;
  target->texture.reset();
  previous = std::exchange(target->frame, std::move(frame));
  return kStored;
}

PlayerLiveSources::Result PlayerLiveSources::textureIn(LiveSourceKind kind, uint32_t slot,
                                                       std::shared_ptr<SharedTextureHandle> texture) {
  if (slot > kMaxSlot || !texture) return kInvalid;
  std::lock_guard lock(mutex_);
  Slot* target = bind(kind, slot);
  if (!target) return kNoFreeSource;
  LiveSourceState& state = target->state;
  state.frames += 1;
  state.shared += 1;
  state.width = texture->width();
  state.height = texture->height();
  state.newestIsShared = true;
  if (target->frame || target->texture) state.replaced += 1;
  target->frame.reset();
  target->texture = std::move(texture);
  return kStored;
}

std::shared_ptr<const LiveFrame> PlayerLiveSources::take(LiveSourceKind kind, uint32_t slot) {
  std::lock_guard lock(mutex_);
  Slot* source = find(kind, slot);
  if (!source || !source->frame) return nullptr;
  source->state.taken += 1;
  // Moving out leaves the slot's pointer null, so a second take returns nothing until another
  // frame arrives.
  return std::move(source->frame);
}

std::shared_ptr<SharedTextureHandle> PlayerLiveSources::takeShared(LiveSourceKind kind, uint32_t slot) {
  std::lock_guard lock(mutex_);
  Slot* source = find(kind, slot);
  if (!source || !source->texture) return nullptr;
  source->state.taken += 1;
  return std::move(source->texture);
}

bool PlayerLiveSources::stop(LiveSourceKind kind, uint32_t slot) {
  std::vector<Slot> removed;  // released after the lock
  std::lock_guard lock(mutex_);
  // The remaining sources keep their order, which is also the order states reports.
  auto gone = std::stable_partition(slots_.begin(), slots_.end(), [&](const Slot& entry) {
    return !(entry.state.kind == kind && entry.state.slot == slot);
  });
  // Moved out rather than just erased, so the frame or texture is released after the unlock.
  std::move(gone, slots_.end(), std::back_inserter(removed));
  slots_.erase(gone, slots_.end());
  return !removed.empty();
}

void PlayerLiveSources::noteShared(std::string reason) {
  std::lock_guard lock(mutex_);
  sharedReason_ = std::move(reason);
}

std::string PlayerLiveSources::sharedReason() const {
  // Returned as a copy made under the lock, since noteShared may replace the text at any time.
  std::lock_guard lock(mutex_);
  return sharedReason_;
}

std::vector<LiveSourceState> PlayerLiveSources::states() const {
  std::lock_guard lock(mutex_);
  std::vector<LiveSourceState> out;
  // Only the counters and sizes are copied, all under one lock, so the list is consistent and
  // holds no frame alive.
  for (const auto& entry : slots_) out.push_back(entry.state);
  return out;
}

}  // namespace tavrin::player
