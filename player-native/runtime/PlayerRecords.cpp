/*
 * Checks the host's window, frame sink, frame, output tap, shared texture and publish sink records
 * and returns the player's own structures. Each reader passes the record through readSized before
 * touching another field, then tests ranges and required pointers, and gives an empty result on
 * the first failure. Titles and lists are copied, while pixels, user pointers and callbacks are
 * kept as the host's pointers. The publish sink reader hands its embedded texture record to the
 * shared texture reader.
 */
#include "runtime/PlayerRecords.h"

#include <algorithm>

#include "runtime/PlayerEnums.h"
#include "runtime/RecordSize.h"

namespace tavrin::player {

namespace {

constexpr uint32_t kMaxRoutes = 3;
constexpr uint32_t kMaxFormats = 16;
constexpr uint32_t kMaxModifiers = 64;

// Negative refuses; 0 and NaN take the default.
std::optional<double> readWindowSide(double side, double fallback) {
  if (side < 0) return std::nullopt;
  return side > 0 ? side : fallback;
}

}  // namespace

std::optional<PlayerWindowOptions> PlayerWindowOptions::read(const TavrinPlayerWindowConfig* record) {
  const auto* r = readSized(record);
  if (!r) return std::nullopt;
  const auto width = readWindowSide(r->width, kDefaultWidth);
  const auto height = readWindowSide(r->height, kDefaultHeight);
  if (!width || !height) return std::nullopt;
  PlayerWindowOptions options;
  // A null title keeps the default, but an empty one replaces it.
  if (r->title) options.title = r->title;
  // Passed on unchecked: whether such a display exists is not tested here.
  options.display = r->display;
  options.fullScreen = r->fullScreen != 0;
  options.width = *width;
  options.height = *height;
  return options;
}

std::optional<FrameSinkOffer> FrameSinkOffer::read(const TavrinPlayerFrameSink* record) {
  const auto* r = readSized(record);
  if (!r) return std::nullopt;
  if (r->routeCount < 1 || r->routeCount > kMaxRoutes) return std::nullopt;
  // These counts come from the host and set how far the copies below read, so they are bounded
  // first. Zero is allowed for both, unlike for routes.
  if (r->formatCount > kMaxFormats || r->modifierCount > kMaxModifiers) return std::nullopt;
  if (!r->bufferAdded || !r->bufferRemoved || !r->frameReady) return std::nullopt;
  FrameSinkOffer offer;
  for (uint32_t i = 0; i < r->routeCount; ++i) {
    const TavrinPlayerFrameRoute route = r->routes[i];
    if (route > kMaxFrameRoute) return std::nullopt;
    // The first mention keeps its place: routes 2, 0, 2 become 2, 0. The search is linear, over
    // three entries at most.
    if (std::find(offer.routes.begin(), offer.routes.end(), route) == offer.routes.end())
      offer.routes.push_back(route);
  }
  offer.user = r->user;
  offer.formats.assign(r->formats, r->formats + r->formatCount);
  offer.modifiers.assign(r->modifiers, r->modifiers + r->modifierCount);
  std::copy(std::begin(r->deviceUuid), std::end(r->deviceUuid), offer.deviceUuid.begin());
  offer.hostFlag = r->hostFlag;
  offer.bufferAdded = r->bufferAdded;
  offer.bufferRemoved = r->bufferRemoved;
  offer.frameReady = r->frameReady;
  return offer;
}

std::optional<PlayerFrameIn> PlayerFrameIn::read(const TavrinPlayerFrame* record) {
  const auto* r = readSized(record);
  if (!r || !r->pixels) return std::nullopt;
  if (r->width < 1 || r->width > kMaxSide || r->height < 1 || r->height > kMaxSide) return std::nullopt;
  // A row takes at least four bytes per pixel, so a width of 1,920 needs 7,680 or more. A larger
  // value is accepted and leaves padding at the end of each row.
  if (uint64_t(r->bytesPerRow) < uint64_t(r->width) * 4) return std::nullopt;
  // Only the upper bound is tested, because 0 is valid here and is replaced by the frame's own
  // side below.
  if (r->sourceWidth > kMaxSide || r->sourceHeight > kMaxSide) return std::nullopt;
  PlayerFrameIn frame;
  frame.width = r->width;
  frame.height = r->height;
  frame.bytesPerRow = r->bytesPerRow;
  frame.pixels = r->pixels;
  frame.sourceWidth = r->sourceWidth ? r->sourceWidth : r->width;
  frame.sourceHeight = r->sourceHeight ? r->sourceHeight : r->height;
  return frame;
}

std::optional<PlayerOutputTapIn> PlayerOutputTapIn::read(const TavrinPlayerOutputTap* record) {
  const auto* r = readSized(record);
  if (!r || !r->callback) return std::nullopt;
  return PlayerOutputTapIn{r->user, r->callback};
}

std::optional<PlayerSharedTextureIn> PlayerSharedTextureIn::read(const TavrinPlayerSharedTexture* record) {
  const auto* r = readSized(record);
  if (!r || r->handle == 0) return std::nullopt;
  if (r->width < 1 || r->width > kMaxSide || r->height < 1 || r->height > kMaxSide) return std::nullopt;
  if (r->syncKind > kMaxSyncKind) return std::nullopt;
  // Sync kinds 0 and 1 pass with any sync handle, which is then copied as it stands.
  if (r->syncKind == kSyncKindNeedingHandle && r->syncHandle == 0) return std::nullopt;
  // The values are matched by position to the order in which the fields are declared. Several
  // share a type, so reordering the fields could swap them without a compile error.
  return PlayerSharedTextureIn{r->kind, r->handle, r->width, r->height, r->syncKind, r->syncHandle};
}

std::optional<PlayerPublishSinkIn> PlayerPublishSinkIn::read(const TavrinPlayerPublishSink* record) {
  const auto* r = readSized(record);
  if (!r || r->mode > kModeSharedTexture) return std::nullopt;
  // The rate limit depends on the mode: 45 frames per second is accepted for a shared texture but
  // refused for read-back.
  const uint32_t maxRate = r->mode == kModeReadBack ? kMaxReadBackRate : kMaxTextureRate;
  if (r->framesPerSecond < 1 || r->framesPerSecond > maxRate) return std::nullopt;
  if (r->mode == kModeReadBack && !r->frame) return std::nullopt;
  // Read-back cannot do without the frame callback; a shared texture sink may leave it null, and
  // maxSide is then neither checked nor changed.
  if (r->frame && (r->maxSide < 1 || r->maxSide > kMaxFrameSide)) return std::nullopt;
  PlayerPublishSinkIn sink;
  if (r->mode == kModeSharedTexture) {
    // The embedded record must carry a valid size of its own. In read-back mode it is not looked
    // at, so its contents cannot cause a refusal.
    sink.texture = PlayerSharedTextureIn::read(&r->texture);
    if (!sink.texture) return std::nullopt;
  }
  sink.user = r->user;
  sink.mode = r->mode;
  sink.framesPerSecond = r->framesPerSecond;
  sink.maxSide = r->maxSide;
  sink.frame = r->frame;
  // These three callbacks may be null, so test each one before calling it.
  sink.copied = r->copied;
  sink.state = r->state;
  sink.released = r->released;
  return sink;
}

}  // namespace tavrin::player
