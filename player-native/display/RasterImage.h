// A decoded image as the player keeps it: premultiplied pixels in cairo's ARGB32 layout (one native-endian
// 32-bit word per pixel, alpha in the high byte), rows packed without padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrin::player::display {

struct RasterImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> pixels;  // width × height, transparent where nothing was decoded

  RasterImage() = default;
  RasterImage(std::uint32_t w, std::uint32_t h) : width(w), height(h), pixels(std::size_t{w} * h, 0u) {}

  std::uint32_t* row(std::uint32_t y) { return pixels.data() + std::size_t{y} * width; }
  const std::uint32_t* row(std::uint32_t y) const { return pixels.data() + std::size_t{y} * width; }
  std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(pixels.data()); }
  std::size_t stride() const { return std::size_t{width} * 4; }
};

// Premultiplies one unpremultiplied colour into the pixel word, rounding to nearest.
inline std::uint32_t premultipliedPixel(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  const auto scale = [a](std::uint8_t c) -> std::uint32_t { return (std::uint32_t{c} * a + 127) / 255; };
  return std::uint32_t{a} << 24 | scale(r) << 16 | scale(g) << 8 | scale(b);
}

}  // namespace tavrin::player::display
