// The small browser-like environment of the player program: timers, animation frames, `performance.now`,
// and the prelude, which builds the console, text coding, structuredClone and base64 on native helpers.
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host/BindingGlobal.h"
#include "host/HostFailure.h"
#include "host/PlayerInstallers.h"
#include "host/TextHelpers.h"
#include "playerPrelude.pack.h"
#include "runtime/JsThread.h"
#include "tavrin/js/V8Runtime.h"

namespace tavrin::player {

namespace {

constexpr const char* kTornDown = "The player's globals were torn down";
constexpr const char* kEngineLacks = "The engine does not define ";
constexpr const char* kNeedsMicrotasks = "; the runtime needs its microtask queue on";
constexpr const char* kExpectsFunction = " expects a function as its first argument";
constexpr const char* kPreludeName = "playerPrelude.js";
constexpr const char* kPreludeFunction = "__tavrinPlayerPrelude";
constexpr const char* kConsoleDropped = "console: ";
constexpr const char* kConsoleOverLimit = " lines over the limit of ";
constexpr const char* kConsolePerSecond = " a second were dropped";
constexpr uint64_t kConsoleLinesPerSecond = 100;
constexpr double kMaxTimerDelay = 2147483647;
constexpr double kMaxSafeInteger = 9007199254740992.0;  // 2^53
// Engine globals that the program must not find. The engine's atob and btoa are read before the
// deletion, since the prelude receives them as helpers.
constexpr const char* kRemovedGlobals[] = {"print", "atob", "btoa", "QuitError", "TimeoutError"};

// State behind the host functions and the frame task, which hold it weakly; the owner is the
// pointer that installPlayerGlobals returns. It contains engine handles, so it must be destroyed
// before the runtime is.
struct GlobalsState {
  GlobalsState(jsi::Runtime& runtime, const PlayerBindingContext& context)
      : thread(&context.thread),
        diagnostic(context.diagnostic),
        typeErrorConstructor(runtime.global().getPropertyAsFunction(runtime, "TypeError")),
        numberFunction(runtime.global().getPropertyAsFunction(runtime, "Number")) {}

  JsThread* thread;
  DiagnosticFunction diagnostic;
  // Both constructors are looked up once at install, so a program that later replaces TypeError or
  // Number does not change the argument checks.
  jsi::Function typeErrorConstructor;
  jsi::Function numberFunction;
  // Ids only rise, so walking this ordered map gives the callbacks in the order they were
  // requested.
  std::map<uint64_t, std::shared_ptr<jsi::Function>> frameCallbacks;
  uint64_t nextFrameId = 1;
  // Matches no second of a clock that starts at zero, so the first console line opens a new
  // window.
  int64_t consoleSecond = -1;
  uint64_t consoleLines = 0;
  uint64_t consoleDropped = 0;
};

using Body = jsi::Value (*)(jsi::Runtime&, GlobalsState&, const jsi::Value*, size_t);

// ---- argument readers ----

bool isFunction(jsi::Runtime& runtime, const jsi::Value* args, size_t count) {
  return count >= 1 && args[0].isObject() && args[0].getObject(runtime).isFunction(runtime);
}

// The result is shared because a jsi::Function can be moved but not copied, while the closures and
// the map that keep callbacks need a handle they can pass around.
std::shared_ptr<jsi::Function> functionArgument(jsi::Runtime& runtime, GlobalsState& state, const jsi::Value* args,
                                                size_t count, const char* global) {
  if (!isFunction(runtime, args, count)) {
    const std::string message = std::string(global) + kExpectsFunction;
    throw jsi::JSError(runtime,
                       state.typeErrorConstructor.callAsConstructor(runtime, jsi::String::createFromUtf8(runtime, message)));
  }
  return std::make_shared<jsi::Function>(args[0].getObject(runtime).getFunction(runtime));
}

// Whole milliseconds from 1 to 2^31 - 1; anything else (0, negative, NaN, too large) is 1.
double timerDelay(jsi::Runtime& runtime, GlobalsState& state, const jsi::Value* args, size_t count) {
  double delay;
  // Only a non-number goes through Number, which can run the program's valueOf or throw. The
  // string "250" gives 250, and a missing delay becomes NaN.
  if (count >= 2 && args[1].isNumber())
    delay = args[1].getNumber();
  else
    delay = state.numberFunction.call(runtime, count >= 2 ? jsi::Value(runtime, args[1]) : jsi::Value::undefined())
                .asNumber();
  // NaN fails both comparisons and so lands on 1. A delay of 16.7 becomes 16, while 0.5 and
  // 2147483648 become 1.
  return delay >= 1 && delay <= kMaxTimerDelay ? std::trunc(delay) : 1;
}

// An id is a finite number from 1 up to below 2^53; anything else names no timer or frame.
std::optional<uint64_t> idArgument(const jsi::Value* args, size_t count) {
  if (count < 1 || !args[0].isNumber()) return std::nullopt;
  const double id = args[0].getNumber();
  // The negated form also rejects NaN, and the range must be checked before the cast, because
  // converting an out-of-range double to uint64_t is undefined. A fraction is cut off, so 3.7
  // names id 3.
  if (!(id >= 1 && id < kMaxSafeInteger)) return std::nullopt;
  return uint64_t(id);
}

std::string stringArgument(jsi::Runtime& runtime, const jsi::Value* args, size_t count, size_t index) {
  // An undefined value holds no engine handle, so one static can serve every runtime. A missing
  // argument thus reaches asString as undefined and throws.
  static const jsi::Value kUndefined;
  return (index < count ? args[index] : kUndefined).asString(runtime).utf8(runtime);
}

// ---- host functions ----

jsi::Function hostFunction(jsi::Runtime& runtime, const char* name, unsigned arity,
                           const std::shared_ptr<GlobalsState>& state, Body body) {
  // The engine owns this closure and the program may keep it indefinitely. A strong capture would
  // let it prolong the state, and the engine handles inside, up to the runtime's own destruction.
  return jsi::Function::createFromHostFunction(
      runtime, jsi::PropNameID::forAscii(runtime, name), arity,
      [weak = std::weak_ptr<GlobalsState>(state), body](jsi::Runtime& rt, const jsi::Value&, const jsi::Value* args,
                                                        size_t count) -> jsi::Value {
        // The lock keeps the state alive until the body returns, even if its owner lets go during
        // the call.
        std::shared_ptr<GlobalsState> held = weak.lock();
        if (!held) throw jsi::JSError(rt, kTornDown);
        return body(rt, *held, args, count);
      });
}

using TextBody = jsi::Value (*)(jsi::Runtime&, const jsi::Value*, size_t);

// Fits a stateless text helper to the Body signature. The helper is a template argument because
// Body is a plain function pointer, which a capturing lambda cannot become.
template <TextBody body>
jsi::Value textHelper(jsi::Runtime& runtime, GlobalsState&, const jsi::Value* args, size_t count) {
  return body(runtime, args, count);
}

// The callback is checked before the delay is converted, so a call with a bad callback throws
// before any valueOf of the delay runs. The callback and its arguments live in the timer's
// closure, not in GlobalsState.
jsi::Value scheduleTimer(jsi::Runtime& runtime, GlobalsState& state, const jsi::Value* args, size_t count,
                         bool repeat, const char* global) {
  std::shared_ptr<jsi::Function> callback = functionArgument(runtime, state, args, count, global);
  const double delay = timerDelay(runtime, state, args, count);
  // The args array is valid only during this call, so the values are copied out: setTimeout(f, 10,
  // 'a', 'b') keeps 'a' and 'b' for each run.
  auto extra = std::make_shared<std::vector<jsi::Value>>();
  for (size_t i = 2; i < count; ++i) extra->emplace_back(runtime, args[i]);
  const uint64_t id = state.thread->addTimer(delay, repeat, [callback, extra](jsi::Runtime& rt) {
    // The cast to a const pointer selects the overload taking an array and a count; a non-const
    // pointer would match the variadic template instead.
    callback->call(rt, static_cast<const jsi::Value*>(extra->data()), extra->size());
  });
  return jsi::Value(double(id));
}

jsi::Value setTimeoutBody(jsi::Runtime& runtime, GlobalsState& state, const jsi::Value* args, size_t count) {
  return scheduleTimer(runtime, state, args, count, false, "setTimeout");
}

jsi::Value setIntervalBody(jsi::Runtime& runtime, GlobalsState& state, const jsi::Value* args, size_t count) {
  return scheduleTimer(runtime, state, args, count, true, "setInterval");
}

// Timeouts and intervals share one id space, so either name clears either kind.
jsi::Value clearTimerBody(jsi::Runtime&, GlobalsState& state, const jsi::Value* args, size_t count) {
  if (auto id = idArgument(args, count)) state.thread->cancelTimer(*id);
  return jsi::Value::undefined();
}

jsi::Value requestAnimationFrameBody(jsi::Runtime& runtime, GlobalsState& state, const jsi::Value* args, size_t count) {
  std::shared_ptr<jsi::Function> callback = functionArgument(runtime, state, args, count, "requestAnimationFrame");
  // Frame ids come from this counter and not from the thread's timers, so a frame and a timer may
  // carry the same number and clearTimeout does not cancel a frame.
  const uint64_t id = state.nextFrameId++;
  state.frameCallbacks.emplace(id, std::move(callback));
  return jsi::Value(double(id));
}

jsi::Value cancelAnimationFrameBody(jsi::Runtime&, GlobalsState& state, const jsi::Value* args, size_t count) {
  // This also works in the middle of a frame, because frameTask looks each id up again just before
  // calling it. An unknown id is ignored.
  if (auto id = idArgument(args, count)) state.frameCallbacks.erase(*id);
  return jsi::Value::undefined();
}

jsi::Value nowBody(jsi::Runtime&, GlobalsState& state, const jsi::Value*, size_t) {
  return jsi::Value(state.thread->now());
}

// One console line; at most 100 pass in each second of JS time, and the count of the others is told
// with the first line of a later second.
jsi::Value logBody(jsi::Runtime& runtime, GlobalsState& state, const jsi::Value* args, size_t count) {
  // Both strings are read before the sink is tested, so a malformed call throws whether or not a
  // diagnostic function is set.
  const std::string level = stringArgument(runtime, args, count, 0);
  const std::string text = stringArgument(runtime, args, count, 1);
  if (!state.diagnostic) return jsi::Value::undefined();
  // Windows are whole seconds of the clock, not a sliding span: 1999 ms is in second 1 and 2000 ms
  // in second 2, so a burst across that edge can pass up to 200 lines.
  const auto second = int64_t(std::floor(state.thread->now() / 1000));
  if (second == state.consoleSecond) {
    if (state.consoleLines >= kConsoleLinesPerSecond) {
      ++state.consoleDropped;
      return jsi::Value::undefined();
    }
    ++state.consoleLines;
  } else {
    // After 130 lines in one second the notice reports 30 dropped. It goes straight to the sink
    // and does not use up the new window's allowance; until another line arrives the count stays
    // pending.
    if (state.consoleDropped > 0) {
      const std::string notice = kConsoleDropped + std::to_string(state.consoleDropped) + kConsoleOverLimit +
                                 std::to_string(kConsoleLinesPerSecond) + kConsolePerSecond;
      state.diagnostic("warn", notice);
    }
    state.consoleSecond = second;
    // Starts at 1 because the current line is passed on below.
    state.consoleLines = 1;
    state.consoleDropped = 0;
  }
  state.diagnostic(level, text);
  return jsi::Value::undefined();
}

// ---- installation ----

void requireGlobal(jsi::Runtime& runtime, const char* name) {
  // Failing here stops the start at once with the missing name, rather than at a program's first
  // use of it.
  if (!runtime.global().hasProperty(runtime, name))
    throw std::runtime_error(std::string(kEngineLacks) + name + kNeedsMicrotasks);
}

void defineGlobal(jsi::Runtime& runtime, GlobalsState&, const char* name, jsi::Value value) {
  defineBindingGlobal(runtime, name, value);
}

// The prelude's bytes live in the executable and are handed to the engine without a copy.
class StaticBytes final : public jsi::Buffer {
 public:
  explicit StaticBytes(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  size_t size() const override { return bytes_.size(); }
  const uint8_t* data() const override { return bytes_.data(); }

 private:
  std::span<const uint8_t> bytes_;
};

// Runs animation-frame callbacks in the order they were asked for; one that throws is reported and the
// others still run, but a time-out abandons the frame.
JsThread::FrameTask frameTask(const std::shared_ptr<GlobalsState>& state, FrameFunction frame) {
  return [weak = std::weak_ptr<GlobalsState>(state), frame = std::move(frame)](jsi::Runtime& runtime, double timeMs) {
    // The player's callback does not depend on the globals' state, so it runs before the lock and
    // still runs once that state is gone.
    if (frame) frame(runtime, timeMs);
    std::shared_ptr<GlobalsState> held = weak.lock();
    if (!held) return;
    // The ids are copied first, so that a callback requested during this frame waits for the next
    // one. If callback 1 requests 3 while 1 and 2 are pending, this pass runs 1 and 2 and leaves 3
    // in the map.
    std::vector<uint64_t> ids;
    ids.reserve(held->frameCallbacks.size());
    for (const auto& entry : held->frameCallbacks) ids.push_back(entry.first);
    for (uint64_t id : ids) {
      auto found = held->frameCallbacks.find(id);
      // An earlier callback of this frame cancelled this one.
      if (found == held->frameCallbacks.end()) continue;
      // Taken out of the map before the call, so a callback that throws is not run again next
      // frame and the map can change freely while it runs.
      std::shared_ptr<jsi::Function> callback = std::move(found->second);
      held->frameCallbacks.erase(found);
      try {
        callback->call(runtime, jsi::Value(timeMs));
        // Promise reactions of one callback run before the next callback starts. Draining inside
        // the try means an error thrown from here is handled like the callback's own.
        runtime.drainMicrotasks(-1);
      } catch (const jsi::JSError& e) {
        // A time-out is told apart only by its message text. Rethrowing leaves the loop with the
        // later callbacks still in the map: if 2 of 1, 2 and 3 times out, 3 is kept for the next
        // frame.
        if (e.getMessage() == js::kTimeoutMessage) throw;
        if (held->diagnostic) held->diagnostic("error", describeError(e));
      }
    }
  };
}

void runPrelude(jsi::Runtime& runtime, const std::shared_ptr<GlobalsState>& shared, jsi::Value atob, jsi::Value btoa) {
  runtime.evaluateJavaScript(std::make_shared<StaticBytes>(tavrin::packed::playerPrelude()), kPreludeName);
  jsi::Object global = runtime.global();
  // The function is held in a local handle before its global name is deleted, so it stays callable
  // here while the program finds no trace of the name.
  jsi::Function prelude = global.getPropertyAsFunction(runtime, kPreludeFunction);
  global.deleteProperty(runtime, kPreludeFunction);

  // The helpers travel as an argument instead of as globals, so they reach the program only
  // through what the prelude builds on them.
  jsi::Object helpers(runtime);
  helpers.setProperty(runtime, "atob", atob);
  helpers.setProperty(runtime, "btoa", btoa);
  helpers.setProperty(runtime, "utf8Encode", hostFunction(runtime, "utf8Encode", 1, shared, &textHelper<utf8Encode>));
  helpers.setProperty(runtime, "utf8EncodeInto",
                      hostFunction(runtime, "utf8EncodeInto", 4, shared, &textHelper<utf8EncodeInto>));
  helpers.setProperty(runtime, "utf8Decode", hostFunction(runtime, "utf8Decode", 4, shared, &textHelper<utf8Decode>));
  helpers.setProperty(runtime, "log", hostFunction(runtime, "log", 2, shared, &logBody));
  prelude.call(runtime, helpers);
}

}  // namespace

std::shared_ptr<void> installPlayerGlobals(jsi::Runtime& runtime, const PlayerBindingContext& context) {
  requireGlobal(runtime, "WeakRef");
  requireGlobal(runtime, "queueMicrotask");

  jsi::Object global = runtime.global();
  // These reads must come before the loop below, which deletes both names. A name the engine lacks
  // reads as undefined and does not throw.
  jsi::Value atob = global.getProperty(runtime, "atob");
  jsi::Value btoa = global.getProperty(runtime, "btoa");
  for (const char* name : kRemovedGlobals) global.deleteProperty(runtime, name);

  auto state = std::make_shared<GlobalsState>(runtime, context);

  defineGlobal(runtime, *state, "setTimeout", hostFunction(runtime, "setTimeout", 1, state, &setTimeoutBody));
  defineGlobal(runtime, *state, "setInterval", hostFunction(runtime, "setInterval", 1, state, &setIntervalBody));
  defineGlobal(runtime, *state, "clearTimeout", hostFunction(runtime, "clearTimeout", 0, state, &clearTimerBody));
  defineGlobal(runtime, *state, "clearInterval", hostFunction(runtime, "clearInterval", 0, state, &clearTimerBody));
  defineGlobal(runtime, *state, "requestAnimationFrame",
               hostFunction(runtime, "requestAnimationFrame", 1, state, &requestAnimationFrameBody));
  defineGlobal(runtime, *state, "cancelAnimationFrame",
               hostFunction(runtime, "cancelAnimationFrame", 1, state, &cancelAnimationFrameBody));
  jsi::Object performance(runtime);
  performance.setProperty(runtime, "now", hostFunction(runtime, "now", 0, state, &nowBody));
  defineGlobal(runtime, *state, "performance", std::move(performance));

  // The task holds the state weakly, so registering it with the thread does not extend the life of
  // the globals.
  context.thread.setFrameTask(frameTask(state, context.frame));

  // The prelude runs last, with the timers and performance already in place. If it throws, the
  // local state is freed on the way out, and the functions defined above answer with kTornDown.
  runPrelude(runtime, state, std::move(atob), std::move(btoa));
  return state;
}

}  // namespace tavrin::player
