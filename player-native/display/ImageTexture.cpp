/*
 * Wraps a decoded image, and on request a chain of halved copies, in cairo surfaces that read the
 * images' own memory. make works out the number of levels, reserves room for them, then builds
 * each level by passing the one before through halveImage and wrapping the result. The surfaces
 * borrow their pixels from raster_ and reduced_, so they have to be destroyed while those still
 * live; the destructor body runs before the members go.
 */
#include "display/ImageTexture.h"

#include <algorithm>

namespace tavrin::player::display {
namespace {

// cairo only reads a surface that is a drawing source; the pixels are never written through it.
cairo_surface_t* surfaceOver(const RasterImage& image) {
  auto* data = const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(image.pixels.data()));
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      data, CAIRO_FORMAT_ARGB32, static_cast<int>(image.width), static_cast<int>(image.height),
      static_cast<int>(image.stride()));
  // cairo reports failure through an error surface, not a null pointer, so the status is what has
  // to be tested.
  if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) return surface;
  cairo_surface_destroy(surface);
  return nullptr;
}

}  // namespace

RasterImage halveImage(const RasterImage& image) {
  const std::uint32_t width = std::max<std::uint32_t>(1, image.width / 2);
  const std::uint32_t height = std::max<std::uint32_t>(1, image.height / 2);
  RasterImage half(width, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    // The clamp matters for a side of 1: with height 1, bottom goes from 1 to 0 and the single row
    // is averaged with itself.
    const std::uint32_t top = std::min(2 * y, image.height - 1), bottom = std::min(2 * y + 1, image.height - 1);
    const std::uint32_t* rows[2] = {image.row(top), image.row(bottom)};
    std::uint32_t* out = half.row(y);
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t left = std::min(2 * x, image.width - 1), right = std::min(2 * x + 1, image.width - 1);
      const std::uint32_t block[4] = {rows[0][left], rows[0][right], rows[1][left], rows[1][right]};
      std::uint32_t pixel = 0;
      for (int shift = 0; shift < 32; shift += 8) {
        // Starting at 2 rounds to nearest: 10, 11, 11, 11 give 45 / 4 = 11. The largest sum, 1022,
        // still gives 255, so no channel spills into the next.
        std::uint32_t sum = 2;
        for (std::uint32_t p : block) sum += (p >> shift) & 0xff;
        pixel |= (sum / 4) << shift;
      }
      out[x] = pixel;
    }
  }
  return half;
}

std::shared_ptr<ImageTexture> ImageTexture::make(std::shared_ptr<const RasterImage> raster, bool mipmaps) {
  if (!raster || raster->width == 0 || raster->height == 0) return nullptr;
  std::shared_ptr<ImageTexture> texture(new ImageTexture(std::move(raster)));
  const RasterImage* level = texture->raster_.get();
  std::size_t count = 1;
  // This must halve exactly as halveImage does, or the reserved room would be wrong: 5 × 3 goes to
  // 2 × 1, then 1 × 1, so count is 3.
  for (std::uint32_t w = level->width, h = level->height; mipmaps && (w > 1 || h > 1);
       w = std::max(1u, w / 2), h = std::max(1u, h / 2))
    ++count;
  // Reserved up front: the surfaces point into these images, which must not move.
  texture->reduced_.reserve(count - 1);
  texture->surfaces_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) level = &texture->reduced_.emplace_back(halveImage(*level));
    cairo_surface_t* surface = surfaceOver(*level);
    // Dropping the half-built texture runs its destructor, which frees the surfaces made so far.
    if (!surface) return nullptr;
    texture->surfaces_.push_back(surface);
  }
  return texture;
}

ImageTexture::~ImageTexture() {
  for (cairo_surface_t* surface : surfaces_) cairo_surface_destroy(surface);
}

}  // namespace tavrin::player::display
