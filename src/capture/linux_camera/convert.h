// Camera buffers to RGBA8 frames: packed YUYV by arithmetic, MJPEG through libjpeg-turbo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "frames/frame.h"
#include "frames/model.h"

namespace tavrin::shell::capture::linux_camera {

// One captured buffer between the capture and the converter thread.
struct Raw {
  std::vector<uint8_t> bytes;
  size_t stride = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool compressed = false;
};

// The largest MJPEG image side we decode; larger headers are refused before any pixel is decoded.
inline constexpr uint32_t kMaxJpegSide = 8192;

// One row of YUYV (at least ⌈width/2⌉ × 4 bytes) to width RGBA8 pixels at `out`.
void yuyv_to_rgba(const uint8_t* row, uint32_t width, uint8_t* out);

// The raw buffer as a frame no larger than width × height, or the reason it cannot be one.
frames::Result<frames::Frame> convert(const Raw& raw, uint32_t width, uint32_t height);

}  // namespace tavrin::shell::capture::linux_camera
