#include "player/module.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <system_error>

namespace tavrin::shell::player::module {

namespace {

constexpr const char* kNoEntryPoint = " has no entry point ";

// A link in the library folder whose target is gone: a build tree moved away from the fetched libraries it
// links to. Said so, with what to do, rather than as the loader's "cannot open".
std::string movedTreeHint(const std::string& path) {
  std::error_code error;
  const std::filesystem::path target = std::filesystem::read_symlink(path, error);
  if (error) return "";
  const std::filesystem::path resolved = target.is_absolute() ? target : std::filesystem::path(path).parent_path() / target;
  if (std::filesystem::exists(resolved, error)) return "";
  return " (" + path + " links to " + target.string() +
         ", which is not there: the build tree was moved away from the libraries it was built with; build it again "
         "where it now lies, with scripts/build.sh)";
}

}  // namespace

std::variant<ffi::EntryPoints, std::string> load(const std::string& path) {
  // Kept for the life of the process: the player's threads and callbacks outlive any one caller.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    return std::string(error != nullptr ? error : path);
  }
  ffi::EntryPoints table{};
  std::string missing;
  auto bind = [&](auto& slot, const char* name) {
    void* symbol = ::dlsym(handle, name);
    if (symbol == nullptr && missing.empty()) missing = path + kNoEntryPoint + name;
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
  };
#define TAVRIN_BIND(name) bind(table.name, "tavrin_player_" #name);
  TAVRIN_PLAYER_ENTRY_POINTS(TAVRIN_BIND)
#undef TAVRIN_BIND
  if (!missing.empty()) return missing;
  return table;
}

std::variant<ffi::EntryPoints, std::string> load_image(std::span<const uint8_t> image) {
  // A module loaded from memory has no folder of its own to search: the engine library it needs comes
  // first from the application's library folder, and the module's own name for it then finds it loaded.
  // Where the folder has none, the loader's own search may (a system-wide libnode).
  const std::string engine = library_folder() + "/" TAVRIN_PLAYER_ENGINE_LIBRARY;
  if (::dlopen(engine.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
    const char* error = ::dlerror();
    std::string reason = error != nullptr ? error : engine;
    if (::dlopen(TAVRIN_PLAYER_ENGINE_LIBRARY, RTLD_NOW | RTLD_LOCAL) == nullptr) {
      return "the player's engine library could not be loaded: " + reason + movedTreeHint(engine);
    }
  }
  const int fd = ::memfd_create("tavrin-player", MFD_CLOEXEC);
  if (fd < 0) return std::string("the player's library could not be unpacked: ") + std::strerror(errno);
  for (size_t written = 0; written < image.size();) {
    const ssize_t n = ::write(fd, image.data() + written, image.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string error = std::string("the player's library could not be unpacked: ") + std::strerror(errno);
      ::close(fd);
      return error;
    }
    written += size_t(n);
  }
  // A loaded module keeps its descriptor: the loader knows modules by name, and a name whose number came
  // round again would give back the module loaded before.
  auto loaded = load("/proc/self/fd/" + std::to_string(fd));
  if (std::holds_alternative<std::string>(loaded)) ::close(fd);
  return loaded;
}

std::string library_folder() {
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  // Without it, the folder the program was started in.
  if (error) return TAVRIN_PLAYER_LIBRARY_SUBDIR;
  return (executable.parent_path().parent_path() / TAVRIN_PLAYER_LIBRARY_SUBDIR).string();
}

std::string in_library_folder() { return library_folder() + "/" TAVRIN_PLAYER_MODULE_NAME; }

}  // namespace tavrin::shell::player::module
