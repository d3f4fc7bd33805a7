// The byte-frame header reader on arbitrary bytes: it answers a header or a message, never reads past the
// input, and a header it accepts describes exactly the bytes it was given.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>
#include <vector>

#include "frames/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input may come as a null pointer; a span of it is still empty.
  std::span<const uint8_t> bytes(size ? data : nullptr, size);
  auto header = tavrin::shell::frames::read_header(bytes);
  if (!header) {
    if (header.error().empty()) std::abort();
    return 0;
  }
  using tavrin::shell::frames::side_in_range;
  if (!side_in_range(header->width) || !side_in_range(header->height) || !side_in_range(header->source_width) ||
      !side_in_range(header->source_height)) {
    std::abort();
  }
  if (size != 32 + size_t{header->width} * header->height * 4) std::abort();
  // What was read writes back to the same header bytes.
  tavrin::shell::frames::Frame frame{std::vector<uint8_t>(data + 32, data + size), header->width, header->height,
                                     header->source_width, header->source_height};
  auto again = tavrin::shell::frames::encode_frame(frame, header->frame, header->connection);
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  return 0;
}
