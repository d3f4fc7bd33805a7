// The player library as a module the executable loads on first use, so that the JS engine, the GPU stack
// and the media libraries are not loaded, nor their symbols bound, before the window shows.
#pragma once

#include <string>
#include <variant>

#include "player/ffi.h"

namespace tavrin::shell::player::module {

// Loads the module at `path` and looks up every entry point of the player's C interface: the table (whose
// `program` and `load` are left empty), or why the module could not be used.
std::variant<ffi::EntryPoints, std::string> load(const std::string& path);

// The module's file beside the running executable.
std::string beside_executable();

}  // namespace tavrin::shell::player::module
