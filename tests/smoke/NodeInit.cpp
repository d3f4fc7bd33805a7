/*
 * Starts Node and V8 on the first call and hands the same platform to later callers.
 */
#include "NodeInit.h"

#include <uv.h>

#include <cstdio>
#include <memory>
#include <mutex>

node::MultiIsolatePlatform& nodePlatform() {
  static std::unique_ptr<node::MultiIsolatePlatform> platform;
  static std::once_flag once;
  std::call_once(once, [] {
    std::vector<std::string> args{"tavrin-smoke"};
    // Both flags leave V8 to the lines below, which must install the platform before
    // V8::Initialize.
    auto result = node::InitializeOncePerProcess(
        args, {node::ProcessInitializationFlags::kNoInitializeV8,
               node::ProcessInitializationFlags::kNoInitializeNodeV8Platform});
    for (const auto& e : result->errors()) std::fprintf(stderr, "%s\n", e.c_str());
    platform = node::MultiIsolatePlatform::Create(2);
    v8::V8::InitializePlatform(platform.get());
    v8::V8::Initialize();
  });
  return *platform;
}
