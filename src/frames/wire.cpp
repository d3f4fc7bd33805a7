/*
 * Serializes a frame into one contiguous buffer and checks the header of such a buffer coming the
 * other way. Both directions share one layout: the magic and four single-byte fields in bytes 0 to
 * 7, then six little-endian 32-bit integers. encode_frame writes the values it is given without
 * checking them, while read_header refuses the first deviation it meets and copies no pixels.
 */
#include "frames/wire.h"

#include <cstring>
#include <string>

namespace tavrin::shell::frames {

namespace {

// Shifting fixes the order as least significant byte first on any host: 0x01020304 is stored as 04
// 03 02 01.
void putU32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
  out[2] = static_cast<uint8_t>(value >> 16);
  out[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t getU32(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
         static_cast<uint32_t>(in[3]) << 24;
}

}  // namespace

std::vector<uint8_t> encode_frame(const Frame& frame, uint32_t number, uint32_t connection) {
  uint8_t header[kHeaderBytes] = {'T', 'V', 'F', 'R', 1 /* version */, 0 /* RGBA8 */, 0, 0};
  putU32(header + 8, frame.width);
  putU32(header + 12, frame.height);
  putU32(header + 16, frame.source_width);
  putU32(header + 20, frame.source_height);
  putU32(header + 24, number);
  putU32(header + 28, connection);
  // Reserved, then appended: no zero fill of the pixel bytes before they are copied in.
  std::vector<uint8_t> out;
  out.reserve(kHeaderBytes + frame.pixels.size());
  out.resize(kHeaderBytes);
  std::memcpy(out.data(), header, kHeaderBytes);
  out.insert(out.end(), frame.pixels.begin(), frame.pixels.end());
  return out;
}

Result<FrameHeader> read_header(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderBytes) return Error{"a frame starts with its 32-byte header"};
  const uint8_t* in = bytes.data();
  if (std::memcmp(in, "TVFR", 4) != 0) return Error{"a frame header starts with TVFR"};
  if (in[4] != 1) return Error{"a frame header is version 1"};
  if (in[5] != 0) return Error{"a frame is RGBA8, format 0"};
  if (in[6] != 0 || in[7] != 0) return Error{"a frame header's reserved bytes are zero"};
  FrameHeader header{getU32(in + 8), getU32(in + 12), getU32(in + 16), getU32(in + 20), getU32(in + 24),
                     getU32(in + 28)};
  // side_in_range subtracts one first, so 0 wraps to the largest value and is refused too. This
  // loop must stay ahead of the multiplication below, which could otherwise wrap.
  for (uint32_t side : {header.width, header.height, header.source_width, header.source_height}) {
    if (!side_in_range(side)) return Error{std::string(kSideOutOfRange)};
  }
  // At most 2048 × 2048 × 4, which fits in 32 bits.
  const uint32_t pixels = header.width * header.height * 4;
  // The length check at the top keeps this subtraction from wrapping. The match is exact, so
  // missing and trailing bytes are both refused: a 2x3 frame needs 24 bytes of pixels, 56 in all.
  if (bytes.size() - kHeaderBytes != pixels) {
    return Error{"a " + std::to_string(header.width) + "x" + std::to_string(header.height) +
                 " frame is its header and " + std::to_string(pixels) + " bytes of pixels"};
  }
  return header;
}

}  // namespace tavrin::shell::frames
