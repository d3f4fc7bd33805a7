// An image's premultiplied ARGB32 pixels sampled at the centres of target pixels through an affine map from
// target pixels to image pixels, the image's edges padded outward: what the drawing library's bilinear (or
// nearest) filter with the pad extend gives, in its own arithmetic (16.16 fixed-point coordinates stepped
// along each row, 7-bit bilinear weights), so that our results stay within a level of its. Callable from any
// thread on the data it is given; it keeps nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin::player::display {

struct SamplerImage {
  const std::uint32_t* pixels = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::size_t stride = 0;  // in pixels
};

// Target pixel (x, y) to image pixel (xx·x + xy·y + x0, yx·x + yy·y + y0), cairo's matrix layout.
struct SamplerMap {
  double xx, yx, xy, yy, x0, y0;
};

// Whether the image coordinates of every target pixel from (left, top) to (right, bottom) fit the library's
// 16.16 fixed point, where ours match its.
bool samplerMapFits(const SamplerMap& map, std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom);

// The count pixels of target row y from column x on, into out; map must fit.
void sampleImageRow(const SamplerImage& image, const SamplerMap& map, bool bilinear, std::int32_t x, std::int32_t y,
                    std::int32_t count, std::uint32_t* out);

}  // namespace tavrin::player::display
