// PNG through libpng's progressive reader, which takes the input in pieces of any size: so input that breaks
// off keeps every row that arrived whole (the sequential reader asks for 8 KiB of image data at a time and
// would lose up to that much). The reader pauses once the header is read, and goes on when decoding is
// asked for. libpng reports errors by longjmp: the functions that call into it hold no object with a
// destructor between their setjmp and the calls, and what must survive a jump lives in members.
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "display/ImageCodec.h"

namespace tavrin::player::display::codec_detail {
namespace {

// libpng would refuse larger headers itself, before we could report their size; ours are checked after.
constexpr png_uint_32 kHeaderSideLimit = 0x7fffffff;

void onError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void onWarning(png_structp, png_const_charp) {}

class PngCodec final : public ImageCodec {
 public:
  explicit PngCodec(std::vector<std::uint8_t>&& bytes) : ImageCodec(std::move(bytes)) {}
  ~PngCodec() override { png_destroy_read_struct(&png_, &info_, nullptr); }

  const char* format() const override { return "png"; }

  // Reads the signature and every chunk up to the first image data; false when that fails.
  bool readHeader() {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
    if (!png_) return false;
    info_ = png_create_info_struct(png_);
    if (!info_) return false;
    if (setjmp(png_jmpbuf(png_))) return false;
    png_set_user_limits(png_, kHeaderSideLimit, kHeaderSideLimit);
    png_set_progressive_read_fn(png_, this, onInfo, onRow, onEnd);
    png_process_data(png_, info_, bytes_.data(), bytes_.size());
    return headerRead_;
  }

  ImageDecodeResult decode(RasterImage& image) override {
    if (!headerRead_ || image_ || image.width != width_ || image.height != height_) return ImageDecodeResult::Failed;
    image_ = &image;
    if (setjmp(png_jmpbuf(png_))) return finishRows(true);
    // Everything becomes 8-bit RGBA; 16-bit samples keep their high byte.
    png_set_expand(png_);
    png_set_strip_16(png_);
    png_set_gray_to_rgb(png_);
    png_set_filler(png_, 0xff, PNG_FILLER_AFTER);
    png_set_interlace_handling(png_);
    png_read_update_info(png_, info_);
    if (png_get_rowbytes(png_, info_) != image.stride()) return ImageDecodeResult::Failed;
    png_process_data(png_, info_, bytes_.data() + resumeAt_, bytes_.size() - resumeAt_);
    return finishRows(!ended_);
  }

 private:
  static PngCodec& of(png_structp png) { return *static_cast<PngCodec*>(png_get_progressive_ptr(png)); }

  static void onInfo(png_structp png, png_infop info) {
    PngCodec& codec = of(png);
    codec.width_ = png_get_image_width(png, info);
    codec.height_ = png_get_image_height(png, info);
    codec.headerRead_ = true;
    codec.resumeAt_ = codec.bytes_.size() - png_process_data_pause(png, 0);
  }

  // The RGBA bytes land in the image's own words and are converted in place at the end. Each pass of an
  // interlaced image adds its own pixels to the row; whatever never arrived stays transparent.
  static void onRow(png_structp png, png_bytep row, png_uint_32 y, int) {
    PngCodec& codec = of(png);
    if (!row || !codec.image_ || y >= codec.height_) return;
    png_progressive_combine_row(png, reinterpret_cast<png_bytep>(codec.image_->row(y)), row);
  }

  static void onEnd(png_structp png, png_infop) { of(png).ended_ = true; }

  ImageDecodeResult finishRows(bool brokeOff) {
    RasterImage& image = *image_;
    for (std::uint32_t y = 0; y < height_; ++y) {
      std::uint32_t* row = image.row(y);
      const std::uint8_t* rgba = reinterpret_cast<const std::uint8_t*>(row);
      for (std::uint32_t x = 0; x < width_; ++x, rgba += 4)
        row[x] = premultipliedPixel(rgba[0], rgba[1], rgba[2], rgba[3]);
    }
    // Any error while the rows are read counts as input that broke off: what arrived is kept.
    return brokeOff ? ImageDecodeResult::IncompleteInput : ImageDecodeResult::Success;
  }

  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  bool headerRead_ = false;
  std::size_t resumeAt_ = 0;
  RasterImage* image_ = nullptr;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<ImageCodec> makePngCodec(std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) return nullptr;
  auto codec = std::make_unique<PngCodec>(std::move(bytes));
  if (!codec->readHeader()) return nullptr;
  return codec;
}

}  // namespace tavrin::player::display::codec_detail
