#pragma once
// Owns the player's JavaScript runtime on the JS thread: creates it with fixed limits, installs the nine
// bindings, loads packed scripts, runs every runtime task under a guard that enforces the time limit and
// turns exceptions into HostFailure records, drains microtasks after every guarded call, and destroys the
// runtime in an order that lets every JavaScript-visible native object die on the JS thread.
// Everything here is for the JS thread; the host is also constructed and destroyed there.

#include <jsi/jsi.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/HostFailure.h"
#include "host/PlayerBindingContext.h"
#include "runtime/JsReleaseQueue.h"

namespace tavrin::js {
class V8Runtime;
}

namespace tavrin::player {

class JsThread;

struct HostConfig {
  std::string name = "tavrin-player";  // the engine heap's name
  uint64_t heapLimit = 268435456;
  uint32_t timeLimitMs = 10000;
  bool useTestAdapter = false;
  PresentFunction present;
  std::shared_ptr<PlayerAccessibility> accessibility;
  std::shared_ptr<PlayerExports> exports;
  std::shared_ptr<PlayerLiveSources> liveSources;
  int frameFenceMode = 0;
  // Empty means the built-in table of nine; a table given here must outlive the host.
  std::span<const PlayerBindingInstaller> installers;
};

struct HostStats {
  uint64_t starts = 0;
  uint64_t outOfMemories = 0;
  uint64_t timeouts = 0;
  uint64_t errors = 0;  // "native" failures count here too
  uint64_t released = 0;
  bool running = false;
};

class ScriptHost {
 public:
  using FailureCallback = std::function<void(const HostFailure&)>;
  using GuardedFunction = std::function<void(jsi::Runtime&)>;
  using BeforeFrame = std::function<void(jsi::Runtime&, double timeMs)>;

  // Installs itself on the thread as the runner of runtime tasks and as the after-task hook; makes no runtime.
  ScriptHost(JsThread& thread, HostConfig config, FailureCallback onFailure, DiagnosticFunction diagnostic);
  ~ScriptHost();

  ScriptHost(const ScriptHost&) = delete;
  ScriptHost& operator=(const ScriptHost&) = delete;

  // Creates a runtime and installs the bindings; does nothing on a running host.
  HostResult start();

  // Loads a packed script (source and code cache in the container the build makes) and evaluates it.
  HostResult loadScript(const std::string& path);
  HostResult loadScript(std::vector<uint8_t> bytes, const std::string& sourceName);

  HostResult run(const GuardedFunction& fn) { return guard(fn); }
  HostResult guard(const GuardedFunction& fn);
  void drainMicrotasks();

  void stop() { destroyRuntime(); }
  void destroyRuntime();

  bool running() const { return runtime_ != nullptr && !failed_; }
  // Reports the failure to the failure callback and returns it.
  HostResult fail(HostFailure failure);

  void setOwnerAfterTask(AfterTaskHook hook) { ownerAfterTask_ = std::move(hook); }
  void setBeforeFrame(BeforeFrame hook) { beforeFrame_ = std::move(hook); }
  // The heap limit takes effect at the next start, the time limit at the next top-level guarded call.
  void setHeapLimit(uint64_t bytes) { config_.heapLimit = bytes; }
  void setTimeLimit(uint32_t milliseconds) { config_.timeLimitMs = milliseconds; }

  const HostConfig& config() const { return config_; }
  HostStats stats() const;
  const std::shared_ptr<JsReleaseQueue>& releases() const { return releases_; }
  jsi::Runtime* runtime() const;

 private:
  void afterTask();
  HostResult reportScriptFailure(HostFailure failure);
  HostResult stoppedOrLoad(std::shared_ptr<const jsi::Buffer> bytes, const std::string& sourceName);

  JsThread& thread_;
  HostConfig config_;
  FailureCallback onFailure_;
  DiagnosticFunction diagnostic_;
  std::shared_ptr<JsReleaseQueue> releases_;
  std::unique_ptr<js::V8Runtime> runtime_;
  std::vector<std::shared_ptr<void>> bindingStates_;
  std::vector<AfterTaskHook> bindingAfterTasks_;
  std::vector<AfterTaskHook> bindingRuntimeEnds_;
  AfterTaskHook ownerAfterTask_;
  BeforeFrame beforeFrame_;
  HostStats counters_;
  // Tells the after-task registration of one runtime from the next one's.
  uint64_t generation_ = 0;
  int guardDepth_ = 0;
  bool failed_ = false;
};

}  // namespace tavrin::player
