#pragma once
// RGBA pixels to PNG bytes, the one image format the player exports.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrin::player {

// Rows of width × 4 bytes, top row first, unpremultiplied RGBA. Writes an 8-bit RGB+alpha image without a
// colour-space chunk, zlib level 6, the row filter chosen per row among all five. Throws std::runtime_error
// "an image is width * height * 4 bytes of RGBA" for a zero size, null pixels or a wrong length, and
// "Skia's PNG encoder refused the image" when the encoder fails.
std::vector<uint8_t> encodePng(uint32_t width, uint32_t height, const uint8_t* pixels, size_t length);

}  // namespace tavrin::player
