// Constants of the generated application context.
#pragma once

#include <string_view>

namespace tavrin::context {

inline constexpr std::string_view kProductName = "tavrin";
inline constexpr std::string_view kIdentifier = "app.tavrin.desktop";
inline constexpr std::string_view kChannel = "nightly";
inline constexpr std::string_view kArch = "x64";
inline constexpr std::string_view kSystem = "linux";

}  // namespace tavrin::context
