// The Format-param walk on arbitrary bytes: it reads only inside the pod, and a format it gives comes from
// the last format and size properties that the pod really holds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "capture/pipewire_dl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin::shell::capture::pipewire_dl;
  // A copy of exactly the input's length, so that any read past it is caught.
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(size ? size : 1));
  if (size) std::memcpy(copy, data, size);
  const auto format = format_of_param(std::span<const uint8_t>(copy, size));
  if (format) {
    uint32_t declared = 0, type = 0;
    if (size < 32) std::abort();
    std::memcpy(&declared, copy, 4);
    std::memcpy(&type, copy + 4, 4);
    if (type != 15 || declared < 24 || declared > size - 8) std::abort();
  }
  // The walk of a pod is the walk of the same pod with anything after its declared body.
  if (format && size >= 8) {
    uint32_t declared = 0;
    std::memcpy(&declared, copy, 4);
    if (format_of_param(std::span<const uint8_t>(copy, size_t{declared} + 8)) != format) std::abort();
  }
  std::free(copy);
  return 0;
}
