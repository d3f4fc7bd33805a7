// An RGBA8 image made on Mesa's software Vulkan device (lavapipe) in exportable memory, its pixels
// written by a copy on the device, handed out as an opaque descriptor: the player's side of the opaque
// route, without the player.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::compositor_test {

struct OpaqueImage {
  int fd = -1;  // owned by the caller
  uint64_t allocationSize = 0;
  std::array<uint8_t, 16> deviceUuid{};
};

class Lavapipe {
 public:
  // Nothing, with why in `error`, when the device or its opaque export is not there.
  static std::optional<Lavapipe> open(std::string& error);
  Lavapipe(Lavapipe&&) noexcept;
  Lavapipe& operator=(Lavapipe&&) = delete;
  ~Lavapipe();

  // An image of width × height whose rows are `pixels` (RGBA, tightly packed).
  std::optional<OpaqueImage> image(uint32_t width, uint32_t height, const std::vector<uint8_t>& pixels,
                                   std::string& error);

 private:
  Lavapipe() = default;
  struct Objects;
  Objects* objects_ = nullptr;
};

}  // namespace tavrin::compositor_test
