// Screen buffers to packed, fitted RGBA8.
#include "capture/linux_screen/frames.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "frames/fit.h"

namespace tavrin::shell::capture::linux_screen {

namespace {

// One pixel as little-endian bytes in a word: the first and third byte exchanged, the fourth set to 255.
template <bool swap, bool opaque>
inline uint32_t converted(uint32_t pixel) {
  if constexpr (swap) pixel = (pixel & 0xff00ff00u) | ((pixel & 0xffu) << 16) | ((pixel >> 16) & 0xffu);
  if constexpr (opaque) pixel |= 0xff000000u;
  return pixel;
}

// Rows of 4-byte pixels, laid end to end; `swap` exchanges the first and third byte, `opaque` sets the fourth
// to 255. One pass over the source.
template <bool swap, bool opaque>
std::vector<uint8_t> gather_rows(std::span<const uint8_t> bytes, uint64_t stride, uint32_t width, uint32_t height) {
  const size_t row = size_t{width} * 4;
  std::vector<uint8_t> out(row * height);
  uint8_t* to = out.data();
  for (uint32_t y = 0; y < height; ++y, to += row) {
    const uint8_t* from = bytes.data() + y * stride;
    if constexpr (!swap && !opaque) {
      std::memcpy(to, from, row);
    } else {
      // Blocks of a fixed count, which the compiler turns into vector code, then the rest one by one.
      constexpr uint32_t kBlock = 16;
      uint32_t x = 0;
      for (; x + kBlock <= width; x += kBlock) {
        uint32_t pixels[kBlock];
        std::memcpy(pixels, from + size_t{x} * 4, sizeof pixels);
        for (uint32_t& pixel : pixels) pixel = converted<swap, opaque>(pixel);
        std::memcpy(to + size_t{x} * 4, pixels, sizeof pixels);
      }
      for (; x < width; ++x) {
        uint32_t pixel;
        std::memcpy(&pixel, from + size_t{x} * 4, 4);
        pixel = converted<swap, opaque>(pixel);
        std::memcpy(to + size_t{x} * 4, &pixel, 4);
      }
    }
  }
  return out;
}

}  // namespace

std::optional<frames::Frame> screen_to_frame(const VideoFormat& format, std::span<const uint8_t> bytes,
                                             uint64_t stride, uint32_t max_width, uint32_t max_height) {
  const uint64_t row = uint64_t{format.width} * 4;
  if (format.width == 0 || format.height == 0) return std::nullopt;
  // A producer that leaves the stride unset (0) has rows of equal length filling its chunk, as PipeWire's own
  // consumers read it; without this its every frame would be dropped.
  if (stride == 0) stride = bytes.size() / format.height;
  if (stride < row) return std::nullopt;
  // stride × (height − 1) + row, refused before it could wrap.
  const uint64_t rows_before_last = format.height - 1;
  if (rows_before_last != 0 && stride > (std::numeric_limits<uint64_t>::max() - row) / rows_before_last) {
    return std::nullopt;
  }
  if (bytes.size() < row + stride * rows_before_last) return std::nullopt;
  std::vector<uint8_t> pixels;
  switch (format.format) {
    case pipewire_dl::kRGBx:
      pixels = gather_rows<false, true>(bytes, stride, format.width, format.height);
      break;
    case pipewire_dl::kBGRx:
      pixels = gather_rows<true, true>(bytes, stride, format.width, format.height);
      break;
    case pipewire_dl::kRGBA:
      pixels = gather_rows<false, false>(bytes, stride, format.width, format.height);
      break;
    case pipewire_dl::kBGRA:
      pixels = gather_rows<true, false>(bytes, stride, format.width, format.height);
      break;
    default:
      return std::nullopt;
  }
  return frames::fit_rgba(format.width, format.height, std::move(pixels), std::max<uint32_t>(max_width, 1),
                          std::max<uint32_t>(max_height, 1));
}

}  // namespace tavrin::shell::capture::linux_screen
