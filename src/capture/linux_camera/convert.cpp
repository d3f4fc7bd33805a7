/*
 * Turns one captured camera buffer into an RGBA frame fitted to the caller's width and height.
 * `convert` chooses by the `compressed` flag: MJPEG goes through libjpeg, YUYV through fixed-point
 * arithmetic, and both end in `frames::fit_rgba`. Input that cannot be read comes back as an error
 * text. libjpeg's fatal-error callback must not return, so `decode_mjpeg` sets a jump target
 * before it creates the decoder and cleans up there.
 */
#include "capture/linux_camera/convert.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <string>

// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

#include "frames/fit.h"

namespace tavrin::shell::capture::linux_camera {
namespace {

inline uint8_t clamp_byte(int32_t value) { return static_cast<uint8_t>(std::clamp(value, 0, 255)); }

struct JpegFailure {
  // Must stay the first member: libjpeg hands back only a pointer to this manager, and `jpeg_fail`
  // casts it to the whole struct.
  jpeg_error_mgr manager{};
  std::jmp_buf jump{};
  std::string message;
};

[[noreturn]] void jpeg_fail(j_common_ptr info) {
  auto* failure = reinterpret_cast<JpegFailure*>(info->err);
  char text[JMSG_LENGTH_MAX] = {};
  info->err->format_message(info, text);
  failure->message = text;
  std::longjmp(failure->jump, 1);
}

// Warnings and trace messages are neither printed nor counted; decoding goes on after them.
void jpeg_quiet(j_common_ptr, int) {}

frames::Result<frames::Frame> decode_mjpeg(const Raw& raw, uint32_t width, uint32_t height) {
  static const std::string prefix = "an MJPEG frame did not decode: ";
  if (raw.bytes.empty()) return frames::Error{prefix + "the frame is empty"};
  jpeg_decompress_struct info{};
  JpegFailure failure;
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = jpeg_fail;
  failure.manager.emit_message = jpeg_quiet;
  // Everything the jump may skip lives outside this frame or is trivially destructible.
  std::vector<uint8_t> pixels;
  std::string refusal;
  uint32_t image_width = 0;
  uint32_t image_height = 0;
  if (setjmp(failure.jump)) {
    // Reached by the jump, possibly from a half-finished create; `info` started zeroed, and
    // destroy passes over a null memory manager.
    jpeg_destroy_decompress(&info);
    return frames::Error{prefix + failure.message};
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, raw.bytes.data(), static_cast<unsigned long>(raw.bytes.size()));
  jpeg_read_header(&info, TRUE);
  image_width = info.image_width;
  image_height = info.image_height;
  if (image_width == 0 || image_height == 0) {
    jpeg_destroy_decompress(&info);
    return frames::Error{"an MJPEG frame has no size"};
  }
  if (image_width > kMaxJpegSide || image_height > kMaxJpegSide) {
    jpeg_destroy_decompress(&info);
    return frames::Error{prefix + "the image is " + std::to_string(image_width) + " x " +
                         std::to_string(image_height) + ", more than " + std::to_string(kMaxJpegSide) + " a side"};
  }
  // Set between header and start: reading the header puts a default colour space here, and
  // starting acts on it.
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  const uint64_t row = uint64_t{info.output_width} * 4;
  const uint64_t length = row * info.output_height;
  if (info.output_width != image_width || info.output_height != image_height || info.output_components != 4) {
    jpeg_destroy_decompress(&info);
    return frames::Error{"an MJPEG frame decoded to the wrong length"};
  }
  pixels.resize(static_cast<size_t>(length));
  while (info.output_scanline < info.output_height) {
    JSAMPROW line = pixels.data() + row * info.output_scanline;
    jpeg_read_scanlines(&info, &line, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return frames::fit_rgba(image_width, image_height, std::move(pixels), width, height);
}

frames::Result<frames::Frame> convert_yuyv(const Raw& raw, uint32_t width, uint32_t height) {
  const uint64_t w = raw.width;
  const uint64_t h = raw.height;
  // Two pixels share four bytes, and an odd width still needs a whole last pair: width 5 gives (5
  // − 2) × 4 = 12 bytes.
  const uint64_t row = (w - w / 2) * 4;
  if (w == 0 || h == 0 || raw.stride < row) return frames::Error{"a YUYV frame's rows are shorter than its width"};
  // In 128 bits: a stride near the largest machine word must not wrap into a small need.
  const unsigned __int128 needed = static_cast<unsigned __int128>(raw.stride) * (h - 1) + row;
  // The last row needs no padding: 640 × 480 at stride 1300 needs 1300 × 479 + 1280 = 623980
  // bytes, not 624000.
  if (raw.bytes.size() < needed) return frames::Error{"a YUYV frame is shorter than its size"};
  return frames::fit_rgba(raw.width, raw.height, yuyv_to_rgba(raw.bytes, raw.width, raw.height, raw.stride), width,
                          height);
}

}  // namespace

std::vector<uint8_t> yuyv_to_rgba(std::span<const uint8_t> bytes, uint32_t width, uint32_t height, uint64_t stride) {
  std::vector<uint8_t> pixels(size_t{width} * height * 4);
  uint8_t* out = pixels.data();
  for (uint32_t r = 0; r < height; ++r) {
    const uint8_t* row = bytes.data() + r * stride;
    for (uint32_t x = 0; x < width; ++x) {
      const size_t p = size_t{x} * 2;
      // Y0 U Y1 V: both pixels of a pair share its U and V.
      const int32_t y = row[p];
      // For x = 3, p is 6: clearing its low two bits gives 4, so U is byte 5, and setting them
      // gives V at byte 7.
      const int32_t d = row[(p & ~size_t{3}) + 1] - 128;
      const int32_t e = row[p | 3] - 128;
      const int32_t c = 298 * y - 4640;  // 298 × (Y − 16) + 128: the shift below then rounds
      // Y 235 with U and V at 128 gives 298 × 235 − 4640 = 65390, which shifts to 255; Y 0 gives
      // −4640, which shifts to −19 and clamps to 0.
      out[0] = clamp_byte((c + 409 * e) >> 8);
      out[1] = clamp_byte((c - 100 * d - 208 * e) >> 8);
      out[2] = clamp_byte((c + 516 * d) >> 8);
      out[3] = 255;
      out += 4;
    }
  }
  return pixels;
}

frames::Result<frames::Frame> convert(const Raw& raw, uint32_t width, uint32_t height) {
  // The MJPEG path takes its size from the JPEG header and reads neither `raw.width`, `raw.height`
  // nor `raw.stride`.
  return raw.compressed ? decode_mjpeg(raw, width, height) : convert_yuyv(raw, width, height);
}

}  // namespace tavrin::shell::capture::linux_camera
