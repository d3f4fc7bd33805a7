#pragma once
// The texture format names the binding knows: every format of the WebGPU standard, whether or not the
// device can make it (the device reports that itself, as a validation error).

#include <string_view>

namespace rnwgpu {

bool isTextureFormatName(std::string_view name);

}  // namespace rnwgpu
