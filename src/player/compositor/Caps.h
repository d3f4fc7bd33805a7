// What the preview's GL learned at its last realize; shared by the player host, the offer and the loader.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavrin::shell::player::compositor {

// What the preview's GL can import.
struct Caps {
  std::vector<uint64_t> modifiers;  // dma-buf format modifiers for "AB24"
  bool memory_fd = false;
  bool semaphore_fd = false;
  std::optional<std::array<uint8_t, 16>> device_uuid;
  bool operator==(const Caps&) const = default;
};

// Nothing before the GL area was first realized; then the error of its last realize, or its `Caps`.
using Context = std::optional<std::variant<Caps, std::string>>;

}  // namespace tavrin::shell::player::compositor
