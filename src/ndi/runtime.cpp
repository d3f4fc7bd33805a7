#include "ndi/runtime.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace tavrin::shell::ndi::runtime {

LoadResult search() {
  std::vector<std::string> candidates;
  // The folder is used as the system gives it; an empty value counts as unset.
  if (const char* dir = std::getenv("NDI_RUNTIME_DIR_V6"); dir && *dir) {
    std::string path(dir);
    if (path.back() != '/') path.push_back('/');
    candidates.push_back(path + kLibraryName);
  }
  candidates.emplace_back(kLibraryName);
  LoadFailure failure;
  for (const auto& candidate : candidates) {
    auto opened = LoadedApi::open(candidate);
    if (auto* api = std::get_if<std::shared_ptr<LoadedApi>>(&opened)) return ApiHandle(std::move(*api));
    failure.found = failure.found || std::get<LoadFailure>(opened).found;
  }
  return failure;
}

Loader system_loader() { return search; }

}  // namespace tavrin::shell::ndi::runtime
