#include "display/ImageSampler.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>

namespace tavrin::player::display {
namespace {

constexpr double kSamplerFixedOne = 65536;
constexpr double kSamplerMostCoordinate = 32767;

inline std::int32_t samplerIndex(std::int64_t v, std::int32_t last) {
  return std::int32_t(std::clamp<std::int64_t>(v, 0, last));
}

}  // namespace

bool samplerMapFits(const SamplerMap& map, std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom) {
  // Affine: the box's corners bound every pixel within it.
  for (const double x : {double(left), double(right)})
    for (const double y : {double(top), double(bottom)}) {
      const double ix = map.xx * x + map.xy * y + map.x0, iy = map.yx * x + map.yy * y + map.y0;
      if (!(std::abs(ix) < kSamplerMostCoordinate && std::abs(iy) < kSamplerMostCoordinate)) return false;
    }
  return true;
}

void sampleImageRow(const SamplerImage& image, const SamplerMap& map, bool bilinear, std::int32_t x, std::int32_t y,
                    std::int32_t count, std::uint32_t* out) {
  // The row's first pixel centre exactly, then whole fixed-point steps, as the library walks a row.
  const double cx = x + 0.5, cy = y + 0.5;
  std::int64_t fx = std::llround((map.xx * cx + map.xy * cy + map.x0) * kSamplerFixedOne);
  std::int64_t fy = std::llround((map.yx * cx + map.yy * cy + map.y0) * kSamplerFixedOne);
  const std::int64_t dx = std::llrint(map.xx * kSamplerFixedOne), dy = std::llrint(map.yx * kSamplerFixedOne);
  const std::int32_t lastX = image.width - 1, lastY = image.height - 1;
  const std::uint32_t* pixels = image.pixels;
  const std::size_t stride = image.stride;
  if (!bilinear) {
    for (std::int32_t i = 0; i < count; ++i, fx += dx, fy += dy) {
      // A centre on a pixel's edge belongs to the pixel before it.
      const std::int32_t ix = samplerIndex((fx - 1) >> 16, lastX), iy = samplerIndex((fy - 1) >> 16, lastY);
      out[i] = pixels[std::size_t(iy) * stride + std::size_t(ix)];
    }
    return;
  }
  fx -= 0x8000;
  fy -= 0x8000;
  // Top and bottom first, then left and right, in 16-bit lanes, with 7-bit weights: the sums are exact, so
  // the result is the library's floor of the four weighted taps over 2^14.
  const __m128i zero = _mm_setzero_si128();
  for (std::int32_t i = 0; i < count; ++i, fx += dx, fy += dy) {
    const std::int64_t x1 = fx >> 16, y1 = fy >> 16;
    const int wx = int((fx >> 9) & 0x7f), wy = int((fy >> 9) & 0x7f);
    __m128i top, bottom;
    if (x1 >= 0 && x1 < lastX && y1 >= 0 && y1 < lastY) {
      const std::uint32_t* row = pixels + std::size_t(y1) * stride + std::size_t(x1);
      top = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row));
      bottom = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + stride));
    } else {
      // Past an edge, the edge's pixels stand for those beyond it.
      const std::uint32_t* above = pixels + std::size_t(samplerIndex(y1, lastY)) * stride;
      const std::uint32_t* below = pixels + std::size_t(samplerIndex(y1 + 1, lastY)) * stride;
      const std::int32_t left = samplerIndex(x1, lastX), right = samplerIndex(x1 + 1, lastX);
      top = _mm_set_epi32(0, 0, int(above[right]), int(above[left]));
      bottom = _mm_set_epi32(0, 0, int(below[right]), int(below[left]));
    }
    const __m128i vertical =
        _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(top, zero), _mm_set1_epi16(std::int16_t(128 - wy))),
                      _mm_mullo_epi16(_mm_unpacklo_epi8(bottom, zero), _mm_set1_epi16(std::int16_t(wy))));
    // Each channel's left and right side by side, weighed in one multiply-add.
    const __m128i pairs = _mm_unpacklo_epi16(vertical, _mm_srli_si128(vertical, 8));
    const __m128i sums = _mm_madd_epi16(pairs, _mm_set1_epi32((wx << 16) | (128 - wx)));
    const __m128i channels = _mm_srli_epi32(sums, 14);
    out[i] = std::uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(channels, zero), zero)));
  }
}

}  // namespace tavrin::player::display
