/*
 * Fits RGBA frames into a size limit while keeping their proportions. fit_rgba asks fit_frame for
 * the new size, then either passes the pixels on untouched or has scale_rgba build a smaller copy.
 * Scaling picks the nearest lower source pixel and blends nothing, and it can enlarge as well when
 * called directly.
 */
#include "frames/fit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tavrin::shell::frames {

namespace {

// Halves away from zero, limited to the u32 range.
uint32_t roundedSide(double value) {
  const double rounded = std::round(value);
  // Written as a negation so that NaN ends here too. Together with the upper limit this keeps the
  // cast below within range, outside which its result is undefined.
  if (!(rounded > 0)) return 0;
  if (rounded >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(rounded);
}

}  // namespace

std::pair<uint32_t, uint32_t> fit_frame(uint32_t width, uint32_t height, uint32_t max_width, uint32_t max_height) {
  if (width <= max_width && height <= max_height) return {width, height};
  // A zero side gives an infinite ratio, which is never the smaller one.
  const double infinity = std::numeric_limits<double>::infinity();
  const double by_width = width == 0 ? infinity : static_cast<double>(max_width) / width;
  const double by_height = height == 0 ? infinity : static_cast<double>(max_height) / height;
  // The smaller ratio makes both sides fit: 1920x1080 into 1280x1280 gives 0.667 and 1.185, so the
  // result is 1280x720.
  const double scale = std::min(by_width, by_height);
  const uint32_t fitted_width = roundedSide(width * scale);
  const uint32_t fitted_height = roundedSide(height * scale);
  // A thin frame may round to nothing: 4000x1 into 100x100 has a height of 0.025, which becomes 1.
  // A limit of 0 counts as 1, since clamp needs its bounds in order.
  return {std::clamp<uint32_t>(fitted_width, 1, std::max<uint32_t>(max_width, 1)),
          std::clamp<uint32_t>(fitted_height, 1, std::max<uint32_t>(max_height, 1))};
}

Frame fit_rgba(uint32_t width, uint32_t height, std::vector<uint8_t> pixels, uint32_t max_width, uint32_t max_height) {
  const auto [fitted_width, fitted_height] = fit_frame(width, height, max_width, max_height);
  Frame frame;
  frame.source_width = width;
  frame.source_height = height;
  frame.width = fitted_width;
  frame.height = fitted_height;
  // The buffer is moved, not copied, when the size stays the same.
  if (fitted_width == width && fitted_height == height) {
    frame.pixels = std::move(pixels);
    return frame;
  }
  frame.pixels = scale_rgba(width, height, pixels, fitted_width, fitted_height);
  pixels = {};
  return frame;
}

std::vector<uint8_t> scale_rgba(uint32_t source_width, uint32_t source_height, std::span<const uint8_t> source,
                                uint32_t width, uint32_t height) {
  if (source_width == width && source_height == height) {
    const uint64_t bytes = uint64_t{width} * height * 4;
    return std::vector<uint8_t>(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(bytes));
  }
  const uint64_t row_bytes = uint64_t{width} * 4;
  std::vector<uint8_t> out(row_bytes * height);
  // The source column of each output column is the same on every row: computed once.
  std::vector<uint32_t> columns(width);
  // Rounds down, so the index stays below the source width: 4 columns to 2 take 0 and 2, while 2
  // to 4 take 0, 0, 1, 1. The 64-bit x keeps the product from overflowing.
  for (uint64_t x = 0; x < width; ++x) columns[x] = static_cast<uint32_t>(x * source_width / width);
  const uint8_t* base = source.data();
  uint8_t* target = out.data();
  // No real row has this number, so the first row is always built from the source and never copied
  // from above the buffer.
  uint64_t previous_sy = std::numeric_limits<uint64_t>::max();
  for (uint64_t y = 0; y < height; ++y, target += row_bytes) {
    const uint64_t sy = y * source_height / height;
    if (sy == previous_sy) {
      // Enlarging repeats a source row: the row above is the same.
      std::memcpy(target, target - row_bytes, row_bytes);
      continue;
    }
    const uint8_t* source_row = base + sy * source_width * 4;
    for (uint64_t x = 0; x < width; ++x) std::memcpy(target + x * 4, source_row + uint64_t{columns[x]} * 4, 4);
    previous_sy = sy;
  }
  return out;
}

}  // namespace tavrin::shell::frames
