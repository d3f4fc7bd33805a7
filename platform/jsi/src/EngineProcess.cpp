#include "EngineProcess.h"

#include <dlfcn.h>
#include <node_api.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "tavrin/js/V8Runtime.h"

namespace tavrin::js {

namespace {

// The file libnode was loaded from, as the loader named it.
const char* engineLibraryFile() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&napi_create_error), &info) == 0) return nullptr;
  return info.dli_fname;
}

// Addons link no libnode: they find N-API in the global scope. A host that opened the player with
// RTLD_LOCAL keeps libnode local with it, so libnode joins the global scope before any addon loads.
void exposeNodeApi() {
  const char* file = engineLibraryFile();
  if (file == nullptr) return;
  // Kept open for the process: libnode never unloads anyway.
  if (::dlopen(file, RTLD_NOW | RTLD_GLOBAL | RTLD_NOLOAD) == nullptr) {
    const char* error = ::dlerror();
    std::fprintf(stderr, "node: its library could not be made global: %s\n", error ? error : file);
  }
}

}  // namespace

std::string engineLibraryFolder() {
  const char* found = engineLibraryFile();
  const std::string file = found != nullptr ? found : "";
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? std::string() : file.substr(0, slash);
}

node::MultiIsolatePlatform& enginePlatform() {
  static node::MultiIsolatePlatform* platform = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    exposeNodeApi();
    namespace F = node::ProcessInitializationFlags;
    // The process belongs to its embedder: Node leaves stdio, signals, resource limits and NODE_OPTIONS
    // alone, so that V8's flags (and with them code caches) are the same in every process.
    const std::vector<std::string> args{"tavrin"};
    auto result = node::InitializeOncePerProcess(
        args, {F::kNoInitializeV8, F::kNoInitializeNodeV8Platform, F::kDisableNodeOptionsEnv,
               F::kDisableCLIOptions, F::kNoStdioInitialization, F::kNoDefaultSignalHandling,
               F::kNoAdjustResourceLimits, F::kNoUseLargePages, F::kNoPrintHelpOrVersionOutput});
    for (const auto& e : result->errors()) std::fprintf(stderr, "node: %s\n", e.c_str());
    // Lives as long as the process: isolates on any thread may still post to it at exit.
    platform = node::MultiIsolatePlatform::Create(4).release();
    v8::V8::InitializePlatform(platform);
    v8::V8::Initialize();
    // Kept for the process's life, as Node expects of its initialization.
    static std::unique_ptr<node::InitializationResult> initialization = std::move(result);
  });
  return *platform;
}

}  // namespace tavrin::js
