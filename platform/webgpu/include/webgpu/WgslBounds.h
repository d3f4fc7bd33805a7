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

// What a refused module is compiled as instead: one line the compiler refuses at once, so the program meets
// it as any invalid module (an invalid object, a validation error). The line carries the reason, and the
// compiler quotes it in its message.
std::string refusedModuleSource(std::string_view reason);
// The message a program hears for an error Dawn reported: a refused module's reason alone where Dawn quotes
// the refused line, anything else as Dawn wrote it.
std::string programErrorMessage(std::string_view dawnMessage);

}  // namespace wgpu
