/*
 * Chooses the decoder for a byte buffer: one private copy is offered to PNG first, then to WebP.
 */
#include "display/ImageCodec.h"

namespace tavrin::player::display {

std::unique_ptr<ImageCodec> ImageCodec::make(const std::uint8_t* bytes, std::size_t size) {
  std::vector<std::uint8_t> own(bytes, bytes + (bytes ? size : 0));
  if (auto png = codec_detail::makePngCodec(own)) return png;
  return codec_detail::makeWebpCodec(own);
}

}  // namespace tavrin::player::display
