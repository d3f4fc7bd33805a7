// Shrinking an RGBA8 image to a maximum size, keeping its aspect ratio, by nearest-neighbour sampling.
// Every frame source of the hub fits its frames with these.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "frames/frame.h"

namespace tavrin::shell::frames {

// The size of width × height fitted inside max_width × max_height; never enlarges, never below 1 × 1.
// Both maxima must be at least 1.
std::pair<uint32_t, uint32_t> fit_frame(uint32_t width, uint32_t height, uint32_t max_width, uint32_t max_height);

// A frame of `pixels` (width × height × 4 bytes, checked by the caller) fitted inside the maximum size. A frame
// that already fits keeps the given vector without a copy; otherwise the vector is released.
Frame fit_rgba(uint32_t width, uint32_t height, std::vector<uint8_t> pixels, uint32_t max_width, uint32_t max_height);

// A new width × height × 4 pixel vector sampled from the source. The source must hold at least
// source_width × source_height × 4 bytes and the target be at least 1 × 1; callers check both.
std::vector<uint8_t> scale_rgba(uint32_t source_width, uint32_t source_height, std::span<const uint8_t> source,
                                uint32_t width, uint32_t height);

}  // namespace tavrin::shell::frames
