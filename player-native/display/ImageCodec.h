// The two image formats the player decodes, PNG and WebP, behind one small interface: a codec reads the
// size from the header when it is made, before any pixel is decoded, and decodes on request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "display/RasterImage.h"

namespace tavrin::player::display {

enum class ImageDecodeResult {
  Success,
  // The input ended (or broke off) part way: the rows decoded so far are kept, the rest is transparent.
  IncompleteInput,
  Failed,
};

class ImageCodec {
 public:
  virtual ~ImageCodec() = default;

  // A codec over its own copy of the bytes, trying PNG, then WebP; null when neither takes them (their
  // signature is not there, or the header cannot be read).
  static std::unique_ptr<ImageCodec> make(const std::uint8_t* bytes, std::size_t size);

  virtual const char* format() const = 0;
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  // Decodes into image, which must be width × height and transparent. An animated image gives its first frame.
  virtual ImageDecodeResult decode(RasterImage& image) = 0;

 protected:
  explicit ImageCodec(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::vector<std::uint8_t> bytes_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

namespace codec_detail {
std::unique_ptr<ImageCodec> makePngCodec(std::vector<std::uint8_t>& bytes);
std::unique_ptr<ImageCodec> makeWebpCodec(std::vector<std::uint8_t>& bytes);
}  // namespace codec_detail

}  // namespace tavrin::player::display
