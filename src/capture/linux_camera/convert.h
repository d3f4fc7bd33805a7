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

// Packed YUYV rows to packed RGBA8 (width × height × 4 bytes), in 32-bit fixed point; the bytes a stride adds
// after each row are skipped. The caller has checked that width and height are at least 1, that the stride
// holds a row of ⌈width / 2⌉ × 4 bytes and that `bytes` holds stride × (height − 1) bytes and one such row.
std::vector<uint8_t> yuyv_to_rgba(std::span<const uint8_t> bytes, uint32_t width, uint32_t height, uint64_t stride);

// The raw buffer as a frame no larger than width × height, or the reason it cannot be one.
frames::Result<frames::Frame> convert(const Raw& raw, uint32_t width, uint32_t height);

}  // namespace tavrin::shell::capture::linux_camera
