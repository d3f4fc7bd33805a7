// Screen-buffer conversion on arbitrary formats, sizes, strides and lengths: it reads only inside the bytes,
// gives a frame only for the four formats it reads and a length that holds every row, and that frame fits
// the maximum with its pixels where the rows put them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "capture/linux_screen/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin::shell::capture::linux_screen;
  if (size < 14) return 0;
  auto u16 = [&](size_t at) { return static_cast<uint32_t>(data[at] | data[at + 1] << 8); };
  const uint32_t format = data[0] % 16;
  const uint32_t width = u16(1) % 96, height = u16(3) % 96;
  uint64_t stride = u16(5);
  if (data[7] & 1) stride = stride * 4 % 512;
  if (data[7] & 2) stride = uint64_t{u16(8)} << 48;  // strides that would wrap
  const uint32_t max_width = u16(10) % 96 + 1, max_height = u16(12) % 96 + 1;
  const size_t length = size - 14;
  uint8_t* bytes = static_cast<uint8_t*>(std::malloc(length ? length : 1));
  if (length) std::memcpy(bytes, data + 14, length);
  const auto frame = screen_to_frame({format, width, height}, std::span<const uint8_t>(bytes, length), stride,
                                     max_width, max_height);
  const bool readable = format == 7 || format == 8 || format == 11 || format == 12;
  if (frame) {
    if (!readable || width == 0 || height == 0) std::abort();
    const uint64_t used = stride == 0 ? length / height : stride;
    if (used < uint64_t{width} * 4 || length < uint64_t{width} * 4 + used * (height - 1)) std::abort();
    if (frame->source_width != width || frame->source_height != height) std::abort();
    if (frame->width > max_width || frame->height > max_height || frame->width == 0 || frame->height == 0) std::abort();
    if (frame->pixels.size() != size_t{frame->width} * frame->height * 4) std::abort();
    // Unfitted, every pixel is where its row put it.
    if (frame->width == width && frame->height == height) {
      const bool swap = format == 8 || format == 12, opaque = format == 7 || format == 8;
      for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
          const uint8_t* in = bytes + y * used + size_t{x} * 4;
          const uint8_t* out = frame->pixels.data() + (size_t{y} * width + x) * 4;
          if (out[0] != in[swap ? 2 : 0] || out[1] != in[1] || out[2] != in[swap ? 0 : 2] ||
              out[3] != (opaque ? 255 : in[3])) {
            std::abort();
          }
        }
      }
    }
  } else if (readable && width != 0 && height != 0 && stride != 0 && stride >= uint64_t{width} * 4 &&
             stride < (uint64_t{1} << 40) && length >= uint64_t{width} * 4 + stride * (height - 1)) {
    std::abort();  // a buffer that holds every row must convert
  }
  std::free(bytes);
  return 0;
}
