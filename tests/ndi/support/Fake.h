// The fake NDI runtime from a test's side: a variant's library kept open for the whole test process (so that
// its world outlives the shell's own opens and closes) and its control door.
#pragma once

#include <dlfcn.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "fake/control.h"
#include "ndi/api.h"
#include "ndi/runtime.h"
#include "TestPaths.h"

namespace ndi_test {

inline std::string fake_path(const std::string& variant) {
  return tavrin::test::testPath(NDI_FAKE_DIR) + "/" + variant + "/libndi.so.6";
}

// The control door of a variant; the library stays loaded until the process ends.
inline const fake_ndi::Control& fake(const std::string& variant = "both") {
  void* library = dlopen(fake_path(variant).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) throw std::runtime_error(dlerror());
  auto control = reinterpret_cast<fake_ndi::ControlFn>(dlsym(library, "fake_ndi_control"));
  if (!control) throw std::runtime_error("the fake has no control door");
  return *control();
}

// A loader that opens exactly this variant, as the runtime search would.
inline tavrin::shell::ndi::runtime::Loader loader_of(const std::string& variant) {
  return [path = fake_path(variant)]() -> tavrin::shell::ndi::runtime::LoadResult {
    auto opened = tavrin::shell::ndi::LoadedApi::open(path);
    if (auto* api = std::get_if<std::shared_ptr<tavrin::shell::ndi::LoadedApi>>(&opened)) {
      return tavrin::shell::ndi::ApiHandle(*api);
    }
    return std::get<tavrin::shell::ndi::LoadFailure>(opened);
  };
}

inline std::shared_ptr<tavrin::shell::ndi::LoadedApi> open_api(const std::string& variant = "both") {
  auto opened = tavrin::shell::ndi::LoadedApi::open(fake_path(variant));
  auto* api = std::get_if<std::shared_ptr<tavrin::shell::ndi::LoadedApi>>(&opened);
  if (!api) throw std::runtime_error("the fake did not load: " + variant);
  return *api;
}

// Waits for the condition with a generous deadline; true when it held.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// Calls of the log with this name.
inline std::vector<fake_ndi::Call> calls_named(const fake_ndi::Control& control, const std::string& name) {
  std::vector<fake_ndi::Call> out;
  for (auto& call : control.calls()) {
    if (call.name == name) out.push_back(call);
  }
  return out;
}

}  // namespace ndi_test
