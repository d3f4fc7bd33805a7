/*
 * Puts one audio engine in front of JavaScript as an object whose methods are looked up by name. A
 * property read finds the name in a static table, wraps the entry in a host function and caches
 * it; a call to that function runs a free function that reads its arguments through accessors,
 * calls the EngineBinding and turns the outcome into JavaScript values. Offline renders take a
 * longer path: a Promise is made on the JS thread, the result comes back from a worker through the
 * scheduler, and a per-runtime registry holds the resolving functions in between. That registry
 * and the clock's object maker live in the runtime's data, so they are shared by the engines of
 * one runtime.
 */
#include "jsaudio/EngineHostObject.h"

#include <time.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "binding/BindingError.h"
#include "binding/EngineValues.h"
#include "binding/JsiValues.h"
#include "host/RuntimeMeter.h"

namespace tavrin::binding {

namespace {

using MethodCall = jsi::Value (*)(jsi::Runtime&, EngineBinding&, const std::shared_ptr<EngineBinding>&,
                                  const std::shared_ptr<JsCallScheduler>&, const jsi::Value*, std::size_t);

// One row of the method table. A plain function pointer is enough because the methods keep no
// state of their own: the engine and the scheduler are handed in at each call.
struct Method {
  // Becomes the `length` of the JavaScript function. It does not limit the call: fewer or more
  // arguments still reach the method, which reads the absent ones as undefined.
  std::uint32_t arity = 0;
  MethodCall call = nullptr;
};

// The resolving functions of one offline render's Promise. They are JavaScript values: only the JS thread
// touches them, and they are emptied before the runtime that made them goes.
struct Deferred {
  // Both are empty until the Promise's executor has run, and empty again once the render is
  // settled or the runtime's data is released.
  std::optional<jsi::Function> resolve;
  std::optional<jsi::Function> reject;
};

// The unsettled Deferreds of one runtime, held strongly so that none is ever destroyed with its functions
// on a render worker; kept in the runtime's data, whose release comes first when the runtime is destroyed.
class Settlements {
 public:
  Settlements() = default;
  Settlements(const Settlements&) = delete;
  Settlements& operator=(const Settlements&) = delete;
  // Empties the functions instead of merely dropping the pointers: another owner may still hold a
  // Deferred after this, and must then find nothing in it that belongs to the runtime.
  ~Settlements() {
    for (const std::shared_ptr<Deferred>& deferred : pending_) {
      deferred->resolve.reset();
      deferred->reject.reset();
    }
  }

  // Null while this runtime has not started a render. The cast from the untyped pointer holds
  // because only of() stores anything under kKey.
  static Settlements* find(jsi::Runtime& runtime) {
    return static_cast<Settlements*>(runtime.getRuntimeData(kKey).get());
  }
  static Settlements& of(jsi::Runtime& runtime) {
    if (Settlements* found = find(runtime)) return *found;
    auto made = std::make_shared<Settlements>();
    // The reference is taken before the pointer is moved away; afterwards `made` is empty and the
    // runtime's data is the owner.
    Settlements& settlements = *made;
    runtime.setRuntimeData(kKey, std::move(made));
    return settlements;
  }

  void add(std::shared_ptr<Deferred> deferred) { pending_.push_back(std::move(deferred)); }
  // Matches by identity, not by content, and does nothing when the Deferred is not listed.
  void forget(const Deferred* deferred) {
    std::erase_if(pending_, [deferred](const std::shared_ptr<Deferred>& d) { return d.get() == deferred; });
  }
  std::size_t size() const noexcept { return pending_.size(); }

 private:
  // Has to differ from the key of ClockShape: both classes share the runtime's untyped storage,
  // and one key for two types would make the casts in their lookups wrong.
  static constexpr jsi::UUID kKey{0x7c41e2a9, 0x35d0, 0x4b8e, 0xa1f6, 0x0d92c57b3e64};
  std::vector<std::shared_ptr<Deferred>> pending_;
};

// Lets a method read a fixed position whatever the caller passed: with count 1, index 1 yields
// undefined and not memory past the end of args. The static value can serve every runtime because
// undefined refers to nothing inside one.
const jsi::Value& engineArgument(const jsi::Value* args, std::size_t count, std::size_t index) {
  static const jsi::Value kUndefined;
  return index < count ? args[index] : kUndefined;
}

jsi::Value toJavaScript(jsi::Runtime& runtime, const elem::js::Value& value) {
  const JsiTypes types(runtime);
  JsiValueBuilder builder(types);
  return builder.take(toJavaScriptValue(builder, value));
}

// A refused operation comes back as an ordinary object with success false and the message, so the
// script has to look at it; only a BindingError turns into a thrown error.
jsi::Value toResult(jsi::Runtime& runtime, const EngineResult& result) {
  return toJavaScript(runtime, elem::js::Object{{"message", elem::js::Value(result.message)},
                                                {"success", elem::js::Value(result.success)}});
}

// Takes the channels by value so that each sample vector can be moved into its array. Order is
// kept, channel 0 becoming element 0, and no channels give an empty array.
jsi::Value float32Arrays(jsi::Runtime& runtime, std::vector<std::vector<float>> channels) {
  const JsiTypes types(runtime);
  JsiValueBuilder builder(types);
  std::vector<ValueBuilder::Handle> handles;
  handles.reserve(channels.size());
  for (std::vector<float>& channel : channels) handles.push_back(builder.makeFloat32Array(std::move(channel)));
  return builder.take(builder.makeArray(handles));
}

// A double holds whole numbers exactly up to 2^53, which in nanoseconds is about 104 days; beyond
// that the result is rounded to a neighbouring value. For example 12 s and 500 ns give
// 12000000500.
double monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// The methods, each reading what it needs of its arguments through accessors of its own call.

jsi::Value applyInstructions(jsi::Runtime& rt, EngineBinding& b, const std::shared_ptr<EngineBinding>&,
                             const std::shared_ptr<JsCallScheduler>&, const jsi::Value* args, std::size_t count) {
  const JsiTypes types(rt);
  // The meter is a local of this call and is lent by address, so the pointer is good only until
  // the method returns.
  CostMeter meter = player::runtimeMeter(rt);
  return toResult(rt, b.applyInstructions(JsiValueAccessor(types, engineArgument(args, count, 0)), &meter));
}

jsi::Value scheduleParamEvents(jsi::Runtime& rt, EngineBinding& b, const std::shared_ptr<EngineBinding>&,
                               const std::shared_ptr<JsCallScheduler>&, const jsi::Value* args, std::size_t count) {
  const JsiTypes types(rt);
  const JsiValueAccessor events(types, engineArgument(args, count, 0));
  const JsiValueAccessor groups(types, engineArgument(args, count, 1));
  return jsi::Value(static_cast<double>(b.scheduleParamEvents(events, groups)));
}

jsi::Value drainEvents(jsi::Runtime& rt, EngineBinding& b, const std::shared_ptr<EngineBinding>&,
                       const std::shared_ptr<JsCallScheduler>&, const jsi::Value*, std::size_t) {
  return toJavaScript(rt, b.drainEvents());
}

// The clock's result is built by a function of the runtime's own, made once per runtime: an object literal
// gets its final shape at once, where four property writes from native code walk the shape transitions one
// by one (most of the call's cost).
class ClockShape {
 public:
  // The outer parentheses in the source make the braces an object literal; without them they would
  // be the arrow function's body and the call would return undefined. The parameters are
  // positional, so a change in their order must be repeated in clock().
  explicit ClockShape(jsi::Runtime& rt)
      : make(rt.evaluateJavaScript(std::make_shared<jsi::StringBuffer>(
                                       "(hostTimeNs, readTimeNs, sampleRate, sampleTime) => "
                                       "({hostTimeNs, readTimeNs, sampleRate, sampleTime})"),
                                   "engine-clock.js")
                 .asObject(rt)
                 .asFunction(rt)) {}

  // Evaluates the source on the first clock() of a runtime and finds the stored function
  // afterwards. The reference stays good until the runtime releases its data.
  static const ClockShape& of(jsi::Runtime& rt) {
    if (auto* found = static_cast<const ClockShape*>(rt.getRuntimeData(kKey).get())) return *found;
    auto made = std::make_shared<ClockShape>(rt);
    const ClockShape& shape = *made;
    rt.setRuntimeData(kKey, std::move(made));
    return shape;
  }

  const jsi::Function make;

 private:
  static constexpr jsi::UUID kKey{0x2b7f0c15, 0x6e4a, 0x4d92, 0x8c3b, 0x51a9e0d47f26};
};

jsi::Value clock(jsi::Runtime& rt, EngineBinding& b, const std::shared_ptr<EngineBinding>&,
                 const std::shared_ptr<JsCallScheduler>&, const jsi::Value*, std::size_t) {
  const host::EngineClock engineClock = b.clock();
  // Read after the engine's snapshot, so readTimeNs is the moment the script's copy was taken and
  // never one before it.
  const double readTime = monotonicNanoseconds();
  return ClockShape::of(rt).make.call(rt, static_cast<double>(engineClock.hostTimeNs), readTime,
                                      engineClock.sampleRate, static_cast<double>(engineClock.sampleTime));
}

// Counters cross as JavaScript numbers, so each is exact up to 2^53 and rounded above that.
jsi::Value stats(jsi::Runtime& rt, EngineBinding& b, const std::shared_ptr<EngineBinding>&,
                 const std::shared_ptr<JsCallScheduler>&, const jsi::Value*, std::size_t) {
  const host::EngineStats s = b.stats();
  jsi::Object result(rt);
  result.setProperty(rt, "environmentCorrections", static_cast<double>(s.environmentCorrections));
  result.setProperty(rt, "lateEvents", static_cast<double>(s.lateEvents));
  result.setProperty(rt, "noticeOverflows", static_cast<double>(s.noticeOverflows));
  result.setProperty(rt, "refusedEvents", static_cast<double>(s.refusedEvents));
  result.setProperty(rt, "renderFrames", static_cast<double>(s.renderFrames));
  result.setProperty(rt, "renderNanoseconds", static_cast<double>(s.renderNanoseconds));
  result.setProperty(rt, "underruns", static_cast<double>(s.underruns));
  return result;
}

jsi::Value addSharedResource(jsi::Runtime& rt, EngineBinding& b, const std::shared_ptr<EngineBinding>&,
                             const std::shared_ptr<JsCallScheduler>&, const jsi::Value* args, std::size_t count) {
  const JsiTypes types(rt);
  const JsiValueAccessor name(types, engineArgument(args, count, 0));
  const JsiValueAccessor buffer(types, engineArgument(args, count, 1));
  return toResult(rt, b.addSharedResource(name, buffer));
}

jsi::Value deriveResource(jsi::Runtime& rt, EngineBinding& b, const std::shared_ptr<EngineBinding>&,
                          const std::shared_ptr<JsCallScheduler>&, const jsi::Value* args, std::size_t count) {
  const JsiTypes types(rt);
  const JsiValueAccessor kind(types, engineArgument(args, count, 0));
  const JsiValueAccessor params(types, engineArgument(args, count, 1));
  const JsiValueAccessor channels(types, engineArgument(args, count, 2));
  CostMeter meter = player::runtimeMeter(rt);
  DeriveOutcome outcome = b.deriveResource(kind, params, channels, &meter);
  jsi::Object result(rt);
  // success and message are set for either outcome, so a script can test success first and then
  // read channels or message.
  result.setProperty(rt, "success", outcome.success);
  result.setProperty(rt, "message", jsi::String::createFromUtf8(rt, outcome.message));
  // A failed derivation has no "channels" at all.
  if (outcome.success) result.setProperty(rt, "channels", float32Arrays(rt, std::move(outcome.channels)));
  return result;
}

jsi::Value pruneSharedResources(jsi::Runtime&, EngineBinding& b, const std::shared_ptr<EngineBinding>&,
                                const std::shared_ptr<JsCallScheduler>&, const jsi::Value*, std::size_t) {
  b.pruneSharedResources();
  return jsi::Value::undefined();
}

jsi::Value listSharedResources(jsi::Runtime& rt, EngineBinding& b, const std::shared_ptr<EngineBinding>&,
                               const std::shared_ptr<JsCallScheduler>&, const jsi::Value*, std::size_t) {
  const std::vector<std::string> names = b.listSharedResources();
  jsi::Array result(rt, names.size());
  for (std::size_t i = 0; i < names.size(); ++i)
    result.setValueAtIndex(rt, i, jsi::String::createFromUtf8(rt, names[i]));
  return result;
}

jsi::Value gc(jsi::Runtime& rt, EngineBinding& b, const std::shared_ptr<EngineBinding>&,
              const std::shared_ptr<JsCallScheduler>&, const jsi::Value*, std::size_t) {
  // The set iterates in ascending order, so the script gets the removed ids sorted: 7 and 3 arrive
  // as [3, 7]. Nothing removed gives an empty array, not undefined.
  const std::set<std::int64_t> removed = b.gc();
  jsi::Array result(rt, removed.size());
  std::size_t i = 0;
  for (const std::int64_t id : removed) result.setValueAtIndex(rt, i++, static_cast<double>(id));
  return result;
}

jsi::Value reset(jsi::Runtime&, EngineBinding& b, const std::shared_ptr<EngineBinding>&,
                 const std::shared_ptr<JsCallScheduler>&, const jsi::Value*, std::size_t) {
  b.reset();
  return jsi::Value::undefined();
}

jsi::Value setPlaying(jsi::Runtime& rt, EngineBinding& b, const std::shared_ptr<EngineBinding>&,
                      const std::shared_ptr<JsCallScheduler>&, const jsi::Value* args, std::size_t count) {
  const JsiTypes types(rt);
  b.setPlaying(JsiValueAccessor(types, engineArgument(args, count, 0)));
  return jsi::Value::undefined();
}

jsi::Value setGain(jsi::Runtime& rt, EngineBinding& b, const std::shared_ptr<EngineBinding>&,
                   const std::shared_ptr<JsCallScheduler>&, const jsi::Value* args, std::size_t count) {
  const JsiTypes types(rt);
  const JsiValueAccessor gain(types, engineArgument(args, count, 0));
  // When the caller leaves the ramp out, the accessor wraps undefined and the binding sees it as
  // such.
  const JsiValueAccessor ramp(types, engineArgument(args, count, 1));
  b.setGain(gain, ramp);
  return jsi::Value::undefined();
}

// Ends the engine's work but not the binding object's life: this host object and the functions
// taken from it still share ownership, so a later call reaches a binding that exists.
jsi::Value dispose(jsi::Runtime&, EngineBinding& b, const std::shared_ptr<EngineBinding>&,
                   const std::shared_ptr<JsCallScheduler>&, const jsi::Value*, std::size_t) {
  b.dispose();
  return jsi::Value::undefined();
}

jsi::Value pushParamValueEvent(jsi::Runtime& rt, EngineBinding& b, const std::shared_ptr<EngineBinding>&,
                               const std::shared_ptr<JsCallScheduler>&, const jsi::Value* args, std::size_t count) {
  const JsiTypes types(rt);
  const JsiValueAccessor offset(types, engineArgument(args, count, 0));
  const JsiValueAccessor index(types, engineArgument(args, count, 1));
  const JsiValueAccessor value(types, engineArgument(args, count, 2));
  b.pushParamValueEvent(offset, index, value);
  return jsi::Value::undefined();
}

jsi::Value process(jsi::Runtime& rt, EngineBinding& b, const std::shared_ptr<EngineBinding>&,
                   const std::shared_ptr<JsCallScheduler>&, const jsi::Value* args, std::size_t count) {
  const JsiTypes types(rt);
  b.process(JsiValueAccessor(types, engineArgument(args, count, 0)));
  return jsi::Value::undefined();
}

jsi::Value setCurrentTime(jsi::Runtime& rt, EngineBinding& b, const std::shared_ptr<EngineBinding>&,
                          const std::shared_ptr<JsCallScheduler>&, const jsi::Value* args, std::size_t count) {
  const JsiTypes types(rt);
  b.setCurrentTime(JsiValueAccessor(types, engineArgument(args, count, 0)));
  return jsi::Value::undefined();
}

// JS thread: the result of a render meets its Promise.
void settleRender(jsi::Runtime& rt, EngineBinding& binding, const std::weak_ptr<Deferred>& weak,
                  OfflineResult& result) {
  // Locked first, since forget() below may drop the registry's reference while the functions are
  // still to be taken out.
  const std::shared_ptr<Deferred> deferred = weak.lock();
  // The engine takes calls again before anything the settlement runs can call it.
  binding.finishOfflineRender();
  if (!deferred) return;
  // Uses find() and not of(), so that settling never creates a registry just to remove from it.
  if (Settlements* settlements = Settlements::find(rt)) settlements->forget(deferred.get());
  // Taken out before either is called: script run by the settlement can no longer find this render
  // pending, and the Deferred keeps no JavaScript value.
  std::optional<jsi::Function> resolve = std::exchange(deferred->resolve, std::nullopt);
  std::optional<jsi::Function> reject = std::exchange(deferred->reject, std::nullopt);
  // Emptied when the runtime that made them went: the result belongs to no program now.
  if (!resolve || !reject) return;
  // The message alone decides the outcome: a non-empty one rejects with a JavaScript Error
  // carrying it, an empty one resolves with one Float32Array for each channel.
  if (!result.message.empty()) {
    jsi::Value error = rt.global().getPropertyAsFunction(rt, "Error").callAsConstructor(
        rt, jsi::String::createFromUtf8(rt, result.message));
    reject->call(rt, error);
    return;
  }
  resolve->call(rt, float32Arrays(rt, std::move(result.channels)));
}

jsi::Value renderOffline(jsi::Runtime& rt, EngineBinding& b, const std::shared_ptr<EngineBinding>& binding,
                         const std::shared_ptr<JsCallScheduler>& scheduler, const jsi::Value* args,
                         std::size_t count) {
  // The Deferred has a single strong owner here until the render has started. The executor and the
  // worker's callback hold it weakly, so neither the garbage collector's timing nor a worker
  // thread decides when the functions in it are destroyed.
  auto deferred = std::make_shared<Deferred>();
  jsi::Function executor = jsi::Function::createFromHostFunction(
      rt, jsi::PropNameID::forAscii(rt, "executor"), 2,
      [weak = std::weak_ptr<Deferred>(deferred)](jsi::Runtime& runtime, const jsi::Value&, const jsi::Value* a,
                                                 std::size_t n) -> jsi::Value {
        jsi::Function resolve = engineArgument(a, n, 0).asObject(runtime).asFunction(runtime);
        jsi::Function reject = engineArgument(a, n, 1).asObject(runtime).asFunction(runtime);
        // The Promise constructor runs its executor before it returns, so the Deferred is still
        // alive here and both functions are in place before the render starts.
        if (const std::shared_ptr<Deferred> held = weak.lock()) {
          held->resolve = std::move(resolve);
          held->reject = std::move(reject);
        }
        return jsi::Value::undefined();
      });
  // Looked up on the global object at each call, so a Promise replaced by the program is the one
  // used.
  jsi::Value promise = rt.global().getPropertyAsFunction(rt, "Promise").callAsConstructor(rt, executor);

  const JsiTypes types(rt);
  const JsiValueAccessor blocks(types, engineArgument(args, count, 0));
  const JsiValueAccessor events(types, engineArgument(args, count, 1));
  // On the worker: builds the task from native values only and hands it over.
  auto callback = [binding, scheduler, weak = std::weak_ptr<Deferred>(deferred)](OfflineResult result) {
    // Captures the binding strongly, so the engine outlives its render even if the script has let
    // go of it. The result is moved through, not copied, and the lambda is mutable because
    // settleRender() moves the channels out; the task is therefore good for one run.
    JsTask task = [binding, weak, result = std::move(result)](jsi::Runtime& runtime) mutable {
      settleRender(runtime, *binding, weak, result);
    };
    scheduler->invokeAsync(std::move(task));
  };
  // A refused start throws from here, before anything is registered: the Deferred goes away with
  // this call on the JS thread, the script gets the error instead of a Promise, and
  // pendingSettlements() does not change.
  b.startOfflineRender(blocks, events, std::move(callback));
  Settlements::of(rt).add(deferred);
  b.holdSettlement(deferred);
  return promise;
}

// One map for the process, ordered by the names' bytes.
const std::map<std::string, Method, std::less<>>& methods() {
  // To add a method, write a function with the MethodCall signature and give it a row with the
  // number of arguments it reads. The table holds nothing of any runtime or engine, which is why
  // one can serve them all.
  static const std::map<std::string, Method, std::less<>> table = {
      {"addSharedResource", {2, &addSharedResource}},
      {"applyInstructions", {1, &applyInstructions}},
      {"clock", {0, &clock}},
      {"deriveResource", {3, &deriveResource}},
      {"dispose", {0, &dispose}},
      {"drainEvents", {0, &drainEvents}},
      {"gc", {0, &gc}},
      {"listSharedResources", {0, &listSharedResources}},
      {"process", {1, &process}},
      {"pruneSharedResources", {0, &pruneSharedResources}},
      {"pushParamValueEvent", {3, &pushParamValueEvent}},
      {"renderOffline", {2, &renderOffline}},
      {"reset", {0, &reset}},
      {"scheduleParamEvents", {2, &scheduleParamEvents}},
      {"setCurrentTime", {1, &setCurrentTime}},
      {"setGain", {2, &setGain}},
      {"setPlaying", {1, &setPlaying}},
      {"stats", {0, &stats}},
  };
  return table;
}

}  // namespace

// Shares ownership of both, and passes the same shares on to each function made in get().
EngineHostObject::EngineHostObject(std::shared_ptr<EngineBinding> binding, std::shared_ptr<JsCallScheduler> scheduler)
    : binding_(std::move(binding)), scheduler_(std::move(scheduler)) {}

// Makes a method's function on first read and hands out the same one later, so `engine.gc ===
// engine.gc` holds and a repeated read creates no new function. Unknown names give undefined and
// are not cached, so the cache cannot outgrow the method table.
jsi::Value EngineHostObject::get(jsi::Runtime& runtime, const jsi::PropNameID& name) {
  std::string key = name.utf8(runtime);
  // Returns a second handle to the cached function; the cache keeps its own.
  if (const auto made = made_.find(key); made != made_.end()) return jsi::Value(runtime, made->second);
  const auto& table = methods();
  const auto found = table.find(key);
  if (found == table.end()) return jsi::Value::undefined();
  const Method method = found->second;
  jsi::Function function = jsi::Function::createFromHostFunction(
      runtime, jsi::PropNameID(runtime, name), method.arity,
      [binding = binding_, scheduler = scheduler_, call = method.call](
          jsi::Runtime& rt, const jsi::Value&, const jsi::Value* args, std::size_t count) -> jsi::Value {
        try {
          return call(rt, *binding, binding, scheduler, args, count);
        } catch (const BindingError& e) {
          throw jsi::JSError(rt, e.what());
        }
      });
  // Made before the function is moved into the cache, because `function` is empty after that.
  jsi::Value result(runtime, function);
  made_.emplace(std::move(key), std::move(function));
  return result;
}

// Lists the whole table, whether or not a method has been read yet, in byte order:
// addSharedResource comes first and stats last.
std::vector<jsi::PropNameID> EngineHostObject::getPropertyNames(jsi::Runtime& runtime) {
  std::vector<jsi::PropNameID> names;
  for (const auto& [name, method] : methods()) names.push_back(jsi::PropNameID::forUtf8(runtime, name));
  return names;
}

// Counts the renders of this runtime, across its engines, whose Promise is still open. Asking does
// not create the registry, so a runtime that never rendered offline reports 0 and stays unchanged.
std::size_t pendingSettlements(jsi::Runtime& runtime) {
  const Settlements* settlements = Settlements::find(runtime);
  return settlements ? settlements->size() : 0;
}

}  // namespace tavrin::binding
