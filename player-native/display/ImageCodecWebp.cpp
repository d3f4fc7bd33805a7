// WebP through libwebp: still images with the incremental decoder, so that input that breaks off keeps the
// rows decoded so far; animated images through the animation decoder, which composes the first frame onto
// the canvas.
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>

#include "display/ImageCodec.h"

namespace tavrin::player::display::codec_detail {
namespace {

// Premultiplied, in the byte order of cairo's native-endian ARGB words.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr WEBP_CSP_MODE kRasterMode = MODE_bgrA;
#else
// A big-endian word keeps its alpha byte first in memory, so the bytes run A, R, G, B.
constexpr WEBP_CSP_MODE kRasterMode = MODE_Argb;
#endif

class WebpCodec final : public ImageCodec {
 public:
  // The factory has checked that both sides are positive, so the casts keep their values.
  WebpCodec(std::vector<std::uint8_t>&& bytes, const WebPBitstreamFeatures& features)
      : ImageCodec(std::move(bytes)), animated_(features.has_animation != 0) {
    width_ = static_cast<std::uint32_t>(features.width);
    height_ = static_cast<std::uint32_t>(features.height);
  }

  const char* format() const override { return "webp"; }

  ImageDecodeResult decode(RasterImage& image) override {
    // Both paths write a full image of the header's size into these pixels, so any other size must
    // be refused first.
    if (image.width != width_ || image.height != height_) return ImageDecodeResult::Failed;
    return animated_ ? firstFrame(image) : still(image);
  }

 private:
  // Lets libwebp write straight into the raster, without a buffer in between.
  ImageDecodeResult still(RasterImage& image) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return ImageDecodeResult::Failed;
    config.output.colorspace = kRasterMode;
    // Marks the pixels as the caller's, so WebPFreeDecBuffer below does not free them.
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = image.bytes();
    config.output.u.RGBA.stride = static_cast<int>(image.stride());
    config.output.u.RGBA.size = image.pixels.size() * 4;
    // Made without input; the config has to outlive the decoder, which goes on using it.
    WebPIDecoder* decoder = WebPIDecode(nullptr, 0, &config);
    if (!decoder) return ImageDecodeResult::Failed;
    // Passes the whole input at once. SUSPENDED then means that the decoder wanted more bytes than
    // there are.
    const VP8StatusCode status = WebPIUpdate(decoder, bytes_.data(), bytes_.size());
    int rows = 0;
    // A null answer means no row is ready yet, so every row will be cleared.
    if (status == VP8_STATUS_SUSPENDED && !WebPIDecGetRGB(decoder, &rows, nullptr, nullptr, nullptr)) rows = 0;
    WebPIDelete(decoder);
    WebPFreeDecBuffer(&config.output);
    if (status == VP8_STATUS_OK) return ImageDecodeResult::Success;
    if (status != VP8_STATUS_SUSPENDED) return ImageDecodeResult::Failed;
    // Rows past the last finished one may hold a half-filtered band: they go back to transparent.
    const auto done = static_cast<std::uint32_t>(rows < 0 ? 0 : rows);
    // With 40 of 100 rows finished, this clears 60 rows from row 40 on. The test keeps row(done)
    // inside the image.
    if (done < height_) std::memset(image.row(done), 0, std::size_t{height_ - done} * image.stride());
    return ImageDecodeResult::IncompleteInput;
  }

  // Gives a whole first frame or Failed; there is no partial result on this path.
  ImageDecodeResult firstFrame(RasterImage& image) {
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return ImageDecodeResult::Failed;
    options.color_mode = kRasterMode;
    options.use_threads = 0;
    // Only points at bytes_, which the codec keeps for longer than the decoder lives.
    const WebPData data{bytes_.data(), bytes_.size()};
    WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
    if (!decoder) return ImageDecodeResult::Failed;
    ImageDecodeResult result = ImageDecodeResult::Failed;
    WebPAnimInfo info;
    std::uint8_t* frame = nullptr;
    int timestamp = 0;
    // The canvas size is compared before the copy, because the frame buffer is as large as the
    // canvas.
    if (WebPAnimDecoderGetInfo(decoder, &info) && info.canvas_width == width_ && info.canvas_height == height_ &&
        WebPAnimDecoderGetNext(decoder, &frame, &timestamp) && frame) {
      // The frame belongs to the decoder, so it is copied out before the decoder is deleted.
      std::memcpy(image.bytes(), frame, image.pixels.size() * 4);
      result = ImageDecodeResult::Success;
    }
    WebPAnimDecoderDelete(decoder);
    return result;
  }

  bool animated_;
};

// Bytes 4 to 7 hold the RIFF size and are not compared.
bool hasWebpSignature(const std::vector<std::uint8_t>& bytes) {
  return bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 && std::memcmp(bytes.data() + 8, "WEBP", 4) == 0;
}

}  // namespace

// The bytes are moved out only on success; a null answer leaves the caller's vector as it was.
std::unique_ptr<ImageCodec> makeWebpCodec(std::vector<std::uint8_t>& bytes) {
  if (!hasWebpSignature(bytes)) return nullptr;
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) return nullptr;
  if (features.width <= 0 || features.height <= 0) return nullptr;
  return std::make_unique<WebpCodec>(std::move(bytes), features);
}

}  // namespace tavrin::player::display::codec_detail
