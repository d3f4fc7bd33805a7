#pragma once

// The runtime's class, shared by the files that implement it. Not a public header.
#include "tavrin/js/V8Runtime.h"
#include "tavrin/js/AnyThreadBuffer.h"

#include <node.h>
#include <uv.h>
#include <v8.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <unordered_map>
#include <unordered_set>

#include "Watchdog.h"

namespace tavrin::js {
namespace jsi = facebook::jsi;

namespace detail {

constexpr const char* kHostFunctionFailure = "Exception in HostFunction: ";
constexpr const char* kUnknownException = "an exception that is not a std::exception";
constexpr const char* kOutOfMemoryMessage = "Javascript heap out of memory";
constexpr const char* kTerminatedMessage = "Javascript execution was terminated";
constexpr const char* kNoExceptionMessage = "V8 reported a failure without an exception";
constexpr const char* kStringTooLong = "the string is longer than V8 allows";
constexpr const char* kForeignPrepared = "the prepared script was not made by a V8 runtime";
constexpr const char* kDeleteFailed = "Failed to delete property";
constexpr const char* kBadPrototype = "Object prototype may only be an Object or null";
constexpr const char* kCacheRejected = "V8 rejected its code cache";
constexpr const char* kNoProcessDlopen = "the Node environment offers no process.dlopen";
constexpr const char* kWrongThread = "the runtime was called on a thread that does not own it";
constexpr const char* kNodeEnvironmentFailed = "the Node environment could not be created";

// Big ASCII sources are handed to V8 without a copy.
constexpr size_t kExternalSourceMinimum = 64 * 1024;
// What the near-heap-limit callback grants: room for the termination to unwind, and for a single large
// allocation already under way to complete instead of ending the process.
constexpr size_t kOutOfMemoryHeadroom = 256u << 20;
// How long past the time limit an addon call may run on before the script is ended inside it.
constexpr uint32_t kAddonGraceMs = 1000;

inline std::atomic<uint64_t> gNextRuntimeId{1};

template <class T>
inline v8::Local<T> strong(const v8::Global<T>& global) {
  // A strong global's slot can serve as a handle as long as the global lives (as Node does).
  return *reinterpret_cast<const v8::Local<T>*>(&global);
}

inline bool isAscii(const char* p, size_t n) {
  uint8_t acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= static_cast<uint8_t>(p[i]);
  return acc < 0x80;
}

// The script compiled in the runtime that prepared it; the runtime resets it on its own thread.
struct CompiledSlot {
  uint64_t runtimeId = 0;
  v8::Global<v8::UnboundScript> script;
};

struct PreparedScript final : jsi::PreparedJavaScript {
  std::shared_ptr<const jsi::Buffer> bytes;
  std::string_view source;
  std::vector<uint8_t> ownCache;
  std::span<const uint8_t> cache;
  std::string url;
  std::shared_ptr<CompiledSlot> compiled;
};

// Where native objects end up when V8 lets go of them on some other thread (backing-store deleters,
// jsi values destroyed elsewhere): the owner thread releases them at its next call.
struct ReleaseSink {
  std::mutex mutex;
  std::vector<std::function<void()>> pending;  // guarded by mutex
  bool closed = false;                          // guarded by mutex
  std::atomic<bool> hasPending{false};          // lets the owner skip the lock when nothing waits
  std::atomic<size_t> externalBuffers{0};

  // Called on any thread.
  void hand(std::function<void()> release) {
    {
      std::lock_guard lock(mutex);
      if (!closed) {
        pending.push_back(std::move(release));
        hasPending.store(true, std::memory_order_release);
        return;
      }
    }
    release();
  }
  // Called on the owner thread.
  void drain() {
    if (!hasPending.load(std::memory_order_acquire)) return;
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex);
      batch.swap(pending);
      hasPending.store(false, std::memory_order_relaxed);
    }
    for (auto& release : batch) release();
  }
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    drain();
  }
};

struct ExternalBuffer {
  std::shared_ptr<jsi::MutableBuffer> buffer;
  std::shared_ptr<ReleaseSink> sink;

  // Called by V8 on any thread when the backing store dies.
  static void release(void*, size_t, void* data) {
    auto* self = static_cast<ExternalBuffer*>(data);
    // Such a buffer goes here and now, so that a long task gets its bytes back while it runs.
    if (dynamic_cast<AnyThreadBuffer*>(self->buffer.get())) {
      self->sink->externalBuffers.fetch_sub(1);
      delete self;
      return;
    }
    auto sink = self->sink;
    sink->hand([self] {
      self->sink->externalBuffers.fetch_sub(1);
      delete self;
    });
  }
};

// A value built in place by `make` (no move of a jsi value, whose moves are out-of-line calls) and never
// destroyed: for wrappers of borrowed handles, which own nothing.
template <class T>
class Unmanaged {
 public:
  template <class Make>
  explicit Unmanaged(Make&& make) {
    new (bytes_) T(make());
  }
  T& operator*() { return *std::launder(reinterpret_cast<T*>(bytes_)); }
  T* operator->() { return &**this; }

 private:
  alignas(T) unsigned char bytes_[sizeof(T)];
};

// Whether a double is an int32 other than -0, told from its bits by integer operations alone: a magnitude
// in [1, 2^31) with nothing below the binary point, or +0 (-2^31 takes the general way). Every number
// result passes here, and a convert-and-compare round trip through the FP unit made the check cost more.
inline bool isInt32(double number) {
  const auto bits = std::bit_cast<uint64_t>(number);
  const uint64_t exponent = (bits >> 52) & 0x7ff;
  const bool magnitude = exponent - 1023 <= 30;  // below 1 the difference wraps and fails
  const bool whole = (bits << ((exponent - 1011) & 63)) == 0;  // sign, exponent and integer bits shifted out
  return (magnitude & whole) | (bits == 0);
}

// A small integer's value, read without a call into V8.
inline std::optional<int32_t> smallInteger(v8::Local<v8::Value> value) {
  using I = v8::internal::Internals;
  const auto tagged = *reinterpret_cast<const v8::internal::Address*>(*value);
  if (I::HasHeapObjectTag(tagged)) return std::nullopt;
  return I::SmiValue(tagged);
}

class Impl;

// Runtimes on this thread, for the callbacks V8 gives only a context.
inline thread_local std::vector<Impl*> tlsRuntimes;

// The isolate a thread keeps entered between calls, so that a call does not pay V8's slow entry.
struct StickyEntry {
  v8::Isolate* isolate = nullptr;
  Impl* runtime = nullptr;
};
inline thread_local StickyEntry tlsSticky;


class Impl final : public V8Runtime {
 public:
  explicit Impl(const V8RuntimeConfig& config);
  ~Impl() override;

  // jsi::Runtime
  jsi::Value evaluateJavaScript(const std::shared_ptr<const jsi::Buffer>& buffer, const std::string& sourceURL) override;
  std::shared_ptr<const jsi::PreparedJavaScript> prepareJavaScript(const std::shared_ptr<const jsi::Buffer>& buffer,
                                                                  std::string sourceURL) override;
  jsi::Value evaluatePreparedJavaScript(const std::shared_ptr<const jsi::PreparedJavaScript>& js) override;
  void queueMicrotask(const jsi::Function& callback) override;
  bool drainMicrotasks(int maxMicrotasksHint) override;
  jsi::Object global() override;
  std::string description() override;
  bool isInspectable() override { return false; }

  // V8Runtime
  void watchTimeLimit(uint32_t milliseconds) override;
  void unwatchTimeLimit() override;
  void holdTimeLimit() override { watchdog_.hold(); }
  void releaseTimeLimit() override { watchdog_.release(); }
  bool timeLimitPassed() const override { return timedOut_.load(std::memory_order_relaxed); }
  bool outOfMemory() const override { return outOfMemory_; }
  void endStop() override;
  // With the watchdog's store to timedOut_ and its load of addonCalls_, one of the two sees the other.
  bool enterAddon() override {
    addonCalls_.fetch_add(1);
    return !timedOut_.load();
  }
  void leaveAddon() override;
  jsi::Value loadNativeAddon(const std::string& path) override;
  bool pumpEventLoop(bool wait) override;
  PromiseOutcome inspectPromise(const jsi::Value& value) override;
  void collectGarbage() override;
  NativeObjectCounts liveNativeObjects() const override;
  ScriptPackLoad loadScriptPack(std::shared_ptr<const jsi::Buffer> bytes, const std::string& sourceURL) override;
  std::vector<uint8_t> packScript(std::string_view source, const std::string& sourceURL) override;
  uint64_t usedHeapBytes() override;
  uint64_t heapLimitBytes() const override { return config_.maxHeapBytes; }

 protected:
  void setRuntimeDataImpl(const jsi::UUID& uuid, const void* data, void (*deleter)(const void*)) override;
  const void* getRuntimeDataImpl(const jsi::UUID& uuid) override;

  PointerValue* cloneSymbol(const PointerValue* pv) override { return clone(pv); }
  PointerValue* cloneBigInt(const PointerValue* pv) override { return clone(pv); }
  PointerValue* cloneString(const PointerValue* pv) override { return clone(pv); }
  PointerValue* cloneObject(const PointerValue* pv) override { return clone(pv); }
  PointerValue* clonePropNameID(const PointerValue* pv) override { return clone(pv); }

  jsi::PropNameID createPropNameIDFromAscii(const char* str, size_t length) override;
  jsi::PropNameID createPropNameIDFromUtf8(const uint8_t* utf8, size_t length) override;
  jsi::PropNameID createPropNameIDFromUtf16(const char16_t* utf16, size_t length) override;
  jsi::PropNameID createPropNameIDFromString(const jsi::String& str) override;
  jsi::PropNameID createPropNameIDFromSymbol(const jsi::Symbol& sym) override;
  std::string utf8(const jsi::PropNameID&) override;
  bool compare(const jsi::PropNameID&, const jsi::PropNameID&) override;

  std::string symbolToString(const jsi::Symbol&) override;

  jsi::BigInt createBigIntFromInt64(int64_t) override;
  jsi::BigInt createBigIntFromUint64(uint64_t) override;
  bool bigintIsInt64(const jsi::BigInt&) override;
  bool bigintIsUint64(const jsi::BigInt&) override;
  uint64_t truncate(const jsi::BigInt&) override;
  jsi::String bigintToString(const jsi::BigInt&, int) override;

  jsi::String createStringFromAscii(const char* str, size_t length) override;
  jsi::String createStringFromUtf8(const uint8_t* utf8, size_t length) override;
  jsi::String createStringFromUtf16(const char16_t* utf16, size_t length) override;
  std::string utf8(const jsi::String&) override;
  std::u16string utf16(const jsi::String&) override;
  std::u16string utf16(const jsi::PropNameID&) override;
  void getStringData(const jsi::String& str, void* ctx,
                     void (*cb)(void* ctx, bool ascii, const void* data, size_t num)) override;
  void getPropNameIdData(const jsi::PropNameID& sym, void* ctx,
                         void (*cb)(void* ctx, bool ascii, const void* data, size_t num)) override;

  jsi::Value createValueFromJsonUtf8(const uint8_t* json, size_t length) override;

  jsi::Object createObject() override;
  jsi::Object createObject(std::shared_ptr<jsi::HostObject> ho) override;
  std::shared_ptr<jsi::HostObject> getHostObject(const jsi::Object&) override;
  jsi::HostFunctionType& getHostFunction(const jsi::Function&) override;
  jsi::Object createObjectWithPrototype(const jsi::Value& prototype) override;

  bool hasNativeState(const jsi::Object&) override;
  std::shared_ptr<jsi::NativeState> getNativeState(const jsi::Object&) override;
  void setNativeState(const jsi::Object&, std::shared_ptr<jsi::NativeState> state) override;

  void setPrototypeOf(const jsi::Object& object, const jsi::Value& prototype) override;
  jsi::Value getPrototypeOf(const jsi::Object& object) override;

  jsi::Value getProperty(const jsi::Object&, const jsi::PropNameID& name) override;
  jsi::Value getProperty(const jsi::Object&, const jsi::String& name) override;
  jsi::Value getProperty(const jsi::Object&, const jsi::Value& name) override;
  bool hasProperty(const jsi::Object&, const jsi::PropNameID& name) override;
  bool hasProperty(const jsi::Object&, const jsi::String& name) override;
  bool hasProperty(const jsi::Object&, const jsi::Value& name) override;
  void setPropertyValue(const jsi::Object&, const jsi::PropNameID& name, const jsi::Value& value) override;
  void setPropertyValue(const jsi::Object&, const jsi::String& name, const jsi::Value& value) override;
  void setPropertyValue(const jsi::Object&, const jsi::Value& name, const jsi::Value& value) override;
  void deleteProperty(const jsi::Object&, const jsi::PropNameID& name) override;
  void deleteProperty(const jsi::Object&, const jsi::String& name) override;
  void deleteProperty(const jsi::Object&, const jsi::Value& name) override;

  bool isArray(const jsi::Object&) const override;
  bool isArrayBuffer(const jsi::Object&) const override;
  bool isFunction(const jsi::Object&) const override;
  bool isHostObject(const jsi::Object&) const override;
  bool isHostFunction(const jsi::Function&) const override;
  jsi::Array getPropertyNames(const jsi::Object&) override;

  jsi::WeakObject createWeakObject(const jsi::Object&) override;
  jsi::Value lockWeakObject(const jsi::WeakObject&) override;

  jsi::Array createArray(size_t length) override;
  jsi::ArrayBuffer createArrayBuffer(std::shared_ptr<jsi::MutableBuffer> buffer) override;
  size_t size(const jsi::Array&) override;
  size_t size(const jsi::ArrayBuffer&) override;
  uint8_t* data(const jsi::ArrayBuffer&) override;
  jsi::Value getValueAtIndex(const jsi::Array&, size_t i) override;
  void setValueAtIndexImpl(const jsi::Array&, size_t i, const jsi::Value& value) override;

  jsi::Function createFunctionFromHostFunction(const jsi::PropNameID& name, unsigned int paramCount,
                                               jsi::HostFunctionType func) override;
  jsi::Value call(const jsi::Function&, const jsi::Value& jsThis, const jsi::Value* args, size_t count) override;
  jsi::Value callAsConstructor(const jsi::Function&, const jsi::Value* args, size_t count) override;

  bool strictEquals(const jsi::Symbol& a, const jsi::Symbol& b) const override;
  bool strictEquals(const jsi::BigInt& a, const jsi::BigInt& b) const override;
  bool strictEquals(const jsi::String& a, const jsi::String& b) const override;
  bool strictEquals(const jsi::Object& a, const jsi::Object& b) const override;
  bool instanceOf(const jsi::Object& o, const jsi::Function& f) override;
  void setExternalMemoryPressure(const jsi::Object& obj, size_t amount) override;

 private:
  // A jsi pointer's V8 value. `local` stays valid as long as the pointer value lives.
  struct Handle : PointerValue {
    v8::Local<v8::Value> local;
    // `local` belongs to a host function call's handle scope (see CallbackFrame).
    bool scoped = false;
  };
  // Owns a strong global; made for every value that outlives a callback.
  struct OwnedHandle final : Handle {
    explicit OwnedHandle(Impl* rt) : runtime(rt) {}
    OwnedHandle(Impl* rt, v8::Local<v8::Value> value) : runtime(rt), global(rt->isolate_, value) {
      local = strong(global);
    }
    // Called on any thread: jsi values may be dropped anywhere.
    void invalidate() noexcept override { runtime->releaseHandle(this); }
    Impl* runtime;
    v8::Global<v8::Value> global;
    bool released = false;  // dropped while scoped: its frame takes it back
  };
  // A callback's argument: lives on the callback's stack, inside its handle scope.
  struct BorrowedHandle final : Handle {
    BorrowedHandle() = default;
    explicit BorrowedHandle(v8::Local<v8::Value> value, bool inFrame = false) {
      local = value;
      scoped = inFrame;
    }
    void invalidate() noexcept override {}
  };
  // A host function call's extent. A copy of a value whose handle is scoped (an argument, the receiver, a
  // copy of either) keeps the call's local and gets its global only if it is still alive when the call
  // returns: most such copies are dropped within the call, and then never touch V8's global handles.
  // Only the call's end looks at the copies, and settles all that wait, a calling host function's too
  // (each of those gets its global early, which is all it costs): a mark taken at the start cost every
  // call a read of the list before anything else could go on.
  // (Property interceptors have no frame: their names and values are copied at once, which keeps the far
  // commoner property read free of the frame's cost.)
  class CallbackFrame {
   public:
    explicit CallbackFrame(Impl& rt) : rt_(rt) {}
    ~CallbackFrame() {
      if (!rt_.pending_.empty()) [[unlikely]] rt_.settlePending();
    }
    CallbackFrame(const CallbackFrame&) = delete;
    CallbackFrame& operator=(const CallbackFrame&) = delete;

   private:
    Impl& rt_;
  };
  struct WeakHandle final : PointerValue {
    WeakHandle(Impl* rt, v8::Local<v8::Value> value) : runtime(rt), global(rt->isolate_, value) { global.SetWeak(); }
    // Called on any thread.
    void invalidate() noexcept override { runtime->releaseWeak(this); }
    Impl* runtime;
    v8::Global<v8::Value> global;
  };

  // Native objects tied to a JavaScript object's life.
  enum class NativeKind { hostObject, hostFunction, nativeState, memoryPressure };
  struct NativeHolder {
    NativeHolder(Impl* rt, NativeKind k) : runtime(rt), kind(k) {}
    virtual ~NativeHolder() = default;
    Impl* runtime;
    NativeKind kind;
    v8::Global<v8::Value> target;  // weak
    // The runtime's list of live holders: linking costs no allocation and no hashing.
    NativeHolder* previous = nullptr;
    NativeHolder* next = nullptr;
  };
  struct HostObjectHolder final : NativeHolder {
    using NativeHolder::NativeHolder;
    std::shared_ptr<jsi::HostObject> object;
  };
  struct HostFunctionHolder final : NativeHolder {
    using NativeHolder::NativeHolder;
    jsi::HostFunctionType function;
  };
  struct NativeStateHolder final : NativeHolder {
    using NativeHolder::NativeHolder;
    std::shared_ptr<jsi::NativeState> state;
    int hash = 0;  // the target's identity hash: its key in nativeStates_
  };
  struct MemoryPressureHolder final : NativeHolder {
    using NativeHolder::NativeHolder;
    ~MemoryPressureHolder() override { runtime->isolate_->AdjustAmountOfExternalAllocatedMemory(-int64_t(amount)); }
    size_t amount = 0;
  };
  struct MicrotaskHolder {
    Impl* runtime;
    v8::Global<v8::Function> function;
  };

  class IsolateEntry;
  class LightScope;
  class CallScope;

  v8::Local<v8::Context> context() const { return strong(context_); }
  static v8::Local<v8::Value> local(const jsi::Pointer& p) {
    return static_cast<const Handle*>(getPointerValue(p))->local;
  }
  template <class T>
  static v8::Local<T> local(const jsi::Pointer& p) {
    return local(p).As<T>();
  }

  PointerValue* clone(const PointerValue* pv) {
    const auto* source = static_cast<const Handle*>(pv);
    return source->scoped ? pendingHandle(source->local) : ownedHandle(source->local);
  }
  template <class T>
  T own(v8::Local<v8::Value> value) {
    return make<T>(ownedHandle(value));
  }
  OwnedHandle* pendingHandle(v8::Local<v8::Value> value) {
    OwnedHandle* handle;
    if (spareHandles_.empty()) {
      handle = new OwnedHandle(this);
    } else {
      handle = spareHandles_.back();
      spareHandles_.pop_back();
    }
    handle->local = value;
    handle->scoped = true;
    try {
      pending_.push_back(handle);
    } catch (...) {
      delete handle;
      throw;
    }
    return handle;
  }
  void settlePending() noexcept;
  void recycleHandle(OwnedHandle* handle) noexcept;
  OwnedHandle* ownedHandle(v8::Local<v8::Value> value) {
    if (spareHandles_.empty()) return new OwnedHandle(this, value);
    OwnedHandle* handle = spareHandles_.back();
    spareHandles_.pop_back();
    handle->global.Reset(isolate_, value);
    handle->local = strong(handle->global);
    return handle;
  }
  jsi::Value own(v8::Local<v8::Value> value);
  jsi::Value borrow(v8::Local<v8::Value> value, BorrowedHandle& handle, bool inFrame = false);
  v8::Local<v8::Value> toV8(const jsi::Value& value) const;
  // A number with its exact bits: v8::Number::New makes every NaN the canonical one.
  static v8::Local<v8::Value> numberToV8(v8::Isolate* isolate, double number);
  v8::Local<v8::String> toV8String(std::string_view text);
  std::string toUtf8(v8::Local<v8::String> text);
  // Inline: it is the last step of every host call and property read. Numbers first, the commonest result.
  [[gnu::always_inline]] static void setReturn(v8::ReturnValue<v8::Value> rv, const jsi::Value& value) {
    if (value.isNumber()) [[likely]] {
      setNumberReturn(rv, value.getNumber());
    } else if (value.isUndefined()) {
      return;
    } else if (value.isBool()) {
      rv.Set(value.getBool());
    } else if (value.isNull()) {
      rv.SetNull();
    } else {
      rv.Set(static_cast<const Handle*>(getPointerValue(value))->local);
    }
  }
  // An integer goes back as a small integer, without allocating a heap number.
  [[gnu::always_inline]] static void setNumberReturn(v8::ReturnValue<v8::Value> rv, double number) {
    if (isInt32(number)) [[likely]] {
      rv.Set(static_cast<int32_t>(number));
    } else {
      rv.Set(numberToV8(rv.GetIsolate(), number));
    }
  }
  // Makes the host's result in place, hands it to V8 as the callback's return value and drops it. A
  // number, the commonest, holds nothing to drop and takes no other test; undefined is set only if
  // asked (an interceptor that sets nothing passes the read on). Only a value holding a pointer needs
  // its (out-of-line) destructor.
  template <class Make>
  [[gnu::always_inline]] static void returnResult(v8::ReturnValue<v8::Value> rv, Make&& make, bool setUndefined) {
    Unmanaged<jsi::Value> value(std::forward<Make>(make));
    if (value->isNumber()) [[likely]] return setNumberReturn(rv, value->getNumber());
    if (value->isUndefined()) {
      if (setUndefined) rv.SetUndefined();
      return;
    }
    setReturn(rv, *value);
    if (!value->isNull() && !value->isBool()) value->~Value();
  }

  // Every failure path out of V8.
  [[noreturn]] void throwPending(v8::TryCatch& tryCatch);
  [[noreturn]] void throwTermination();
  // After a call that completed: the heap limit may have been passed on the way.
  void throwIfOutOfMemory() const {
    if (outOfMemory_) throw OutOfMemoryError(kOutOfMemoryMessage);
  }
  bool terminating() const;
  [[noreturn]] void throwTimeLimitBeforeCall();
  void throwIntoJs(const std::string& message);
  template <class Body, class Prefix>
  void guardCallback(Body&& body, Prefix&& prefix) noexcept;
  // Once the time limit has passed, V8 ends the script only where its own code looks at interrupts, which
  // a loop of host calls may not reach for a while: this makes it look now, from inside a host call.
  void takeTermination();

  void releaseHandle(OwnedHandle* handle) noexcept;
  void releaseWeak(WeakHandle* handle) noexcept;
  void track(NativeHolder* holder, v8::Local<v8::Object> target);
  void releaseDead();
  static void onTargetCollected(const v8::WeakCallbackInfo<NativeHolder>& info);
  template <class H>
  H* privateHolder(v8::Local<v8::Object> object, const v8::Global<v8::Private>& key);
  HostFunctionHolder* hostFunctionHolder(v8::Local<v8::Object> function) const;
  NativeStateHolder* nativeStateHolder(v8::Local<v8::Object> object) const;
  void unlink(NativeHolder* holder);

  // Host-object interceptors and the host-function trampoline.
  static HostObjectHolder* hostObjectOf(v8::Local<v8::Object> holder);
  static void hostGet(v8::Local<v8::Name> name, const v8::PropertyCallbackInfo<v8::Value>& info);
  static void hostSet(v8::Local<v8::Name> name, v8::Local<v8::Value> value,
                      const v8::PropertyCallbackInfo<v8::Value>& info);
  static void hostGetIndex(uint32_t index, const v8::PropertyCallbackInfo<v8::Value>& info);
  static void hostSetIndex(uint32_t index, v8::Local<v8::Value> value, const v8::PropertyCallbackInfo<v8::Value>& info);
  static void hostNames(const v8::PropertyCallbackInfo<v8::Array>& info);
  void hostGetNamed(HostObjectHolder& holder, v8::Local<v8::Name> name, const v8::PropertyCallbackInfo<v8::Value>& info);
  void hostSetNamed(HostObjectHolder& holder, v8::Local<v8::Name> name, v8::Local<v8::Value> value,
                    const v8::PropertyCallbackInfo<v8::Value>& info);
  v8::Local<v8::Name> indexName(uint32_t index);
  static void callHostFunction(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void callHostFunctionThroughAccessor(const v8::FunctionCallbackInfo<v8::Value>& info);
  template <size_t N>
  static void invokeHostFunction(HostFunctionHolder& holder, const v8::FunctionCallbackInfo<v8::Value>& info);
  static void invokeHostFunctionOtherCount(HostFunctionHolder& holder, const v8::FunctionCallbackInfo<v8::Value>& info);
  static void invokeHostFunctionAnyCount(HostFunctionHolder& holder, const v8::FunctionCallbackInfo<v8::Value>& info);
  static void runHostFunction(HostFunctionHolder& holder, const v8::FunctionCallbackInfo<v8::Value>& info,
                              const jsi::Value* values, size_t count);
  // Arguments a host call keeps on its stack; more go to the heap.
  static constexpr int kInlineArguments = 6;
  void borrowArgument(v8::Local<v8::Value> arg, jsi::Value* value, BorrowedHandle* handle);
  static void runMicrotask(void* data);
  static void onUncaughtInNode(const v8::FunctionCallbackInfo<v8::Value>& info);
  static size_t onNearHeapLimit(void* data, size_t current, size_t initial);
  static v8::ModifyCodeGenerationFromStringsResult allowCodeFromStrings(v8::Local<v8::Context> context,
                                                                        v8::Local<v8::Value> source, bool isCodeLike);
  static bool allowWasm(v8::Local<v8::Context> context, v8::Local<v8::String> source);
  static Impl* programOwning(v8::Local<v8::Context> context);

  void ensureNodeEnvironment();
  void createNodeEnvironment();
  void freeNodeEnvironment();
  v8::Local<v8::String> sourceString(const std::shared_ptr<const jsi::Buffer>& bytes, std::string_view text);
  void throwPendingError();
  void pruneCompiled();

  const V8RuntimeConfig config_;
  const std::thread::id owner_ = std::this_thread::get_id();
  const uint64_t id_ = gNextRuntimeId.fetch_add(1);
  node::MultiIsolatePlatform& platform_;
  uv_loop_t loop_{};
  std::unique_ptr<v8::ArrayBuffer::Allocator> allocator_;
  v8::Isolate* isolate_ = nullptr;
  std::unique_ptr<v8::Locker> locker_;
  node::IsolateData* isolateData_ = nullptr;
  node::Environment* environment_ = nullptr;
  v8::Global<v8::Context> nodeContext_;
  v8::Global<v8::Object> process_;
  // The program's own: Node's checkpoints (and pumpEventLoop's) run only the isolate's default queue,
  // so waiting on an addon never runs program code.
  std::unique_ptr<v8::MicrotaskQueue> microtaskQueue_;
  v8::Global<v8::Context> context_;
  v8::Global<v8::FunctionTemplate> hostObjectClass_;
  v8::Global<v8::Private> memoryPressureKey_;
  // An empty JavaScript function: calling it makes V8 take a requested termination (see takeTermination).
  v8::Global<v8::Function> interruptionPoint_;

  int depth_ = 0;  // calls into JavaScript in progress
  // Written by the watchdog thread and the near-heap-limit callback, read on the owner thread.
  std::atomic<bool> timedOut_{false};
  // Calls into addons on the stack, and whether a time-out waits for the outermost one's return.
  std::atomic<uint32_t> addonCalls_{0};
  std::atomic<bool> terminationDeferred_{false};
  std::atomic<bool> outOfMemory_{false};
  Watchdog watchdog_;

  std::unordered_map<jsi::UUID, std::pair<const void*, void (*)(const void*)>, jsi::UUID::Hash> runtimeData_;
  // Owner thread, including V8's weak callbacks, which run there inside a collection.
  NativeHolder* live_ = nullptr;  // first of the live holders' list
  std::vector<NativeHolder*> dead_;
  size_t counts_[4] = {};
  // Native state by its object's identity hash: finding it reads the hash, where a private property would
  // cost a full property lookup on every method call that reads its receiver's state.
  std::unordered_multimap<int, NativeStateHolder*> nativeStates_;
  // The holder found last: a binding's methods read one receiver's state call after call, and the check
  // against its target is an identity compare that costs neither the hash nor the table. Cleared when the
  // holder leaves the live list.
  mutable NativeStateHolder* lastNativeState_ = nullptr;
  // Released handles kept for reuse (owner thread): a value read from an argument, kept for one call, then
  // costs no allocation. Reserved up front, so keeping one never allocates.
  static constexpr size_t kSpareHandles = 64;
  std::vector<OwnedHandle*> spareHandles_;
  // Copies made in the callbacks now running, innermost last (owner thread).
  std::vector<OwnedHandle*> pending_;
  std::unordered_set<MicrotaskHolder*> microtasks_;
  std::deque<v8::Global<v8::Value>> pendingErrors_;
  std::vector<std::shared_ptr<CompiledSlot>> compiled_;
  // Handed releases on any thread, drained on the owner thread.
  std::shared_ptr<ReleaseSink> sink_ = std::make_shared<ReleaseSink>();

  friend class IsolateEntry;
};

// Keeps the isolate entered on this thread between calls; nests when another isolate is busy.
class Impl::IsolateEntry {
 public:
  explicit IsolateEntry(Impl& rt) {
    // V8 would corrupt itself silently; a clear error instead.
    if (std::this_thread::get_id() != rt.owner_) throw jsi::JSINativeException(kWrongThread);
    v8::Isolate* isolate = rt.isolate_;
    v8::Isolate* current = v8::Isolate::GetCurrent();
    if (current == isolate) return;
    if (current != nullptr && current == tlsSticky.isolate && tlsSticky.runtime->depth_ == 0) {
      tlsSticky.isolate->Exit();
      tlsSticky = {};
      current = v8::Isolate::GetCurrent();
    }
    isolate->Enter();
    if (current == nullptr) {
      tlsSticky = {isolate, &rt};
    } else {
      scoped_ = isolate;
    }
  }
  ~IsolateEntry() {
    if (scoped_) scoped_->Exit();
  }
  IsolateEntry(const IsolateEntry&) = delete;
  IsolateEntry& operator=(const IsolateEntry&) = delete;

 private:
  v8::Isolate* scoped_ = nullptr;
};

// For calls that make handles but run no JavaScript.
class Impl::LightScope {
 public:
  explicit LightScope(Impl& rt) : entry_(rt), handles_(rt.isolate_), context_(rt.context()) {}

 private:
  IsolateEntry entry_;
  v8::HandleScope handles_;
  v8::Context::Scope context_;
};

// For calls that may run JavaScript: counts the depth and releases what the collector freed.
class Impl::CallScope {
 public:
  explicit CallScope(Impl& rt) : rt_(rt), entry_(rt), handles_(rt.isolate_), context_(rt.context()) {
    if (rt.outOfMemory_) throw OutOfMemoryError(kOutOfMemoryMessage);
    // Past the limit V8 may be terminating any moment: an addon called now would meet failing engine calls,
    // which dawn.node answers by aborting the process.
    if (rt.timeLimitPassed()) [[unlikely]] rt.throwTimeLimitBeforeCall();
    if (rt.depth_++ == 0) rt.releaseDead();
  }
  ~CallScope() { --rt_.depth_; }

 private:
  Impl& rt_;
  IsolateEntry entry_;
  v8::HandleScope handles_;
  v8::Context::Scope context_;
};

// Native code called from JavaScript: no C++ exception may unwind through V8's frames.
// Inline: a callback's body is then inlined into it, and the fast path makes no call of its own.
template <class Body, class Prefix>
[[gnu::always_inline]] inline void Impl::guardCallback(Body&& body, Prefix&& prefix) noexcept {
  // Past the limit the script is ending: a host call made meanwhile does none of its work, and the end comes
  // at once rather than after more of them.
  if (timeLimitPassed()) [[unlikely]] {
    if (!isolate_->IsExecutionTerminating()) takeTermination();
    return;
  }
  try {
    try {
      body();
      if (timeLimitPassed() && !isolate_->IsExecutionTerminating()) [[unlikely]] takeTermination();
    } catch (const jsi::JSError& e) {
      if (terminating()) return;
      isolate_->ThrowException(toV8(e.value()));
    } catch (const OutOfMemoryError&) {
      // The termination carries on unwinding.
    } catch (const std::exception& e) {
      if (terminating()) return;
      throwIntoJs(prefix() + e.what());
    } catch (...) {
      if (terminating()) return;
      throwIntoJs(prefix() + kUnknownException);
    }
  } catch (...) {
    // Building the JavaScript error failed too; the callback returns undefined.
  }
}

}  // namespace detail
}  // namespace tavrin::js
