#pragma once

#include <jsi/jsi.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/js/ScriptPack.h"

// A jsi::Runtime on V8 (libnode). One runtime is one isolate with a Node environment beside the
// program's own context: N-API addons load into the Node side, while the program's context has only
// the language's own globals. A runtime is created, used and destroyed on one thread, its owner.
namespace tavrin::js {

// The error a guarded call raises when the time limit interrupts it; the runtime stays usable.
inline constexpr const char* kTimeoutMessage = "Javascript execution has timed out.";

struct V8RuntimeConfig {
  std::string name = "tavrin";
  uint64_t initialHeapBytes = 32ull << 20;
  uint64_t maxHeapBytes = 256ull << 20;
  bool allowCodeGenerationFromStrings = false;  // eval and new Function
  bool allowWebAssembly = false;

  // The configuration the player runs under: no code from strings, no WebAssembly, the heap starting
  // at the smaller of the limit and 32 MiB.
  static V8RuntimeConfig hardened(std::string name, uint64_t heapLimit);
};

// Raised by every call once the heap limit was reached; the runtime can only be destroyed.
class OutOfMemoryError : public facebook::jsi::JSINativeException {
 public:
  using JSINativeException::JSINativeException;
};

// Native objects that JavaScript can reach and that the runtime still holds: released when their
// JavaScript side is collected (at the next call after the collection) and at teardown.
struct NativeObjectCounts {
  size_t hostObjects = 0;
  size_t hostFunctions = 0;
  size_t nativeStates = 0;
  size_t externalBuffers = 0;
  size_t total() const { return hostObjects + hostFunctions + nativeStates + externalBuffers; }
};

// The outcome of checking a script container against this engine.
struct ScriptPackLoad {
  ScriptPackFault fault = ScriptPackFault::none;
  uint32_t version = 0;  // the file's format version, when it has one
  std::string reason;
  std::shared_ptr<const facebook::jsi::PreparedJavaScript> script;  // set when fault is none
};

// What a promise holds right now, read without running any code.
enum class PromiseState { notAPromise, pending, fulfilled, rejected };

struct PromiseOutcome {
  PromiseState state = PromiseState::notAPromise;
  facebook::jsi::Value result;  // the value or the reason, once settled
};

// The folder libnode was loaded from, where the addons that ship with it lie; empty if it cannot be told.
std::string engineLibraryFolder();

class V8Runtime : public facebook::jsi::Runtime {
 public:
  static std::unique_ptr<V8Runtime> create(const V8RuntimeConfig& config = {});

  // Arms the time limit for the calls that follow; a call still running when it passes is interrupted
  // and throws jsi::JSError with kTimeoutMessage. Calling it again re-arms.
  virtual void watchTimeLimit(uint32_t milliseconds) = 0;
  virtual void unwatchTimeLimit() = 0;
  // In pairs that may nest, on the runtime's thread: native work a call waits on (the GPU's first set-up,
  // a read-back) stops the time limit's clock, since it is not the program's own time.
  virtual void holdTimeLimit() = 0;
  virtual void releaseTimeLimit() = 0;
  // True from the moment the time limit passes until the interrupted call has reported it; any thread. Long
  // native work checks it as it goes and gives up: meanwhile every call into JavaScript or an addon throws
  // the time-out instead of running, so nothing reaches an engine that is terminating.
  virtual bool timeLimitPassed() const = 0;

  // True once the heap limit was reached.
  virtual bool outOfMemory() const = 0;
  // On the runtime's thread, once nothing will call the program again and just before the runtime is
  // destroyed: a runtime stopped by its heap or time limit runs once more, so that the addons can settle
  // what they still owe while their environment lives (the heap keeps the headroom the limit gave).
  virtual void endStop() = 0;
  // On the runtime's thread, in pairs that may nest, around a call into an N-API addon: a time limit passing
  // inside one ends the script when the outermost such call returns, not inside it, where the addon would
  // meet failing engine calls and abort the process. An addon call still running a grace period later (it
  // runs the program's own code, a getter that never returns) is ended where it is. enterAddon answers false
  // when the limit has passed already: the caller then makes no call (and still leaves).
  virtual bool enterAddon() = 0;
  virtual void leaveAddon() = 0;

  // Loads an N-API addon (a .node file) into the Node side and returns its exports. The program never
  // sees `require`; native code hands the exports to it.
  virtual facebook::jsi::Value loadNativeAddon(const std::string& path) = 0;

  // Runs the Node event loop once (addon callbacks, immediates, platform tasks). With `wait`, blocks
  // until something happens. Returns true while the loop still has work. A callback's uncaught
  // exception is thrown from here as jsi::JSError.
  virtual bool pumpEventLoop(bool wait) = 0;

  // The state of a promise of any realm, and its result once settled. A rejected promise read here counts
  // as handled.
  virtual PromiseOutcome inspectPromise(const facebook::jsi::Value& value) = 0;

  // A full collection, then the release of native objects whose JavaScript side died.
  virtual void collectGarbage() = 0;
  virtual NativeObjectCounts liveNativeObjects() const = 0;

  // Checks a script container (magic, version, sizes, checksum, then V8's acceptance of its code cache)
  // and, when it passes, compiles it for evaluatePreparedJavaScript. The bytes are not copied.
  virtual ScriptPackLoad loadScriptPack(std::shared_ptr<const facebook::jsi::Buffer> bytes,
                                        const std::string& sourceURL) = 0;

  // Compiles a source and packs it with its code cache. Throws jsi::JSError on a syntax error.
  virtual std::vector<uint8_t> packScript(std::string_view source, const std::string& sourceURL) = 0;

  // Heap figures for diagnostics.
  virtual uint64_t usedHeapBytes() = 0;
  // The largest heap the runtime may grow to, as configured.
  virtual uint64_t heapLimitBytes() const = 0;
};

// The V8 version this build runs, as V8 reports it.
std::string_view engineVersion();

}  // namespace tavrin::js
