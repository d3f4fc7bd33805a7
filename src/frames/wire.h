// The byte frame between the shell and the web UI: a 32-byte "TVFR" header, then RGBA8 pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "frames/model.h"

namespace tavrin::shell::frames {

inline constexpr size_t kHeaderBytes = 32;
inline constexpr uint32_t kMaxSide = 2048;
inline constexpr std::string_view kSideOutOfRange = "a frame is 1 to 2048 pixels a side";

// 1 to 2048.
constexpr bool side_in_range(uint32_t side) { return side - 1 < kMaxSide; }

// Header and pixels in one vector: the one allocation and the one copy of a written frame.
std::vector<uint8_t> encode_frame(const Frame& frame, uint32_t number, uint32_t connection);

// The checks of a byte frame from the web UI; the pixels are the bytes from offset 32 on.
Result<FrameHeader> read_header(std::span<const uint8_t> bytes);

}  // namespace tavrin::shell::frames
