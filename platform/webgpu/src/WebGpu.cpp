/*
 * Wraps dawn.node in typed C++ objects and puts a door in front of the functions on its
 * prototypes. A door checks and copies the arguments, asks GpuMemory, enters the addon and then
 * treats the result. Instance::create loads the addon once per runtime and keeps it in the
 * runtime's data. Promises become futures in the instance's pending list; turning Node's loop
 * settles them, and poll then runs the callbacks their mode allows. Nothing here turns the loop by
 * itself, so callbacks depend on processEvents, waitAny or settleOutstanding being called.
 */
#include "webgpu/WebGpu.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "DescriptorMembers.h"
#include "GpuMemory.h"
#include "tavrin/js/AnyThreadBuffer.h"
#include "tavrin/js/V8Runtime.h"
#include "webgpu/WgslBounds.h"

namespace wgpu {

using tavrin::js::PromiseState;

// The environment variable wins when it is set and not empty; an empty one counts as unset.
std::string defaultAddonPath() {
  if (const char* path = std::getenv("TAVRIN_DAWN_NODE"); path && *path) return path;
  // It ships beside libnode, wherever the application was put.
  return tavrin::js::engineLibraryFolder() + "/dawn.node";
}

namespace {

// Guards gEgl, and is held across the release call too.
std::mutex gEglLock;
void* gEgl = nullptr;

}  // namespace

// The handle is kept and not closed, so the library stays mapped. A failed dlopen leaves it null,
// and the next call tries again.
void keepEglLoaded() {
  std::lock_guard lock(gEglLock);
  if (!gEgl) gEgl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
}

// Acts on the calling thread, as eglReleaseThread does. It does nothing before keepEglLoaded has
// succeeded or when the symbol is not found.
void releaseThreadContexts() {
  std::lock_guard lock(gEglLock);
  if (!gEgl) return;
  if (auto release = reinterpret_cast<unsigned (*)()>(dlsym(gEgl, "eglReleaseThread"))) release();
}

namespace {

// dawn.node's exports in one runtime: the addon is loaded once per runtime and kept as long as it.
const jsi::UUID kDawnModuleUUID{0x5e0c6a1b, 0x2f43, 0x4d8e, 0x9b6a, 0x3c1f0e7d2a94};

// The methods this layer calls that a binding may replace (on the prototypes or on the objects): taken
// when the module loads, so the layer always reaches dawn.node's own.
constexpr std::pair<const char*, const char*> kOwnMethods[] = {
    {"GPUBuffer", "mapAsync"}, {"GPUDevice", "destroy"}, {"GPUDevice", "addEventListener"},
    {"GPUTexture", "destroy"}};

using detail::AddonCall;

// Shared by the threads of the process. Relaxed order is enough because the number stands alone
// and publishes no other data.
std::atomic<uint64_t> textureWriteCount{0};
// A depth and not a flag, so that UncountedSubmits can nest; per thread, so one thread's scope
// does not hide another's submits.
thread_local unsigned uncountedSubmits = 0;

void countTextureWrite() { textureWriteCount.fetch_add(1, std::memory_order_relaxed); }

enum class TextureWrites { none, always, unlessUncounted };

// Leans towards counting: every GPUQueue member but submit counts, its getters included, since a
// door knows just the class and the name. Destroying a texture or a device counts as well, because
// it ends the contents.
TextureWrites texturesWrittenBy(const std::string& cls, const std::string& name) {
  if (cls == "GPUQueue") return name == "submit" ? TextureWrites::unlessUncounted : TextureWrites::always;
  return (cls == "GPUTexture" || cls == "GPUDevice") && name == "destroy" ? TextureWrites::always
                                                                          : TextureWrites::none;
}

// Prototypes whose members cannot be redefined (dawn.node's set-likes): the objects a getter returns with
// one of them get, between them and it, a prototype of doors of their own.
struct SealedPrototypes {
  jsi::Function getPrototypeOf;
  jsi::Function setPrototypeOf;
  std::vector<std::pair<jsi::Object, jsi::Object>> guarded;  // the sealed prototype, the one of doors

  // Swaps the prototype of a returned object when it is one of the sealed ones. The replacement
  // inherits from the sealed prototype, so members without a door are still found. An object
  // already swapped no longer has the sealed prototype directly and is left as it is.
  void reprototype(jsi::Runtime& rt, const jsi::Value& result) const {
    if (guarded.empty() || !result.isObject()) return;
    jsi::Value proto = getPrototypeOf.call(rt, result);
    if (!proto.isObject()) return;
    for (const auto& [sealed, doors] : guarded) {
      if (!jsi::Object::strictEquals(rt, sealed, proto.getObject(rt))) continue;
      setPrototypeOf.call(rt, result, doors);
      return;
    }
  }
};

// Arguments that dawn.node reads as dictionaries (or extents) without looking at their type first: anything
// but an object there ends the process inside the addon. Bits by position; optional ones may be undefined.
struct DictionaryArguments {
  const char* cls;
  const char* method;
  // Bit 0 is the first argument. A row with 0b1101, as for writeTexture, checks arguments 0, 2 and
  // 3 and leaves argument 1, the data, to the addon's own check.
  uint8_t required;
  uint8_t optional;
};
// A method missing here has no argument checked by this table, so one that takes a dictionary
// needs a row before programs can reach it. Required arguments must be objects; optional ones may
// also be undefined or null.
constexpr DictionaryArguments kDictionaryArguments[] = {
    {"GPUDevice", "createBuffer", 0b1, 0},
    {"GPUDevice", "createTexture", 0b1, 0},
    {"GPUDevice", "createSampler", 0, 0b1},
    {"GPUDevice", "importExternalTexture", 0b1, 0},
    {"GPUDevice", "createBindGroupLayout", 0b1, 0},
    {"GPUDevice", "createPipelineLayout", 0b1, 0},
    {"GPUDevice", "createBindGroup", 0b1, 0},
    {"GPUDevice", "createShaderModule", 0b1, 0},
    {"GPUDevice", "createComputePipeline", 0b1, 0},
    {"GPUDevice", "createRenderPipeline", 0b1, 0},
    {"GPUDevice", "createComputePipelineAsync", 0b1, 0},
    {"GPUDevice", "createRenderPipelineAsync", 0b1, 0},
    {"GPUDevice", "createCommandEncoder", 0, 0b1},
    {"GPUDevice", "createRenderBundleEncoder", 0b1, 0},
    {"GPUDevice", "createQuerySet", 0b1, 0},
    {"GPUDevice", "createResourceTable", 0b1, 0},
    {"GPUTexture", "createView", 0, 0b1},
    {"GPUCommandEncoder", "beginRenderPass", 0b1, 0},
    {"GPUCommandEncoder", "beginComputePass", 0, 0b1},
    {"GPUCommandEncoder", "copyBufferToTexture", 0b111, 0},
    {"GPUCommandEncoder", "copyTextureToBuffer", 0b111, 0},
    {"GPUCommandEncoder", "copyTextureToTexture", 0b111, 0},
    {"GPUCommandEncoder", "finish", 0, 0b1},
    {"GPURenderPassEncoder", "setBlendConstant", 0b1, 0},
    {"GPURenderBundleEncoder", "finish", 0, 0b1},
    {"GPUQueue", "writeTexture", 0b1101, 0},
    {"GPUQueue", "copyExternalImageToTexture", 0b111, 0},
};

// Thrown as a TypeError, as dawn.node's own argument checks are.
constexpr const char* kNotADictionary = "Failed to execute '%s' on '%s': parameter %u is not an object.";

// Without a matching row both masks are 0, and the door's check passes over every position.
DictionaryArguments dictionaryArgumentsOf(const std::string& cls, const std::string& method) {
  for (const DictionaryArguments& row : kDictionaryArguments)
    if (cls == row.cls && method == row.method) return row;
  return {nullptr, nullptr, 0, 0};
}

// The reason a shader module was refused, carried by dawn.node's module object.
struct RefusedModule final : jsi::NativeState {
  // Set on the module by the createShaderModule door and read back by the getCompilationInfo door,
  // so the reason lives as long as the module object does.
  explicit RefusedModule(std::string why) : reason(std::move(why)) {}
  std::string reason;
};

// The descriptor of a shader module as the compiler will see it: read once (a getter could answer the scan
// one source and the compiler another), and a module past the bounds replaced by one the compiler refuses at
// once. The reason comes back too, for the module's compilation info.
std::optional<jsi::Value> boundedShaderDescriptor(jsi::Runtime& rt, const jsi::Value& given,
                                                  std::optional<std::string>& refused) {
  // No value means the door passes the arguments on as they came and dawn.node judges them.
  if (!given.isObject()) return std::nullopt;
  jsi::Object descriptor = given.getObject(rt);
  jsi::Value code = descriptor.getProperty(rt, "code");
  if (!code.isString()) return std::nullopt;
  std::string source = code.getString(rt).utf8(rt);
  jsi::Object copy(rt);
  // Together with the code these are the members the compiler gets; others on the given object are
  // not carried over.
  for (const char* name : {"label", "compilationHints"}) copy.setProperty(rt, name, descriptor.getProperty(rt, name));
  // Assigns and tests at once: `refused` stays empty for a source within the bounds, and the code
  // goes through unchanged. Otherwise the replacement source takes its place, so the program still
  // gets a module object.
  if ((refused = wgslPastBounds(source))) code = jsi::String::createFromUtf8(rt, refusedModuleSource(*refused));
  copy.setProperty(rt, "code", code);
  return jsi::Value(std::move(copy));
}

// A refused module's compilation info: one error, the reason, for the whole module (no line, no position).
jsi::Value refusedCompilationInfo(jsi::Runtime& rt, const std::string& reason) {
  jsi::Object message(rt);
  message.setProperty(rt, "message", jsi::String::createFromUtf8(rt, reason));
  message.setProperty(rt, "type", "error");
  for (const char* name : {"lineNum", "linePos", "offset", "length"}) message.setProperty(rt, name, 0);
  jsi::Object info(rt);
  jsi::Array messages(rt, 1);
  messages.setValueAtIndex(rt, 0, message);
  info.setProperty(rt, "messages", messages);
  // Answered with a promise that is already resolved, since the program expects one from
  // getCompilationInfo.
  jsi::Function promise = rt.global().getPropertyAsFunction(rt, "Promise");
  return promise.getPropertyAsFunction(rt, "resolve").callWithThis(rt, promise, info);
}

// An empty string means the module was not refused, which is how the door tells the two apart.
std::string refusedReasonOf(jsi::Runtime& rt, const jsi::Value& module) {
  if (!module.isObject()) return {};
  jsi::Object object = module.getObject(rt);
  if (!object.hasNativeState<RefusedModule>(rt)) return {};
  return object.getNativeState<RefusedModule>(rt)->reason;
}

// A member of dawn.node's behind a door of ours: the door does nothing once the time limit has passed, and a
// limit passing inside the call ends the script only when the call has returned.
jsi::Function addonDoor(tavrin::js::V8Runtime& rt, jsi::Function inner, const std::string& cls,
                        const std::string& name, std::shared_ptr<const SealedPrototypes> sealed,
                        const std::shared_ptr<detail::GpuMemory>& gpuMemory) {
  // Shared because the lambda becomes a std::function, which must be copyable, and a jsi::Function
  // can only be moved.
  auto held = std::make_shared<jsi::Function>(std::move(inner));
  const detail::MemoryRole role = detail::memoryRoleOf(cls, name);
  // Doors without a memory role hold no GpuMemory and skip its steps. This and the other choices
  // below are made once per door, not at each call.
  std::shared_ptr<detail::GpuMemory> memory = role == detail::MemoryRole::none ? nullptr : gpuMemory;
  const DictionaryArguments dictionaries = dictionaryArgumentsOf(cls, name);
  const bool shaderModule = cls == "GPUDevice" && name == "createShaderModule";
  const bool compilationInfo = cls == "GPUShaderModule" && name == "getCompilationInfo";
  const TextureWrites writesTextures = texturesWrittenBy(cls, name);
  // The descriptors whose members one level down and further are checked, by argument position.
  std::array<const detail::DescriptorArgument*, 2> nested{};
  for (unsigned i = 0; i < nested.size(); ++i) nested[i] = detail::descriptorArgumentOf(cls, name, i);
  return jsi::Function::createFromHostFunction(
      rt, jsi::PropNameID::forUtf8(rt, name), 0,
      [held, sealed = std::move(sealed), dictionaries, shaderModule, compilationInfo, writesTextures, nested, role,
       memory = std::move(memory), v8 = &rt](
          jsi::Runtime& r, const jsi::Value& self, const jsi::Value* args, size_t count) -> jsi::Value {
        // One turn for each bit of the masks. This comes first, so a wrong argument throws before
        // a getter on a descriptor is run or a byte is counted.
        for (unsigned i = 0; i < 8; ++i) {
          const bool required = dictionaries.required & (1u << i), optional = dictionaries.optional & (1u << i);
          if (!required && !optional) continue;
          // Null counts as absent for an optional argument alone. createSampler(null) goes on;
          // createBuffer(null) is neither absent nor an object and throws for parameter 1, as
          // createBuffer() does.
          const bool absent = i >= count || args[i].isUndefined() || (optional && args[i].isNull());
          if ((absent && optional) || (!absent && args[i].isObject())) continue;
          char message[256];
          std::snprintf(message, sizeof message, kNotADictionary, dictionaries.method, dictionaries.cls, i + 1);
          jsi::Value error = r.global().getPropertyAsFunction(r, "TypeError").callAsConstructor(r, jsi::String::createFromUtf8(r, message));
          throw jsi::JSError(r, std::move(error));
        }
        // Declared out here, like `bounded` and `frozen` below, because args is pointed at it and
        // must stay good until the call and after have used it.
        std::vector<jsi::Value> checked;
        if (nested[0] || nested[1]) {
          // The other arguments are copied too, since args has to stay one contiguous array.
          for (size_t i = 0; i < count; ++i)
            checked.push_back(i < nested.size() && nested[i] ? detail::checkedDescriptor(r, args[i], *nested[i])
                                                             : jsi::Value(r, args[i]));
          args = checked.data();
        }
        std::optional<jsi::Value> bounded;
        std::optional<std::string> refused;
        // Runs on the checked copy, so the source scanned is the one read there. On success the
        // copy is the sole argument, hence the count of 1.
        if (shaderModule && count > 0 && (bounded = boundedShaderDescriptor(r, args[0], refused))) {
          args = &*bounded;
          count = 1;
        }
        if (compilationInfo) {
          // Answered without entering the addon: dawn.node knows just the replacement source, and
          // its messages would be about that.
          if (std::string reason = refusedReasonOf(r, self); !reason.empty()) return refusedCompilationInfo(r, reason);
        }
        std::optional<jsi::Value> frozen;
        // freeze comes before before(), so that the bytes measured belong to the descriptor the
        // addon will read.
        if (memory && (frozen = memory->freeze(role, args, count))) args = &*frozen;
        if (memory)
          if (std::optional<jsi::Value> answer = memory->before(role, self, args, count)) return std::move(*answer);
        jsi::Value result;
        // Raised ahead of the call, so a write is already counted by the time it happens. A call
        // that then throws or is not opened has still raised it.
        if (writesTextures == TextureWrites::always ||
            (writesTextures == TextureWrites::unlessUncounted && uncountedSubmits == 0))
          countTextureWrite();
        {
          // The inner block ends the addon call before the result is treated. The steps after it
          // run with this call no longer counted as open.
          AddonCall call(*v8);
          if (!call.open()) return jsi::Value::undefined();
          // A getter or method called without an object as `this` is passed on as a plain call,
          // and the addon decides what to make of it.
          result = self.isObject() ? held->callWithThis(r, self.getObject(r), args, count) : held->call(r, args, count);
        }
        if (sealed) sealed->reprototype(r, result);
        // A refused module carries its reason from here on; without it getCompilationInfo would go
        // to the addon.
        if (refused && result.isObject())
          result.getObject(r).setNativeState(r, std::make_shared<RefusedModule>(std::move(*refused)));
        if (memory) result = memory->after(role, self, std::move(result), args, count);
        return result;
      });
}

// Every method, getter and setter on the prototypes of dawn.node's classes goes through a door.
void putDoors(tavrin::js::V8Runtime& rt, const jsi::Object& globals, const std::shared_ptr<detail::GpuMemory>& memory) {
  jsi::Object objectClass = rt.global().getPropertyAsObject(rt, "Object");
  jsi::Function ownNames = objectClass.getPropertyAsFunction(rt, "getOwnPropertyNames");
  jsi::Function describe = objectClass.getPropertyAsFunction(rt, "getOwnPropertyDescriptor");
  jsi::Function define = objectClass.getPropertyAsFunction(rt, "defineProperty");
  jsi::Function create = objectClass.getPropertyAsFunction(rt, "create");
  // Shared with the getters' doors while still being filled: a door made early in the loop sees
  // the sealed prototypes found later, because it holds the same object.
  auto sealed = std::make_shared<SealedPrototypes>(SealedPrototypes{
      objectClass.getPropertyAsFunction(rt, "getPrototypeOf"), objectClass.getPropertyAsFunction(rt, "setPrototypeOf"), {}});
  jsi::Array classes = ownNames.call(rt, globals).asObject(rt).asArray(rt);
  for (size_t i = 0, n = classes.size(rt); i < n; ++i) {
    const std::string cls = classes.getValueAtIndex(rt, i).getString(rt).utf8(rt);
    jsi::Value constructor = globals.getProperty(rt, cls.c_str());
    if (!constructor.isObject() || !constructor.getObject(rt).isFunction(rt)) continue;
    jsi::Value protoValue = constructor.getObject(rt).getProperty(rt, "prototype");
    if (!protoValue.isObject()) continue;
    jsi::Object proto = protoValue.getObject(rt);
    std::optional<jsi::Object> doors;
    jsi::Array members = ownNames.call(rt, proto).asObject(rt).asArray(rt);
    for (size_t m = 0, count = members.size(rt); m < count; ++m) {
      jsi::Value name = members.getValueAtIndex(rt, m);
      const std::string member = name.getString(rt).utf8(rt);
      // Left as it is: errorTypeOf reads the class name from it, and a door would answer with
      // another name.
      if (member == "constructor") continue;
      jsi::Object descriptor = describe.call(rt, proto, name).asObject(rt);
      bool guarded = false;
      // A method has its function under "value", an accessor under "get", "set" or both, and each
      // function found gets a door of its own.
      for (const char* part : {"value", "get", "set"}) {
        jsi::Value fn = descriptor.getProperty(rt, part);
        if (!fn.isObject() || !fn.getObject(rt).isFunction(rt)) continue;
        descriptor.setProperty(rt, part,
                               addonDoor(rt, fn.getObject(rt).getFunction(rt), cls, member,
                                         std::strcmp(part, "get") == 0 ? sealed : nullptr, memory));
        guarded = true;
      }
      if (!guarded) continue;
      // A property that is not configurable can still be given a new value while it is writable.
      // Accessor descriptors have no `writable`, so its type is tested before it is read as a
      // boolean.
      const bool redefinable =
          descriptor.getProperty(rt, "configurable").getBool() || descriptor.getProperty(rt, "writable").isBool() &&
                                                                      descriptor.getProperty(rt, "writable").getBool();
      // Made at the first member that cannot be redefined, and shared by the rest of that class.
      // It inherits from the sealed prototype, which reprototype relies on.
      if (!redefinable && !doors) doors = create.call(rt, proto).asObject(rt);
      define.call(rt, redefinable ? proto : *doors, name, descriptor);
    }
    // Recorded after the members are done, as this moves both objects away.
    if (doors) sealed->guarded.emplace_back(std::move(proto), std::move(*doors));
  }
}

struct DawnModule {
  jsi::Object exports;
  // Keyed by class and method, as in "GPUBuffer.mapAsync".
  std::unordered_map<std::string, jsi::Function> own;
  std::shared_ptr<detail::GpuMemory> memory;

  DawnModule(tavrin::js::V8Runtime& rt, jsi::Object loaded)
      : exports(std::move(loaded)), memory(std::make_shared<detail::GpuMemory>(rt)) {
    jsi::Object globals = exports.getPropertyAsObject(rt, "globals");
    // The doors come first: learn and the loop below then pick up the doors and not the bare
    // functions, so the layer's own calls obey the time limit and the memory count too.
    putDoors(rt, globals, memory);
    memory->learn(globals);
    for (const auto& [cls, method] : kOwnMethods) {
      jsi::Function fn = globals.getPropertyAsObject(rt, cls)
                             .getPropertyAsObject(rt, "prototype")
                             .getPropertyAsFunction(rt, method);
      own.emplace(std::string(cls) + "." + method, std::move(fn));
    }
  }
};

// Takes a bare string or an object with a string `message`; whatever else was thrown gives an
// empty text.
std::string messageOf(jsi::Runtime& rt, const jsi::Value& value) {
  if (value.isString()) return value.getString(rt).utf8(rt);
  if (!value.isObject()) return {};
  jsi::Value message = value.getObject(rt).getProperty(rt, "message");
  return message.isString() ? message.getString(rt).utf8(rt) : std::string();
}

jsi::String text(jsi::Runtime& rt, std::string_view s) { return jsi::String::createFromUtf8(rt, std::string(s)); }

uint32_t u32(const jsi::Value& v) { return v.isNumber() ? static_cast<uint32_t>(v.getNumber()) : 0; }

}  // namespace

// One asynchronous call, shared by the Future handed out and the instance's pending list. It goes
// from waiting to done once, and the callback runs at that step.
struct Future::State {
  tavrin::js::V8Runtime* runtime = nullptr;
  jsi::Value promise;
  CallbackMode mode = CallbackMode::WaitAnyOnly;
  FutureCallback callback;
  // Set when the call failed before a promise existed.
  std::optional<std::string> failedAtOnce;
  bool done = false;

  // No value while the promise is pending. A call that failed at once reads as rejected, and a
  // result that is no promise reads as fulfilled with itself, so callers meet just two settled
  // cases.
  std::optional<tavrin::js::PromiseOutcome> outcome() {
    if (failedAtOnce) return tavrin::js::PromiseOutcome{PromiseState::rejected, jsi::Value()};
    tavrin::js::PromiseOutcome read = runtime->inspectPromise(promise);
    if (read.state == PromiseState::pending) return std::nullopt;
    if (read.state == PromiseState::notAPromise) read = {PromiseState::fulfilled, jsi::Value(*runtime, promise)};
    return read;
  }

  // Once; the callback and the promise are let go before the call.
  void fire(FutureOutcome kind, jsi::Value value, std::string_view message) {
    // Set before the callback runs, so a callback that polls or waits again finds this future
    // finished and does not run it a second time.
    done = true;
    FutureCallback call = std::move(callback);
    callback = nullptr;
    promise = jsi::Value();
    if (call) call(kind, std::move(value), message);
  }

  void fireSettled(tavrin::js::PromiseOutcome&& read) {
    if (read.state == PromiseState::fulfilled) {
      fire(FutureOutcome::Fulfilled, std::move(read.result), {});
    } else {
      std::string message = failedAtOnce ? *failedAtOnce : messageOf(*runtime, read.result);
      fire(FutureOutcome::Rejected, std::move(read.result), message);
    }
  }
};

namespace detail {

// Shared by the objects made from one instance, and owner of the futures still waiting. When the
// last holder goes, the destructor cancels what is left.
struct InstanceState {
  // A device made through requestDevice, and the future that follows its `lost` promise.
  struct DeviceEntry {
    // Weak, so the list does not keep a dropped device alive; entries whose device is gone are
    // cleared at the next requestDevice.
    std::shared_ptr<jsi::WeakObject> object;
    uint64_t serial = 0;
    std::shared_ptr<Future::State> lostWatch;
  };

  tavrin::js::V8Runtime& runtime;
  std::shared_ptr<DawnModule> dawn;
  // Points into `dawn`, which keeps it valid and must therefore stay declared before it.
  jsi::Object* module;
  jsi::Function arrayFrom;
  // poll rebuilds this list in place. It runs no callback while doing so, because a callback may
  // add to it.
  std::vector<std::shared_ptr<Future::State>> pending;
  std::vector<DeviceEntry> devices;

  // The pointer leads into the vector and is good until a device is added or pruned. Null means
  // that no device of this instance matches.
  DeviceEntry* entryOf(const jsi::Object& device) {
    for (auto& entry : devices) {
      jsi::Value object = entry.object->lock(runtime);
      if (object.isObject() && jsi::Object::strictEquals(runtime, object.getObject(runtime), device)) return &entry;
    }
    return nullptr;
  }

  InstanceState(tavrin::js::V8Runtime& rt, std::shared_ptr<DawnModule> loaded)
      : runtime(rt),
        dawn(std::move(loaded)),
        module(&dawn->exports),
        arrayFrom(rt.global().getPropertyAsObject(rt, "Array").getPropertyAsFunction(rt, "from")) {}

  // What Dawn does when its instance goes: callbacks still owed are called as cancelled. One that throws
  // (an allocation failed) has no one left to tell, and the others are still owed their call.
  ~InstanceState() {
    std::vector<std::shared_ptr<Future::State>> owed;
    // Takes the list over first, so that a callback which reaches the instance does not change the
    // one being walked.
    owed.swap(pending);
    for (auto& state : owed) {
      if (state->done) continue;
      try {
        state->fire(FutureOutcome::Cancelled, jsi::Value(), {});
      } catch (...) {
      }
    }
  }

  Future add(std::shared_ptr<Future::State> state) {
    pending.push_back(state);
    return Future(std::move(state));
  }

  Future watch(const jsi::Value& promise, CallbackMode mode, FutureCallback callback) {
    return Future(watchState(promise, mode, std::move(callback)));
  }

  // Does not look at the promise yet. One that has already settled is called back at the next
  // poll, not from inside this call.
  std::shared_ptr<Future::State> watchState(const jsi::Value& promise, CallbackMode mode, FutureCallback callback) {
    auto state = std::make_shared<Future::State>();
    state->runtime = &runtime;
    state->promise = jsi::Value(runtime, promise);
    state->mode = mode;
    state->callback = std::move(callback);
    pending.push_back(state);
    return state;
  }

  // One turn of the Node loop, a call into dawn.node as any other (its callbacks run inside); answers whether
  // the loop has more to do. Uncaught exceptions of dawn.node's callbacks belong to no caller here.
  bool turn() {
    // Counts as an open addon call for the whole turn, so a creation made by a callback in it does
    // not start a collection.
    AddonCall call(runtime);
    try {
      return runtime.pumpEventLoop(false);
    } catch (const jsi::JSError&) {
      // The loop may still have work after an exception, so the caller is told to go on turning.
      return true;
    }
  }

  // Calls back the settled futures whose mode allows it now, in one pass over those outstanding: each is
  // taken out of the list before any callback runs (a callback may follow new futures, or poll again).
  void poll(bool processingEvents, const Future::State* waited) {
    std::vector<std::pair<std::shared_ptr<Future::State>, tavrin::js::PromiseOutcome>> ready;
    size_t kept = 0;
    for (size_t i = 0; i < pending.size(); ++i) {
      std::shared_ptr<Future::State>& state = pending[i];
      if (state->done) continue;
      // AllowSpontaneous futures are ready in any poll, AllowProcessEvents ones when events are
      // processed. A WaitAnyOnly future is called back only while it is the one waited for.
      const bool allowed = state->mode == CallbackMode::AllowSpontaneous || state.get() == waited ||
                           (processingEvents && state->mode == CallbackMode::AllowProcessEvents);
      if (allowed) {
        if (auto read = state->outcome()) {
          // Moves the state out and leaves a gap. With five entries of which the second and fourth
          // are ready, the others move to slots 0, 1 and 2 in their old order, and the resize cuts
          // the last two.
          ready.emplace_back(std::move(state), std::move(*read));
          continue;
        }
      }
      if (kept != i) pending[kept] = std::move(state);
      ++kept;
    }
    pending.resize(kept);
    for (auto& [state, read] : ready) {
      // Tested again because a callback earlier in this pass may have fired this one, as forceLoss
      // does with a device's lost future.
      if (!state->done) state->fireSettled(std::move(read));
    }
  }
};

}  // namespace detail

// ---- Object ----------------------------------------------------------------------------------------------

Object::Object(std::shared_ptr<detail::InstanceState> instance, jsi::Object object)
    : instance_(std::move(instance)), object_(std::make_shared<jsi::Object>(std::move(object))) {}

jsi::Runtime& Object::runtime() const { return instance_->runtime; }

jsi::Value Object::value() const { return object_ ? jsi::Value(runtime(), *object_) : jsi::Value(); }

// Two empty handles are equal, and an empty one equals no other. Otherwise it is JavaScript
// identity, not equal contents.
bool Object::is(const Object& other) const {
  if (!object_ || !other.object_) return object_ == other.object_;
  return jsi::Object::strictEquals(runtime(), *object_, *other.object_);
}

std::string Object::label() const {
  jsi::Value v = get("label");
  return v.isString() ? v.getString(runtime()).utf8(runtime()) : std::string();
}

// Needs a handle with an object: nothing is checked before the dereference. The same holds for
// call and callOwn.
jsi::Value Object::get(const char* name) const { return object_->getProperty(runtime(), name); }

// Looks the method up by name on the object at each call, so a replacement put there by a binding
// is what runs. callOwn is the way round such a replacement.
jsi::Value Object::call(const char* method, const jsi::Value* args, size_t count) const {
  jsi::Runtime& rt = runtime();
  return object_->getPropertyAsFunction(rt, method).callWithThis(rt, *object_, args, count);
}

jsi::Value Object::callOwn(const char* cls, const char* method, const jsi::Value* args, size_t count) const {
  jsi::Runtime& rt = runtime();
  // The pair has to be in kOwnMethods, since the result is used without a test. A new callOwn
  // needs its row there first.
  auto it = instance_->dawn->own.find(std::string(cls) + "." + method);
  return it->second.callWithThis(rt, *object_, args, count);
}

// ---- Future ----------------------------------------------------------------------------------------------

bool Future::settled() const { return state_ && (state_->done || state_->outcome().has_value()); }

// ---- Instance --------------------------------------------------------------------------------------------

Instance Instance::create(tavrin::js::V8Runtime& rt, const std::vector<std::string>& flags,
                          const std::string& addonPath) {
  try {
    // A second instance in the same runtime finds the module here and shares its doors and memory
    // count. The loading and the doors are the costs of the first one.
    auto module = std::static_pointer_cast<DawnModule>(rt.getRuntimeData(kDawnModuleUUID));
    if (!module) {
      module = std::make_shared<DawnModule>(rt, rt.loadNativeAddon(addonPath).asObject(rt));
      rt.setRuntimeData(kDawnModuleUUID, module);
    }
    jsi::Object* exports = &module->exports;
    jsi::Array list(rt, flags.size());
    for (size_t i = 0; i < flags.size(); ++i) list.setValueAtIndex(rt, i, text(rt, flags[i]));
    // Called per instance, so the flags apply to the GPU object made here and not to the module.
    jsi::Value gpu = exports->getPropertyAsFunction(rt, "create").call(rt, list);
    if (!gpu.isObject()) throw std::runtime_error("dawn.node made no GPU object");
    auto state = std::make_shared<detail::InstanceState>(rt, module);
    return Instance(std::move(state), gpu.getObject(rt));
  } catch (const jsi::JSIException& e) {
    // Turns a JavaScript error into a standard one holding just the text, so callers need not know
    // about the runtime's exceptions.
    throw std::runtime_error(e.what());
  }
}

jsi::Object Instance::globals() const { return instance_->module->getPropertyAsObject(runtime(), "globals"); }

// Counts entries, among them finished ones that the next poll will clear away.
size_t Instance::pendingFutures() const { return instance_ ? instance_->pending.size() : 0; }

void Instance::destroyDevices() const {
  if (!instance_) return;
  jsi::Runtime& rt = runtime();
  // Collects strong references before destroying the first device: destroy polls, and a callback
  // may request or drop devices and so change the list.
  std::vector<jsi::Value> live;
  for (const auto& entry : instance_->devices) {
    // A device lost already (destroyed by the program) has nothing left to destroy.
    if (entry.lostWatch && entry.lostWatch->done) continue;
    jsi::Value object = entry.object->lock(rt);
    if (object.isObject()) live.push_back(std::move(object));
  }
  for (jsi::Value& device : live) Device(instance_, std::move(device).getObject(rt)).destroy();
}

// True once the loop reports nothing left to do, false when the turns ran out first. Futures that
// may only be waited for stay pending either way.
bool Instance::settleOutstanding(unsigned turns) const {
  if (!instance_) return true;
  for (unsigned turn = 0; turn < turns; ++turn) {
    if (!instance_->turn()) {
      // The last turn may have settled promises, so their callbacks run before the answer.
      instance_->poll(true, nullptr);
      return true;
    }
    instance_->poll(true, nullptr);
    if (turn > 64) std::this_thread::yield();
  }
  return false;
}

Future Instance::watch(const jsi::Value& promise, CallbackMode mode, FutureCallback callback) const {
  return instance_->watch(promise, mode, std::move(callback));
}

Future Object::watchCall(const char* method, const jsi::Value* args, size_t count, CallbackMode mode,
                         FutureCallback callback, const char* ownClass) const {
  // The state exists before the call is made, so a failure has somewhere to go.
  auto state = std::make_shared<Future::State>();
  state->runtime = &instance_->runtime;
  state->mode = mode;
  state->callback = std::move(callback);
  try {
    // With a class given, the call goes to the method taken at load and not to one a binding has
    // put in its place.
    state->promise = ownClass ? callOwn(ownClass, method, args, count) : call(method, args, count);
  } catch (const jsi::JSError& e) {
    // Kept for later instead of being thrown or called back here: the callback hears of it in a
    // poll, like other rejections, and does not run before this returns.
    state->failedAtOnce = e.getMessage();
  }
  return instance_->add(std::move(state));
}

// Options left undefined are not written at all, which leaves the choice to dawn.node. The
// callback holds the instance until it has run.
Future Instance::requestAdapter(
    const RequestAdapterOptions& options, CallbackMode mode,
    std::function<void(RequestAdapterStatus, Adapter, std::string_view)> callback) const {
  jsi::Runtime& rt = runtime();
  jsi::Object js(rt);
  if (options.featureLevel != FeatureLevel::Undefined)
    js.setProperty(rt, "featureLevel", options.featureLevel == FeatureLevel::Core ? "core" : "compatibility");
  if (options.powerPreference != PowerPreference::Undefined)
    js.setProperty(rt, "powerPreference",
                   options.powerPreference == PowerPreference::HighPerformance ? "high-performance" : "low-power");
  if (options.forceFallbackAdapter) js.setProperty(rt, "forceFallbackAdapter", true);
  auto instance = instance_;
  jsi::Value arg(std::move(js));
  return watchCall("requestAdapter", &arg, 1, mode,
                     [instance, callback = std::move(callback)](FutureOutcome kind, jsi::Value value,
                                                                std::string_view message) {
                       if (!callback) return;
                       jsi::Runtime& rt = instance->runtime;
                       if (kind == FutureOutcome::Cancelled)
                         return callback(RequestAdapterStatus::CallbackCancelled, Adapter(), message);
                       if (kind == FutureOutcome::Rejected) return callback(RequestAdapterStatus::Error, Adapter(), message);
                       // A promise fulfilled with null means that no adapter fits, which is told
                       // apart from a failed request.
                       if (!value.isObject()) return callback(RequestAdapterStatus::Unavailable, Adapter(), {});
                       callback(RequestAdapterStatus::Success, Adapter(instance, value.getObject(rt)), {});
                     });
}

void Instance::processEvents() const {
  if (!instance_) return;
  // The turn goes first, so that what it settles is called back in the same call.
  instance_->turn();
  instance_->poll(true, nullptr);
}

WaitStatus Instance::waitAny(const Future& future, uint64_t timeoutNs, const std::function<bool()>& giveUp) const {
  if (!future.state_) return WaitStatus::TimedOut;
  using Clock = std::chrono::steady_clock;
  const bool forever = timeoutNs == UINT64_MAX;
  const auto deadline =
      forever ? Clock::time_point::max()
              : Clock::now() + std::chrono::nanoseconds(std::min<uint64_t>(timeoutNs, uint64_t(INT64_MAX) / 2));
  Future::State* waited = future.state_.get();
  for (unsigned turns = 0;; ++turns) {
    if (waited->done) return WaitStatus::Success;
    // Polls before the first turn, so a future already settled succeeds even with a timeout of 0.
    // Spontaneous callbacks of other futures run here as well.
    instance_->poll(false, waited);
    if (waited->done) return WaitStatus::Success;
    // Checked after the poll, so a result that arrived just in time is not reported as a timeout.
    // giveUp is asked once per round and not in the middle of a turn.
    if ((!forever && Clock::now() >= deadline) || (giveUp && giveUp())) return WaitStatus::TimedOut;
    instance_->turn();
    // GPU work takes milliseconds; after a burst of turns, let other threads (Dawn's, Mesa's) run.
    if (turns > 64) std::this_thread::yield();
  }
}

}  // namespace wgpu

namespace wgpu {

namespace {

std::vector<std::string> stringsOf(detail::InstanceState& instance, const jsi::Value& setLike) {
  jsi::Runtime& rt = instance.runtime;
  std::vector<std::string> out;
  if (!setLike.isObject()) return out;
  // The set-likes are not arrays, so Array.from walks them. Entries that are not strings are
  // passed over.
  jsi::Array array = instance.arrayFrom.call(rt, setLike).asObject(rt).asArray(rt);
  for (size_t i = 0, n = array.size(rt); i < n; ++i) {
    jsi::Value v = array.getValueAtIndex(rt, i);
    if (v.isString()) out.push_back(v.getString(rt).utf8(rt));
  }
  return out;
}

bool setHas(jsi::Runtime& rt, const jsi::Value& setLike, std::string_view name) {
  if (!setLike.isObject()) return false;
  jsi::Object set = setLike.getObject(rt);
  return set.getPropertyAsFunction(rt, "has").callWithThis(rt, set, text(rt, name)).getBool();
}

double limitOf(jsi::Runtime& rt, const jsi::Value& limits, const char* name) {
  if (!limits.isObject()) return 0;
  jsi::Value v = limits.getObject(rt).getProperty(rt, name);
  return v.isNumber() ? v.getNumber() : 0;
}

// Everything but the exact reason "destroyed" is Unknown, including info that is missing or no
// object.
DeviceLostReason lostReasonOf(jsi::Runtime& rt, const jsi::Value& info) {
  if (info.isObject()) {
    jsi::Value reason = info.getObject(rt).getProperty(rt, "reason");
    if (reason.isString() && reason.getString(rt).utf8(rt) == "destroyed") return DeviceLostReason::Destroyed;
  }
  return DeviceLostReason::Unknown;
}

jsi::Object extentOf(jsi::Runtime& rt, const Extent3D& size) {
  jsi::Object js(rt);
  js.setProperty(rt, "width", double(size.width));
  js.setProperty(rt, "height", double(size.height));
  js.setProperty(rt, "depthOrArrayLayers", double(size.depthOrArrayLayers));
  return js;
}

// Writes out each member, so no default of the addon applies. The aspect is fixed to "all"; a
// single plane of a depth-stencil texture cannot be named through here.
jsi::Object textureCopyOf(jsi::Runtime& rt, const TexelCopyTextureInfo& info) {
  jsi::Object js(rt);
  js.setProperty(rt, "texture", info.texture.value());
  js.setProperty(rt, "mipLevel", double(info.mipLevel));
  jsi::Object origin(rt);
  origin.setProperty(rt, "x", double(info.origin.x));
  origin.setProperty(rt, "y", double(info.origin.y));
  origin.setProperty(rt, "z", double(info.origin.z));
  js.setProperty(rt, "origin", origin);
  js.setProperty(rt, "aspect", "all");
  return js;
}

// Owns a copy of the bytes, so the caller's memory need not outlive the call that took it.
class CopiedBytes final : public tavrin::js::AnyThreadBuffer {
 public:
  CopiedBytes(const void* data, size_t size) : bytes_(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size) {}
  size_t size() const override { return bytes_.size(); }
  uint8_t* data() override { return bytes_.data(); }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace

// Goes by the name of the error's constructor, as the classes themselves belong to the addon. An
// error of another class, or a value that is no object, is Unknown.
ErrorType errorTypeOf(jsi::Runtime& rt, const jsi::Value& error) {
  if (!error.isObject()) return ErrorType::Unknown;
  jsi::Value ctor = error.getObject(rt).getProperty(rt, "constructor");
  if (!ctor.isObject()) return ErrorType::Unknown;
  jsi::Value name = ctor.getObject(rt).getProperty(rt, "name");
  std::string n = name.isString() ? name.getString(rt).utf8(rt) : std::string();
  if (n == "GPUValidationError") return ErrorType::Validation;
  if (n == "GPUOutOfMemoryError") return ErrorType::OutOfMemory;
  if (n == "GPUInternalError") return ErrorType::Internal;
  return ErrorType::Unknown;
}

// ---- Adapter ---------------------------------------------------------------------------------------------

std::vector<std::string> Adapter::features() const { return stringsOf(*instance_, get("features")); }

bool Adapter::hasFeature(std::string_view name) const { return setHas(runtime(), get("features"), name); }

std::string Adapter::description() const {
  jsi::Value info = get("info");
  if (!info.isObject()) return {};
  jsi::Value d = info.getObject(runtime()).getProperty(runtime(), "description");
  return d.isString() ? d.getString(runtime()).utf8(runtime()) : std::string();
}

// Builds the descriptor, and once the promise has settled sets up what follows the device: its
// entry, the lost future, the error listener and the memory count. The caller's callback runs
// last, when these are ready.
Future Adapter::requestDevice(const DeviceDescriptor& descriptor, CallbackMode mode,
                              std::function<void(RequestDeviceStatus, Device, std::string_view)> callback) const {
  jsi::Runtime& rt = runtime();
  jsi::Object js(rt);
  if (!descriptor.label.empty()) js.setProperty(rt, "label", text(rt, descriptor.label));
  jsi::Array features(rt, descriptor.requiredFeatures.size());
  for (size_t i = 0; i < descriptor.requiredFeatures.size(); ++i)
    features.setValueAtIndex(rt, i, text(rt, descriptor.requiredFeatures[i]));
  js.setProperty(rt, "requiredFeatures", features);
  // Empty limits and labels are left out, not sent as empty values.
  if (!descriptor.requiredLimits.empty()) {
    jsi::Object limits(rt);
    for (const auto& [name, value] : descriptor.requiredLimits) limits.setProperty(rt, name.c_str(), value);
    js.setProperty(rt, "requiredLimits", limits);
  }
  if (!descriptor.defaultQueueLabel.empty()) {
    jsi::Object queue(rt);
    queue.setProperty(rt, "label", text(rt, descriptor.defaultQueueLabel));
    js.setProperty(rt, "defaultQueue", queue);
  }
  auto instance = instance_;
  auto lost = descriptor.deviceLostCallbackInfo;
  auto uncaptured = descriptor.uncapturedErrorCallbackInfo;
  jsi::Value arg(std::move(js));
  return watchCall(
      "requestDevice", &arg, 1, mode,
      [instance, lost, uncaptured, callback = std::move(callback)](FutureOutcome kind, jsi::Value value,
                                                                   std::string_view message) {
        jsi::Runtime& rt = instance->runtime;
        if (kind != FutureOutcome::Fulfilled || !value.isObject()) {
          // Dawn reports a device that was never made through its lost callback as well.
          std::string text(message);
          if (lost.callback) lost.callback(Device(), DeviceLostReason::FailedCreation, text);
          if (callback)
            callback(kind == FutureOutcome::Cancelled ? RequestDeviceStatus::CallbackCancelled
                                                      : RequestDeviceStatus::Error,
                     Device(), text);
          return;
        }
        Device device(instance, value.getObject(rt));
        // The watchers hold the device weakly: they must not keep a dropped device alive.
        auto weak = std::make_shared<jsi::WeakObject>(rt, device.js());
        // Starts handing out 1, so 0 is free for Device::serial to mean an unknown device. The
        // counter is shared by the instances of the process, so two devices do not get the same
        // number.
        static std::atomic<uint64_t> serials{0};
        std::erase_if(instance->devices, [&](const auto& entry) { return !entry.object->lock(rt).isObject(); });
        instance->devices.push_back({weak, ++serials, nullptr});
        // The reference holds as long as the vector is unchanged, and watchState below adds to the
        // pending futures, not to the devices.
        auto& entry = instance->devices.back();
        // What the instance keeps (its futures) and what JavaScript keeps (the listener) hold the instance
        // weakly: either would otherwise keep it alive for good.
        std::weak_ptr<detail::InstanceState> weakInstance = instance;
        // Gives an empty Device when the instance or the JavaScript object is gone, so callbacks
        // must be ready to receive one.
        auto deviceOf = [weakInstance, weak]() {
          auto owner = weakInstance.lock();
          if (!owner) return Device();
          jsi::Value v = weak->lock(owner->runtime);
          return v.isObject() ? Device(owner, v.getObject(owner->runtime)) : Device();
        };
        if (lost.callback) {
          // Held directly because the message is read from the info even when deviceOf has no
          // device to give.
          tavrin::js::V8Runtime* runtime = &instance->runtime;
          // The same state goes into the pending list and the device's entry: poll fires it when
          // `lost` settles, and forceLoss can reach it earlier through the entry.
          entry.lostWatch = instance->watchState(device.js().getProperty(rt, "lost"), lost.mode,
                      [runtime, deviceOf, lost](FutureOutcome kind, jsi::Value info, std::string_view) {
                        jsi::Runtime& rt = *runtime;
                        if (kind == FutureOutcome::Cancelled)
                          return lost.callback(deviceOf(), DeviceLostReason::CallbackCancelled, {});
                        std::string message = messageOf(rt, info);
                        lost.callback(deviceOf(), lostReasonOf(rt, info), message);
                      });
        }
        if (uncaptured.callback) {
          auto listener = jsi::Function::createFromHostFunction(
              rt, jsi::PropNameID::forAscii(rt, "uncapturederror"), 1,
              [deviceOf, uncaptured](jsi::Runtime& rt, const jsi::Value&, const jsi::Value* args,
                                     size_t count) -> jsi::Value {
                jsi::Value error =
                    count > 0 && args[0].isObject() ? args[0].getObject(rt).getProperty(rt, "error") : jsi::Value();
                // Taken here: dawn.node would print the error once more on its own.
                if (count > 0 && args[0].isObject()) {
                  jsi::Object event = args[0].getObject(rt);
                  jsi::Value prevent = event.getProperty(rt, "preventDefault");
                  if (prevent.isObject() && prevent.getObject(rt).isFunction(rt))
                    prevent.getObject(rt).getFunction(rt).callWithThis(rt, event);
                }
                std::string message = messageOf(rt, error);
                uncaptured.callback(deviceOf(), errorTypeOf(rt, error), message);
                return jsi::Value::undefined();
              });
          jsi::Value args[] = {jsi::String::createFromAscii(rt, "uncapturederror"), std::move(listener)};
          // Goes to the method taken at load, since a binding may have put its own
          // addEventListener on the prototype.
          device.callOwn("GPUDevice", "addEventListener", args, 2);
        }
        // Refusals by the budget raise no event in the addon, so they come to the same callback by
        // this way.
        instance->dawn->memory->follow(device.js(), [deviceOf, uncaptured](std::string_view message) {
          if (uncaptured.callback) uncaptured.callback(deviceOf(), ErrorType::OutOfMemory, message);
        });
        // Comes last because the callback may use the device at once, its serial and forced loss
        // included.
        if (callback) callback(RequestDeviceStatus::Success, device, {});
      });
}

// ---- Device ----------------------------------------------------------------------------------------------

Buffer Device::createBuffer(const BufferDescriptor& descriptor) const {
  jsi::Runtime& rt = runtime();
  jsi::Object js(rt);
  if (!descriptor.label.empty()) js.setProperty(rt, "label", text(rt, descriptor.label));
  js.setProperty(rt, "size", double(descriptor.size));
  js.setProperty(rt, "usage", double(descriptor.usage));
  js.setProperty(rt, "mappedAtCreation", descriptor.mappedAtCreation);
  jsi::Value arg(std::move(js));
  // The door may have answered in the addon's place: with an invalid buffer past the budget, or a
  // RangeError thrown for a mapped one. asObject throws if the door gave undefined, as it does
  // past the time limit.
  return Buffer(instance_, call("createBuffer", &arg, 1).asObject(rt));
}

Texture Device::createTexture(const TextureDescriptor& descriptor) const {
  jsi::Runtime& rt = runtime();
  jsi::Object js(rt);
  if (!descriptor.label.empty()) js.setProperty(rt, "label", text(rt, descriptor.label));
  js.setProperty(rt, "size", extentOf(rt, descriptor.size));
  js.setProperty(rt, "format", text(rt, descriptor.format));
  // Members that are not written, such as the level and sample counts and the dimension, take
  // WebGPU's defaults of 1, 1 and "2d".
  js.setProperty(rt, "usage", double(descriptor.usage));
  if (!descriptor.viewFormats.empty()) {
    jsi::Array formats(rt, descriptor.viewFormats.size());
    for (size_t i = 0; i < descriptor.viewFormats.size(); ++i)
      formats.setValueAtIndex(rt, i, text(rt, descriptor.viewFormats[i]));
    js.setProperty(rt, "viewFormats", formats);
  }
  jsi::Value arg(std::move(js));
  return Texture(instance_, call("createTexture", &arg, 1).asObject(runtime()));
}

CommandEncoder Device::createCommandEncoder() const {
  return CommandEncoder(instance_, call("createCommandEncoder").asObject(runtime()));
}

Queue Device::getQueue() const { return Queue(instance_, get("queue").asObject(runtime())); }

std::vector<std::string> Device::features() const { return stringsOf(*instance_, get("features")); }

bool Device::hasFeature(std::string_view name) const { return setHas(runtime(), get("features"), name); }

double Device::limit(const char* name) const { return limitOf(runtime(), get("limits"), name); }

void Device::destroy() const {
  // The door that callOwn reaches counts as well, so one destroy can raise the number twice. What
  // matters to a reader is that it changed.
  countTextureWrite();
  callOwn("GPUDevice", "destroy");
  // Dawn calls a spontaneous lost callback inside Destroy; dawn.node has settled `lost` by now.
  instance_->poll(false, nullptr);
}

uint64_t Device::serial() const {
  if (!object_) return 0;
  auto* entry = instance_->entryOf(*object_);
  return entry ? entry->serial : 0;
}

// Reports the loss as one of unknown reason, with the given message, before destroying the device.
// Destroying first would settle `lost` with the reason "destroyed", and the callback would hear
// that.
void Device::forceLoss(std::string_view message) const {
  countTextureWrite();
  jsi::Runtime& rt = runtime();
  auto* entry = instance_->entryOf(*object_);
  if (entry && entry->lostWatch && !entry->lostWatch->done) {
    // A copy of its own: the callback may request a device and change the list that `entry` points
    // into.
    auto watch = entry->lostWatch;
    // Taken off the list before firing, so the poll inside destroy does not come across it.
    std::erase(instance_->pending, watch);
    jsi::Object info(rt);
    info.setProperty(rt, "reason", "unknown");
    info.setProperty(rt, "message", text(rt, message));
    watch->fire(FutureOutcome::Fulfilled, jsi::Value(std::move(info)), {});
  }
  destroy();
}

// ---- Buffer, texture, encoder, queue ---------------------------------------------------------------------

uint64_t Buffer::size() const {
  jsi::Value v = get("size");
  return v.isNumber() ? static_cast<uint64_t>(v.getNumber()) : 0;
}

std::string Buffer::mapState() const { return get("mapState").getString(runtime()).utf8(runtime()); }

// Offset and size travel as doubles, which hold whole numbers exactly up to 2^53. The callback
// comes through the instance's polling, even when the call fails at once.
Future Buffer::mapAsync(uint32_t mode, uint64_t offset, uint64_t size, CallbackMode callbackMode,
                        std::function<void(MapAsyncStatus, std::string_view)> callback) const {
  jsi::Value args[] = {jsi::Value(double(mode)), jsi::Value(double(offset)), jsi::Value(double(size))};
  return watchCall("mapAsync", args, 3, callbackMode,
                   [callback = std::move(callback)](FutureOutcome kind, jsi::Value, std::string_view message) {
                     if (!callback) return;
                     MapAsyncStatus status = kind == FutureOutcome::Fulfilled   ? MapAsyncStatus::Success
                                             : kind == FutureOutcome::Cancelled ? MapAsyncStatus::CallbackCancelled
                                                                                : MapAsyncStatus::Error;
                     callback(status, message);
                   },
                   "GPUBuffer");
}

// The pointer leads into an ArrayBuffer that mapped_ keeps alive. It is good until unmap, destroy
// or the next call of this method; null stands for a failed call or a range shorter than asked
// for.
const uint8_t* Buffer::getConstMappedRange(uint64_t offset, uint64_t size) {
  jsi::Runtime& rt = runtime();
  try {
    jsi::Value args[] = {jsi::Value(double(offset)), jsi::Value(double(size))};
    jsi::Value range = call("getMappedRange", args, 2);
    if (!range.isObject() || !range.getObject(rt).isArrayBuffer(rt)) return nullptr;
    mapped_ = std::make_shared<jsi::ArrayBuffer>(range.getObject(rt).getArrayBuffer(rt));
    if (mapped_->size(rt) < size) return nullptr;
    return mapped_->data(rt);
  } catch (const jsi::JSError&) {
    return nullptr;
  }
}

void Buffer::unmap() {
  // Lets go of the range first, since the memory behind it is no longer the buffer's to read once
  // it is unmapped.
  mapped_.reset();
  call("unmap");
}

void Buffer::destroy() {
  mapped_.reset();
  call("destroy");
}

std::string Texture::format() const { return get("format").getString(runtime()).utf8(runtime()); }
uint32_t Texture::width() const { return u32(get("width")); }
uint32_t Texture::height() const { return u32(get("height")); }
// For comparing two readings: an equal number means that no counted call came in between. The
// difference is not the number of writes.
uint64_t textureWrites() { return textureWriteCount.load(std::memory_order_relaxed); }

// Covers submits made on this thread during its lifetime, so it has to be destroyed on the thread
// that made it. The other queue calls are counted regardless.
UncountedSubmits::UncountedSubmits() { ++uncountedSubmits; }
UncountedSubmits::~UncountedSubmits() { --uncountedSubmits; }

void Texture::destroy() const {
  countTextureWrite();
  // The door behind this also takes the texture's bytes off the memory count at once, without
  // waiting for a collection.
  callOwn("GPUTexture", "destroy");
}

void CommandEncoder::copyTextureToBuffer(const TexelCopyTextureInfo& source, const TexelCopyBufferInfo& destination,
                                         const Extent3D& size) const {
  jsi::Runtime& rt = runtime();
  jsi::Object target(rt);
  target.setProperty(rt, "buffer", destination.buffer.value());
  target.setProperty(rt, "offset", double(destination.offset));
  target.setProperty(rt, "bytesPerRow", double(destination.bytesPerRow));
  target.setProperty(rt, "rowsPerImage", double(destination.rowsPerImage));
  // In the order the method takes them: source, destination, extent. The door requires all three
  // to be objects.
  jsi::Value args[] = {textureCopyOf(rt, source), std::move(target), extentOf(rt, size)};
  call("copyTextureToBuffer", args, 3);
}

CommandBuffer CommandEncoder::finish() const { return CommandBuffer(instance_, call("finish").asObject(runtime())); }

void Queue::submit(const std::vector<CommandBuffer>& commands) const {
  jsi::Runtime& rt = runtime();
  jsi::Array list(rt, commands.size());
  for (size_t i = 0; i < commands.size(); ++i) list.setValueAtIndex(rt, i, commands[i].value());
  jsi::Value arg(std::move(list));
  // Goes through the door, which counts it as a texture write unless an UncountedSubmits is alive
  // on this thread.
  call("submit", &arg, 1);
}

void Queue::writeTexture(const TexelCopyTextureInfo& destination, const void* data, size_t dataSize,
                         uint32_t bytesPerRow, uint32_t rowsPerImage, const Extent3D& size) const {
  // Copies the data once and hands it to the overload below, so the caller may reuse its memory as
  // soon as this returns.
  writeTexture(destination, std::make_shared<CopiedBytes>(data, dataSize), bytesPerRow, rowsPerImage, size);
}

void Queue::writeTexture(const TexelCopyTextureInfo& destination, std::shared_ptr<jsi::MutableBuffer> data,
                         uint32_t bytesPerRow, uint32_t rowsPerImage, const Extent3D& size) const {
  jsi::Runtime& rt = runtime();
  // Wraps the buffer without copying it. The ArrayBuffer shares its ownership, so the bytes live
  // at least as long as JavaScript can reach them.
  jsi::ArrayBuffer bytes(rt, std::move(data));
  jsi::Object layout(rt);
  layout.setProperty(rt, "offset", 0);
  layout.setProperty(rt, "bytesPerRow", double(bytesPerRow));
  layout.setProperty(rt, "rowsPerImage", double(rowsPerImage));
  jsi::Value args[] = {textureCopyOf(rt, destination), std::move(bytes), std::move(layout), extentOf(rt, size)};
  call("writeTexture", args, 4);
}

}  // namespace wgpu
