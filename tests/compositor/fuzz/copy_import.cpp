// The copy route's mapping of a player's memfd, with any geometry against a file of any size: a mapping
// that is granted must hold every byte the upload reads (a byte past the file would raise SIGBUS), and one
// that is refused must say why.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "player/compositor/gl/Gl.h"

namespace {

namespace gl = tavrin::shell::player::compositor::gl;

struct CopyFuzzInput {
  const uint8_t* data;
  size_t size;
  uint32_t u32() {
    uint32_t out = 0;
    const size_t n = size < 4 ? size : 4;
    std::memcpy(&out, data, n);
    data += n;
    size -= n;
    return out;
  }
};

constexpr uint64_t kLargestFile = 1 << 20;

// The file a test case maps: memfds are sparse, so only the touched pages cost anything.
int copyFuzzFile(uint64_t size) {
  static const int fd = memfd_create("tavrin-copy-import-fuzz", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) std::abort();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CopyFuzzInput in{data, size};
  const uint32_t mode = in.u32();
  TavrinPlayerFrameBuffer record{};
  record.size = sizeof record;
  record.route = TAVRIN_PLAYER_ROUTE_COPY;
  record.planeCount = 1;
  record.width = in.u32();
  record.height = in.u32();
  record.planes[0].stride = in.u32();
  record.planes[0].offset = in.u32();
  uint64_t fileSize = in.u32();
  if (mode % 2 == 1) {
    // Near the edge: a frame whose rows fit, in a file a few bytes either side of its end.
    record.width %= 512;
    record.height %= 512;
    record.planes[0].stride = record.width * 4 + record.planes[0].stride % 9;
    record.planes[0].offset %= 4096;
    const uint64_t end = record.height == 0 ? record.planes[0].offset
                                            : record.planes[0].offset +
                                                  uint64_t{record.planes[0].stride} * (record.height - 1) +
                                                  4 * uint64_t{record.width};
    const int64_t delta = static_cast<int64_t>(fileSize % 17) - 8;
    fileSize = static_cast<uint64_t>(std::max<int64_t>(0, static_cast<int64_t>(end) + delta));
  }
  fileSize %= kLargestFile + 1;
  const int fd = copyFuzzFile(fileSize);
  auto mapped = gl::map_copy(fd, record);
  if (!mapped) {
    if (mapped.error().empty()) std::abort();
    return 0;
  }
  // Every byte the upload reads: each row's pixels from the offset on.
  const auto* base = static_cast<const volatile uint8_t*>(mapped->address) + record.planes[0].offset;
  uint8_t sum = 0;
  // Rows of no pixels read nothing, however many there are.
  for (uint64_t y = 0; record.width > 0 && y < record.height; ++y) {
    const volatile uint8_t* row = base + y * record.planes[0].stride;
    for (uint64_t x = 0; x < 4 * uint64_t{record.width}; x += 64) sum ^= row[x];
    sum ^= row[4 * uint64_t{record.width} - 1];
  }
  (void)sum;
  munmap(const_cast<void*>(mapped->address), mapped->length);
  return 0;
}
