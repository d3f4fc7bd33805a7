// A decoded image prepared for drawing in the current drawing context: cairo surfaces over its pixels and a
// chain of halved levels down to 1 × 1, which linear sampling with mipmaps picks from. Made at an image's
// first draw and kept until the context is replaced. JS thread only.
#pragma once

#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "display/RasterImage.h"

namespace tavrin::player::display {

class ImageTexture {
 public:
  // Null when cairo cannot take the pixels (an empty image, or no memory for a surface). Without mipmaps
  // the image is its only level.
  static std::shared_ptr<ImageTexture> make(std::shared_ptr<const RasterImage> raster, bool mipmaps = true);
  ~ImageTexture();
  ImageTexture(const ImageTexture&) = delete;
  ImageTexture& operator=(const ImageTexture&) = delete;

  std::uint32_t width() const { return raster_->width; }
  std::uint32_t height() const { return raster_->height; }
  const RasterImage& raster() const { return *raster_; }
  // Level 0 is the image itself; each further level is half the one before (rounded down, at least 1).
  std::size_t levels() const { return surfaces_.size(); }
  cairo_surface_t* level(std::size_t index) const { return surfaces_[index]; }
  cairo_surface_t* surface() const { return surfaces_.front(); }

 private:
  explicit ImageTexture(std::shared_ptr<const RasterImage> raster) : raster_(std::move(raster)) {}

  std::shared_ptr<const RasterImage> raster_;
  std::vector<RasterImage> reduced_;  // levels 1 and up
  std::vector<cairo_surface_t*> surfaces_;
};

// The next level of a mipmap chain: each pixel the rounded mean of a 2 × 2 block of premultiplied pixels;
// an odd last column or row folds into the pixel before it.
RasterImage halveImage(const RasterImage& image);

}  // namespace tavrin::player::display
