// Finding the NDI runtime library: the folder named by NDI_RUNTIME_DIR_V6 first, then the system's search.
#pragma once

#include <functional>
#include <variant>

#include "ndi/api.h"

namespace tavrin::shell::ndi::runtime {

using LoadResult = std::variant<ApiHandle, LoadFailure>;
using Loader = std::function<LoadResult()>;

inline constexpr const char* kLibraryName = "libndi.so.6";

// Each call searches again; the first candidate that loads wins.
Loader system_loader();
LoadResult search();

}  // namespace tavrin::shell::ndi::runtime
