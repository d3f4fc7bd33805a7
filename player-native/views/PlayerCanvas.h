#pragma once
// What the presentation needs of a player canvas, and the GPU adapter record. The canvases binding fills
// canvas states; until the GPU side is built no value is a player canvas and no adapter can be read.

#include <jsi/jsi.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "tavrin_player.h"

namespace tavrin::player {

namespace jsi = facebook::jsi;

// JS thread only.
struct PlayerCanvasState {
  void* device = nullptr;          // the configured context's device; null when not configured
  void* currentTexture = nullptr;  // null until something was drawn
  uint32_t width = 0;
  uint32_t height = 0;

  bool hasCurrentTexture() const { return device && currentTexture && width > 0 && height > 0; }
};

using PlayerCanvasReader = std::function<std::shared_ptr<PlayerCanvasState>(jsi::Runtime&, const jsi::Value&)>;

// The canvas state when the value is a player canvas, else empty.
std::shared_ptr<PlayerCanvasState> readPlayerCanvas(jsi::Runtime& runtime, const jsi::Value& value);

// Fills the record from the device's adapter; 4 where the platform cannot say.
TavrinPlayerStatus readGpuAdapter(void* device, TavrinPlayerGpuAdapter& record);

}  // namespace tavrin::player
