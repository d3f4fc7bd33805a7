#include "EngineProcess.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace tavrin::js {

node::MultiIsolatePlatform& enginePlatform() {
  static node::MultiIsolatePlatform* platform = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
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
