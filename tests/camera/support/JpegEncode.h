// JPEGs made in the test with libjpeg-turbo's encoder, and the marker surgery cameras do to them.
#pragma once

#include <cstdio>

#include <jpeglib.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace tavrin::shell::capture::linux_camera::testing {

// Encodes packed RGB rows with the standard Huffman tables, 4:2:0.
inline std::vector<uint8_t> encode_jpeg(const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height,
                                        int quality = 95) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < height) {
    JSAMPROW row = const_cast<uint8_t*>(rgb.data()) + size_t{info.next_scanline} * width * 3;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::vector<uint8_t> bytes(out, out + size);
  std::free(out);
  return bytes;
}

// The same stream without its DHT segments, as many USB cameras send MJPEG.
inline std::vector<uint8_t> strip_huffman_tables(const std::vector<uint8_t>& jpeg) {
  std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
  size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
    const uint8_t marker = jpeg[at + 1];
    const size_t length = (size_t{jpeg[at + 2]} << 8) | jpeg[at + 3];
    if (marker == 0xDA) break;  // the scan and everything after it stay as they are
    if (marker != 0xC4) out.insert(out.end(), jpeg.begin() + at, jpeg.begin() + at + 2 + length);
    at += 2 + length;
  }
  out.insert(out.end(), jpeg.begin() + at, jpeg.end());
  return out;
}

// Rewrites the frame header's size (baseline SOF0).
inline void set_jpeg_size(std::vector<uint8_t>& jpeg, uint16_t width, uint16_t height) {
  for (size_t at = 2; at + 9 < jpeg.size(); ++at) {
    if (jpeg[at] == 0xFF && jpeg[at + 1] == 0xC0) {
      jpeg[at + 5] = height >> 8;
      jpeg[at + 6] = height & 0xFF;
      jpeg[at + 7] = width >> 8;
      jpeg[at + 8] = width & 0xFF;
      return;
    }
  }
}

}  // namespace tavrin::shell::capture::linux_camera::testing
