#include "host/ScriptHost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "host/MicrotaskQueue.h"
#include "host/PlayerBindings.h"
#include "runtime/JsThread.h"
#include "tavrin/js/ScriptPack.h"
#include "tavrin/js/V8Runtime.h"

namespace tavrin::player {

namespace {

constexpr const char* kStopped = "the runtime stopped after a failure and has not restarted";
// Used when the heap ran out but the engine's own exception did not come out (native code swallowed it).
constexpr const char* kHeapExhausted = "Javascript heap out of memory";
constexpr const char* kCannotBeRead = " cannot be read";
constexpr const char* kNotARegularFile = " is not a regular file, so it cannot hold a script container";
constexpr const char* kTooLargeForAContainer = " is larger than any script container";
constexpr const char* kNotAContainer = " is not a script container";
constexpr const char* kContainerVersion = " is script container version ";
constexpr const char* kReadsVersion = ", but this player reads version ";
constexpr const char* kPackAgain = ": pack it again with this build's tavrin_script_pack";
constexpr const char* kNotValid = " is not a valid script container: ";

// Bytes handed to the engine without a copy; the buffer owns them.
class OwnedBytes final : public jsi::Buffer {
 public:
  explicit OwnedBytes(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  size_t size() const override { return bytes_.size(); }
  const uint8_t* data() const override { return bytes_.data(); }

 private:
  std::vector<uint8_t> bytes_;
};

// Header, and a source and a code cache of the largest size the header can state.
constexpr uint64_t kMaxContainerBytes = sizeof(js::ScriptPackHeader) + 2 * uint64_t{UINT32_MAX};

enum class FileRead { ok, unreadable, notRegular, tooLarge };

// Regular files only: a FIFO or a device could block the caller forever or never end. Opened without
// blocking, so a FIFO without a writer is refused at once.
FileRead readProgramFile(const std::string& path, std::vector<uint8_t>& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return FileRead::unreadable;
  FileRead result = FileRead::ok;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    result = FileRead::unreadable;
  } else if (!S_ISREG(info.st_mode)) {
    result = FileRead::notRegular;
  } else if (uint64_t(info.st_size) > kMaxContainerBytes) {
    result = FileRead::tooLarge;
  } else {
    out.reserve(size_t(info.st_size));
    uint8_t chunk[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = FileRead::unreadable;
        break;
      }
      if (n == 0) break;
      // A file that grows while it is read stops at the limit too.
      if (out.size() + size_t(n) > kMaxContainerBytes) {
        result = FileRead::tooLarge;
        break;
      }
      out.insert(out.end(), chunk, chunk + n);
    }
  }
  ::close(fd);
  return result;
}

bool isTimeout(const jsi::JSError& error) { return error.getMessage() == js::kTimeoutMessage; }

}  // namespace

ScriptHost::ScriptHost(JsThread& thread, HostConfig config, FailureCallback onFailure, DiagnosticFunction diagnostic)
    : thread_(thread),
      config_(std::move(config)),
      onFailure_(std::move(onFailure)),
      diagnostic_(std::move(diagnostic)),
      releases_(std::make_shared<JsReleaseQueue>()) {
  thread_.setRunner([this](const RuntimeTask& task) { guard(task); });
  thread_.setAfterTask([this] { afterTask(); });
}

ScriptHost::~ScriptHost() {
  thread_.setRunner({});
  thread_.setAfterTask({});
  destroyRuntime();
}

jsi::Runtime* ScriptHost::runtime() const { return runtime_.get(); }

HostStats ScriptHost::stats() const {
  HostStats stats = counters_;
  stats.released = releases_->released();
  stats.running = running();
  return stats;
}

HostResult ScriptHost::fail(HostFailure failure) {
  if (onFailure_) onFailure_(failure);
  return failure;
}

HostResult ScriptHost::start() {
  if (failed_) destroyRuntime();
  if (runtime_) return std::nullopt;
  try {
    runtime_ = js::V8Runtime::create(js::V8RuntimeConfig::hardened(config_.name, config_.heapLimit));
  } catch (const std::exception& e) {
    ++counters_.errors;
    return fail({HostFailureKind::native, e.what()});
  }
  ++counters_.starts;

  const uint64_t generation = generation_;
  PlayerBindingContext context{
      .thread = thread_,
      .scheduler = thread_.scheduler(),
      .releases = releases_,
      .diagnostic = diagnostic_,
      .addAfterTask =
          [this, generation](AfterTaskHook hook) {
            // A hook handed in after its runtime is gone must not run for the next one.
            if (hook && generation == generation_) bindingAfterTasks_.push_back(std::move(hook));
          },
      .addRuntimeEnd =
          [this, generation](AfterTaskHook hook) {
            if (hook && generation == generation_) bindingRuntimeEnds_.push_back(std::move(hook));
          },
      .useTestAdapter = config_.useTestAdapter,
      .frame =
          [this](jsi::Runtime& runtime, double timeMs) {
            if (!beforeFrame_) return;
            BeforeFrame hook = beforeFrame_;
            hook(runtime, timeMs);
          },
      .present = config_.present,
      .accessibility = config_.accessibility,
      .exports = config_.exports,
      .liveSources = config_.liveSources,
      .frameFenceMode = config_.frameFenceMode,
  };
  const std::span<const PlayerBindingInstaller> installers =
      config_.installers.empty() ? playerBindingInstallers() : config_.installers;
  HostResult failure = guard([&](jsi::Runtime& runtime) {
    defineQueueMicrotask(runtime);
    bindingStates_ = installPlayerBindings(runtime, context, installers);
  });
  if (failure) {
    destroyRuntime();
    return failure;
  }
  return std::nullopt;
}

HostResult ScriptHost::guard(const GuardedFunction& fn) {
  if (!runtime_ || failed_) return HostFailure{HostFailureKind::stopped, kStopped};
  if (guardDepth_ > 0) {
    // The outer call's time limit covers this one, and the outer call reports what comes out of it.
    fn(*runtime_);
    return std::nullopt;
  }
  guardDepth_ = 1;
  runtime_->watchTimeLimit(config_.timeLimitMs);
  auto finish = [this] {
    guardDepth_ = 0;
    if (runtime_) runtime_->unwatchTimeLimit();
  };
  auto outOfMemoryNow = [this] { return runtime_ && runtime_->outOfMemory(); };

  HostFailure failure;
  try {
    fn(*runtime_);
    // A stop asked for inside the call leaves nothing to drain.
    if (runtime_ && !failed_) drainMicrotasks();
    if (!outOfMemoryNow()) {
      finish();
      return std::nullopt;
    }
    failure = {HostFailureKind::outOfMemory, kHeapExhausted};
  } catch (const js::OutOfMemoryError& e) {
    failure = {HostFailureKind::outOfMemory, e.what()};
  } catch (const jsi::JSError& e) {
    if (outOfMemoryNow())
      failure = {HostFailureKind::outOfMemory, kHeapExhausted};
    else if (isTimeout(e))
      failure = {HostFailureKind::timeout, e.getMessage()};
    else
      failure = {HostFailureKind::error, describeError(e)};
  } catch (const std::exception& e) {
    failure = {outOfMemoryNow() ? HostFailureKind::outOfMemory : HostFailureKind::native, e.what()};
  }
  finish();
  switch (failure.kind) {
    case HostFailureKind::outOfMemory:
      ++counters_.outOfMemories;
      // The runtime dies in the after-task pass; until then every guarded call answers "stopped".
      failed_ = true;
      break;
    case HostFailureKind::timeout:
      ++counters_.timeouts;
      break;
    default:
      ++counters_.errors;
      break;
  }
  return fail(std::move(failure));
}

void ScriptHost::drainMicrotasks() {
  if (!runtime_) return;
  for (;;) {
    try {
      if (runtime_->drainMicrotasks(-1)) return;
    } catch (const jsi::JSError& e) {
      if (isTimeout(e) || runtime_->outOfMemory()) throw;
      ++counters_.errors;
      fail({HostFailureKind::error, describeError(e)});
    }
  }
}

HostResult ScriptHost::loadScript(const std::string& path) {
  std::vector<uint8_t> bytes;
  switch (readProgramFile(path, bytes)) {
    case FileRead::ok:
      break;
    case FileRead::notRegular:
      return fail({HostFailureKind::bytecode, path + kNotARegularFile});
    case FileRead::tooLarge:
      return fail({HostFailureKind::bytecode, path + kTooLargeForAContainer});
    default:
      return fail({HostFailureKind::bytecode, path + kCannotBeRead});
  }
  return loadScript(std::move(bytes), path);
}

HostResult ScriptHost::loadScript(std::vector<uint8_t> bytes, const std::string& sourceName) {
  auto buffer = std::make_shared<OwnedBytes>(std::move(bytes));
  const js::ScriptPackView view = js::readScriptPack(buffer->data(), buffer->size());
  switch (view.fault) {
    case js::ScriptPackFault::none:
      break;
    case js::ScriptPackFault::notAPack:
      return fail({HostFailureKind::bytecode, sourceName + kNotAContainer});
    case js::ScriptPackFault::wrongVersion:
      return fail({HostFailureKind::bytecode, sourceName + kContainerVersion + std::to_string(view.version) +
                                                  kReadsVersion + std::to_string(js::kScriptPackVersion) + kPackAgain});
    default:
      return fail({HostFailureKind::bytecode, sourceName + kNotValid + view.reason});
  }
  // The engine's own check (does it take the code cache?) needs a runtime.
  js::ScriptPackLoad load;
  if (HostResult failure = guard([&](jsi::Runtime&) { load = runtime_->loadScriptPack(buffer, sourceName); }))
    return failure;
  if (load.fault != js::ScriptPackFault::none)
    return fail({HostFailureKind::bytecode, sourceName + kNotValid + load.reason});
  return guard([&](jsi::Runtime& runtime) { runtime.evaluatePreparedJavaScript(load.script); });
}

void ScriptHost::afterTask() {
  if (failed_) destroyRuntime();
  // By index: a hook may register another one, or stop the runtime and clear the list.
  for (size_t i = 0; i < bindingAfterTasks_.size(); ++i) {
    AfterTaskHook hook = bindingAfterTasks_[i];
    hook();
  }
  releases_->drain();
  if (ownerAfterTask_) {
    AfterTaskHook hook = ownerAfterTask_;
    hook();
  }
}

void ScriptHost::destroyRuntime() {
  if (!runtime_) return;
  if (guardDepth_ > 0) {
    // JavaScript frames are still on the stack: the runtime stops answering now and dies after this task.
    failed_ = true;
    return;
  }
  runtime_->unwatchTimeLimit();
  thread_.setFrameTask({});
  // What the bindings post while they and the runtime go (a device destroyed, a promise given up) would
  // hold handles into a runtime that is no more by the time it ran.
  thread_.refuseRuntimeWork(true);
  thread_.discardRuntimeWork();
  bindingAfterTasks_.clear();
  ++generation_;
  runtime_->endStop();
  releaseInOrder(bindingStates_);
  releases_->drain();
  // Objects the dying runtime finalises are released at once, inside its destruction.
  releases_->setClosing(true);
  runtime_.reset();
  thread_.refuseRuntimeWork(false);
  releases_->setClosing(false);
  failed_ = false;
  releases_->drain();
  std::vector<AfterTaskHook> ends;
  ends.swap(bindingRuntimeEnds_);
  for (const AfterTaskHook& hook : ends) hook();
}

}  // namespace tavrin::player
