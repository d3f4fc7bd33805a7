#include "media/PngEncoder.h"

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>

namespace tavrin::player {
namespace {

constexpr const char* kWrongSize = "an image is width * height * 4 bytes of RGBA";
// The program may show this text, so it stays as programs already know it.
constexpr const char* kRefused = "Skia's PNG encoder refused the image";
constexpr int kZlibLevel = 6;
// Fewer, larger IDAT chunks: fewer calls into the sink.
constexpr size_t kZlibBuffer = size_t(1) << 16;

struct PngSink {
  std::vector<uint8_t>* bytes = nullptr;
};

void appendBytes(png_structp png, png_bytep data, size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  bool full = false;
  try {
    sink->bytes->insert(sink->bytes->end(), data, data + length);
  } catch (const std::bad_alloc&) {
    full = true;
  }
  // Outside the try block: png_error leaves by longjmp.
  if (full) png_error(png, "out of memory");
}

void flushBytes(png_structp) {}
void failEncode(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void ignoreWarning(png_structp, png_const_charp) {}

// libpng leaves this frame by longjmp on failure, so it holds nothing that needs destroying.
bool encodeInto(PngSink& sink, uint32_t width, uint32_t height, const uint8_t* pixels) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, failEncode, ignoreWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &sink, appendBytes, flushBytes);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_compression_level(png, kZlibLevel);
  png_set_compression_buffer_size(png, kZlibBuffer);
  png_write_info(png, info);
  const size_t rowBytes = size_t(width) * 4;
  for (uint32_t y = 0; y < height; ++y) png_write_row(png, pixels + y * rowBytes);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::vector<uint8_t> encodePng(uint32_t width, uint32_t height, const uint8_t* pixels, size_t length) {
  const uint64_t count = uint64_t(width) * height;
  if (width == 0 || height == 0 || pixels == nullptr || count > std::numeric_limits<uint64_t>::max() / 4 ||
      count * 4 != length)
    throw std::runtime_error(kWrongSize);
  std::vector<uint8_t> bytes;
  PngSink sink{&bytes};
  if (!encodeInto(sink, width, height, pixels)) throw std::runtime_error(kRefused);
  return bytes;
}

}  // namespace tavrin::player
