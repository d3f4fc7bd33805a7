#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wgpu {

// What a shader compiler does grows with a module's functions inlined into one another: a module of n
// functions each calling the one before twice costs 2^n. The player refuses modules past these bounds before
// the compiler sees them; each is far above what real programs write.
struct WgslBounds {
  size_t sourceBytes = 4u << 20;
  uint64_t inlinedTokens = 1u << 18;  // the tokens of the largest function with every call it makes inlined
  uint32_t callDepth = 256;           // the longest chain of calls
};

// A linear scan of the source (comments, `fn` declarations and the calls inside their bodies): the reason a
// module is refused, or nothing when it is within the bounds.
std::optional<std::string> wgslPastBounds(std::string_view source, const WgslBounds& bounds = {});

}  // namespace wgpu
