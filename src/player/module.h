// The player library as a module the executable loads on first use, so that the JS engine, the GPU stack
// and the media libraries are not loaded, nor their symbols bound, before the window shows.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "player/ffi.h"

namespace tavrin::shell::player::module {

// Loads the module at `path` and looks up every entry point of the player's C interface: the table (whose
// `program` and `load` are left empty), or why the module could not be used.
std::variant<ffi::EntryPoints, std::string> load(const std::string& path);

// Loads a module from its bytes (the image the executable carries), through an anonymous in-memory file,
// with the engine library it needs from the library folder.
std::variant<ffi::EntryPoints, std::string> load_image(std::span<const uint8_t> image);

// The application's library folder: lib/tavrin beside the folder of the running executable, as the
// application is built and installed.
std::string library_folder();

// The module's file in the library folder.
std::string in_library_folder();

// The module image the executable carries, so that an update, which replaces the one file, replaces the
// player with it. Empty where the program carries none (the tests' shells): the file in the library folder is
// loaded.
__attribute__((weak)) std::span<const uint8_t> carried_image();

}  // namespace tavrin::shell::player::module
