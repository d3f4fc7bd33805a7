#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <elem/Value.h>

#include "audiohost/EngineHost.h"
#include "audiohost/HostMixer.h"
#include "audiohost/OfflineRender.h"
#include "binding/NodeGraph.h"
#include "binding/ValueAccessor.h"

// The native side of one engine a program holds: a realtime engine in a slot of the shared mixer, or an
// offline engine with a renderer of its own. Every argument is read and checked here; refused arguments
// and states throw a BindingError and change nothing. JS thread only, except an offline render's worker.
namespace tavrin::binding {

struct EngineResult {
  bool success = false;
  std::string message;
};

struct DeriveOutcome {
  bool success = false;
  std::string message;
  std::vector<std::vector<float>> channels;
};

struct OfflineResult {
  std::vector<std::vector<float>> channels;  // empty when the render failed
  std::string message;                       // empty on success
};

using OfflineCallback = std::function<void(OfflineResult)>;

// Starts `body` on a detached thread, or throws std::system_error when no thread can start.
using WorkerStart = void (*)(std::function<void()> body);
void startDetachedThread(std::function<void()> body);

class EngineBinding : public std::enable_shared_from_this<EngineBinding> {
 public:
  // Realtime: over a slot that mixer->createEngine has just filled.
  static std::shared_ptr<EngineBinding> makeRealtime(std::shared_ptr<host::HostMixer> mixer, host::EngineHost* engine);
  // Offline: an OfflineRender of its own; both values are validated by the caller.
  static std::shared_ptr<EngineBinding> makeOffline(double sampleRate, std::uint64_t outputs);

  ~EngineBinding();
  EngineBinding(const EngineBinding&) = delete;
  EngineBinding& operator=(const EngineBinding&) = delete;

  void checkUsable() const;
  void checkOffline(const char* operation) const;

  // The batch's check charges `meter` (may be null) and gives up, recording nothing, once its time is up.
  EngineResult applyInstructions(const ValueAccessor& batch, CostMeter* meter = nullptr);
  std::uint64_t scheduleParamEvents(const ValueAccessor& events, const ValueAccessor& groups);
  elem::js::Value drainEvents();
  host::EngineClock clock();
  host::EngineStats stats() const;
  EngineResult addSharedResource(const ValueAccessor& name, const ValueAccessor& buffer);
  // The derivation charges `meter` (may be null) and gives up, keeping nothing, once its time is up.
  DeriveOutcome deriveResource(const ValueAccessor& kind, const ValueAccessor& params, const ValueAccessor& channels,
                               CostMeter* meter = nullptr) const;
  void pruneSharedResources();
  std::vector<std::string> listSharedResources() const;
  std::set<std::int64_t> gc();
  void reset();
  void setPlaying(const ValueAccessor& playing);
  void setGain(const ValueAccessor& gain, const ValueAccessor& ramp);
  void setInputEnabled(const ValueAccessor& enabled);
  void setSourceEnabled(const ValueAccessor& source, const ValueAccessor& enabled);
  void setOutputTap(const ValueAccessor& on);
  void dispose();
  void pushParamValueEvent(const ValueAccessor& offset, const ValueAccessor& index, const ValueAccessor& value);
  void setCurrentTime(const ValueAccessor& time);

  std::vector<host::ParamEventToSchedule> readParamEvents(const ValueAccessor& events) const;
  std::vector<std::uint64_t> readGroups(const ValueAccessor& groups, std::uint64_t total) const;
  std::uint64_t schedule(const std::vector<host::ParamEventToSchedule>& events,
                         const std::vector<std::uint64_t>& groups);

  void process(const ValueAccessor& outputs);
  // Returns once the worker has started; the callback runs exactly once, on the worker.
  void startOfflineRender(const ValueAccessor& blocks, const ValueAccessor& events, OfflineCallback callback);
  void finishOfflineRender();
  // An offline engine's renderer, for callers that read its blocks as f64 (the reference renderer tool).
  host::OfflineRender& offlineRenderer();
  void holdSettlement(std::shared_ptr<void> held);

  bool isOffline() const noexcept { return offline_ != nullptr; }
  bool isDisposed() const noexcept { return disposed_; }
  bool isRendering() const noexcept { return rendering_; }
  const NodeGraph& graph() const noexcept { return graph_; }
  // For tests: how a render's worker thread is started.
  void setWorkerStart(WorkerStart start) noexcept { workerStart_ = start; }
  // For tests: runs on the worker just before it renders; what it throws is a failed render.
  void setWorkerProbe(std::function<void()> probe) { workerProbe_ = std::move(probe); }

 private:
  EngineBinding() = default;
  host::EngineHost& engine() const;
  void requireRealtime(const char* message) const;

  std::shared_ptr<host::HostMixer> mixer_;
  host::EngineHost* host_ = nullptr;
  std::uint32_t slot_ = 0;
  std::uint64_t generation_ = 0;
  std::unique_ptr<host::OfflineRender> offline_;
  NodeGraph graph_;
  bool disposed_ = false;
  bool rendering_ = false;
  std::shared_ptr<void> settlement_;
  WorkerStart workerStart_ = &startDetachedThread;
  std::function<void()> workerProbe_;
};

}  // namespace tavrin::binding
