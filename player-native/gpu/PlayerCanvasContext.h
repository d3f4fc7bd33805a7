#pragma once
// Player canvases: the drawing targets of the program. A canvas object carries its state as native state;
// its WebGPU context is configured with a device and hands out one current texture at a time, sized like
// the canvas. The state holds binding objects, so its last release always happens on the JS thread.

#include <jsi/jsi.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gpu/GPUDevice.h"
#include "gpu/GPUTexture.h"
#include "runtime/JsReleaseQueue.h"

namespace tavrin::player {

namespace jsi = facebook::jsi;

// Written by the canvas's own functions on the JS thread; other code reads it there too. Shared pointers
// to it may be dropped on any thread (see createPlayerCanvas).
struct PlayerCanvasState : jsi::NativeState {
  PlayerCanvasState(uint32_t width, uint32_t height);

  const uint64_t id;
  uint32_t width;
  uint32_t height;
  bool configured = false;
  std::shared_ptr<rnwgpu::GPUDevice> device;
  std::string format;  // the WebGPU name; empty until the first configure
  uint64_t usage = wgpu::TextureUsage::RenderAttachment;
  std::vector<std::string> viewFormats;
  std::string alphaMode = "opaque";
  std::shared_ptr<rnwgpu::GPUTexture> currentTexture;

  // What presenting and frame sinks need: a device, a current texture and a size.
  bool hasCurrentTexture() const { return device && currentTexture && width > 0 && height > 0; }
};

// The canvas object with its accessors and its context. The sides are taken as given; the caller checks
// them. Every holder of the state, wherever it lets go, leaves the final release to `releases`.
jsi::Object createPlayerCanvas(jsi::Runtime& runtime, uint32_t width, uint32_t height,
                               const std::shared_ptr<JsReleaseQueue>& releases);

// The state when the value is a canvas object, else empty (other objects, the context object, non-objects).
std::shared_ptr<PlayerCanvasState> readPlayerCanvas(jsi::Runtime& runtime, const jsi::Value& value);

// Destroys the current texture, if any, and drops it. JS thread.
void releaseTexture(PlayerCanvasState& state);

// Why the configured canvas's texture cannot be drawn, read or shown (its device lost, its sides beyond what
// the device takes, its texture destroyed), or empty. JS thread.
std::string canvasTextureProblem(PlayerCanvasState& state);
// The sides part of that alone.
std::string canvasSizeProblem(PlayerCanvasState& state);

// A texture format name the binding knows; throws the canvas's own TypeError texts otherwise.
std::string toFormat(jsi::Runtime& runtime, const jsi::Value& value);

// JavaScript's ToUint32 of a number: the whole part modulo 2^32; NaN and infinities give 0.
uint32_t toUint32(double number);

// A side as the setters store it: the whole part, at most 4294967295; NaN, infinities and negative
// numbers give 0.
uint32_t canvasSide(double number);

}  // namespace tavrin::player
