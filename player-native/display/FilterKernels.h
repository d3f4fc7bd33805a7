// The pixel work of the filter kinds, shared by the graph runner (ImageFilter.cpp) and the tests.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "display/FilterImage.h"
#include "display/ImageFilter.h"

namespace tavrin::player::display {

// How far a blur of sigma reaches from a pixel, in whole pixels.
std::int64_t blurReach(float sigma);
// Radii above this cover any image the runner computes; larger ones give the same result.
inline constexpr float kMaxMorphologyRadius = 1 << 30;
FilterImage morphologyImage(const FilterImage& input, std::int64_t radiusX, std::int64_t radiusY, bool dilate,
                            const IRect& area);

// One pixel pair in premultiplied 0..1 floats: source (foreground) over destination (background).
std::array<float, 4> blendPixel(BlendMode mode, const std::array<float, 4>& source,
                                const std::array<float, 4>& destination);
// A unit value to a byte, rounded; NaN (from 0 · ∞ in a coefficient) counts as 0. Inline: per pixel.
inline std::uint8_t unitByte(float v) {
  if (!(v > 0)) return 0;
  return static_cast<std::uint8_t>(std::min(v, 1.0f) * 255.0f + 0.5f);
}
inline Rgba8 toRgba8(const std::array<float, 4>& c) {
  return {unitByte(c[0]), unitByte(c[1]), unitByte(c[2]), unitByte(c[3])};
}
inline std::array<float, 4> toFloats(Rgba8 p) {
  constexpr float k = 1.0f / 255.0f;
  return {p.r * k, p.g * k, p.b * k, p.a * k};
}

// The noise shader's unpremultiplied colour at a point of the layer.
std::array<float, 4> noiseAt(const NoiseShader& noise, double x, double y);

// Filters of one input over area (the input is transparent outside its bounds).
FilterImage convolveImage(const ImageFilter& node, const FilterImage& input, const IRect& area);
FilterImage lightingImage(const ImageFilter& node, const FilterImage& input, const IRect& area);
FilterImage displacementImage(const ImageFilter& node, const FilterImage& color, const FilterImage& map,
                              const IRect& area);
FilterImage noiseImage(const NoiseShader& noise, const IRect& area);

}  // namespace tavrin::player::display
