// Camera buffer conversion on arbitrary input: the first byte picks YUYV (even) or MJPEG (odd); YUYV then
// reads its width, height and stride (two bytes each), both modes the requested size (one byte each, + 1).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "capture/linux_camera/convert.h"

namespace {

uint16_t take16(const uint8_t*& data, size_t& size) {
  if (size < 2) return 0;
  const uint16_t value = static_cast<uint16_t>(data[0] | data[1] << 8);
  data += 2;
  size -= 2;
  return value;
}

uint8_t take8(const uint8_t*& data, size_t& size) {
  if (size < 1) return 0;
  const uint8_t value = data[0];
  ++data;
  --size;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin::shell::capture::linux_camera;
  Raw raw;
  raw.compressed = take8(data, size) & 1;
  if (!raw.compressed) {
    // Kept small so that a run spends its time on geometry, not on converting large frames.
    raw.width = take16(data, size) % 300;
    raw.height = take16(data, size) % 300;
    raw.stride = take16(data, size);
  }
  const uint32_t width = take8(data, size) + 1u;
  const uint32_t height = take8(data, size) + 1u;
  raw.bytes.assign(data, data + size);
  auto frame = convert(raw, width, height);
  if (frame.ok()) {
    if (frame->width > width || frame->height > height) std::abort();
    if (frame->pixels.size() != size_t{frame->width} * frame->height * 4) std::abort();
    if (!raw.compressed && (frame->source_width != raw.width || frame->source_height != raw.height)) std::abort();
  }
  return 0;
}
