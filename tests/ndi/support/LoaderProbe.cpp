// Prints the outcome of one runtime search: "extended" or "basic" and the file loaded, else "error" or
// "missing".
#include <link.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <variant>

#include "ndi/runtime.h"

namespace {

int find_loaded(dl_phdr_info* info, size_t, void* out) {
  const char* name = info->dlpi_name;
  if (name && std::strstr(name, "libndi.so.6")) {
    *static_cast<std::string*>(out) = name;
    return 1;
  }
  return 0;
}

}  // namespace

int main() {
  using namespace tavrin::shell::ndi;
  auto result = runtime::search();
  if (auto* api = std::get_if<ApiHandle>(&result)) {
    std::string path;
    dl_iterate_phdr(find_loaded, &path);
    std::printf("%s %s\n", (*api)->has_listener() ? "extended" : "basic", path.c_str());
  } else {
    std::printf("%s\n", std::get<LoadFailure>(result).found ? "error" : "missing");
  }
  return 0;
}
