#include "tavrin/js/V8Runtime.h"

#include <node.h>
#include <uv.h>
#include <v8.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "EngineAdapters.h"
#include "EngineProcess.h"
#include "Watchdog.h"

namespace tavrin::js {
namespace jsi = facebook::jsi;

namespace {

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
constexpr const char* kNodeEnvironmentFailed = "the Node environment could not be created";

// Big ASCII sources are handed to V8 without a copy.
constexpr size_t kExternalSourceMinimum = 64 * 1024;
// What the near-heap-limit callback grants so that the termination can unwind.
constexpr size_t kOutOfMemoryHeadroom = 32u << 20;

std::atomic<uint64_t> gNextRuntimeId{1};

template <class T>
v8::Local<T> strong(const v8::Global<T>& global) {
  // A strong global's slot can serve as a handle as long as the global lives (as Node does).
  return *reinterpret_cast<const v8::Local<T>*>(&global);
}

bool isAscii(const char* p, size_t n) {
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
    auto sink = self->sink;
    sink->hand([self] {
      self->sink->externalBuffers.fetch_sub(1);
      delete self;
    });
  }
};

class Impl;

// Runtimes on this thread, for the callbacks V8 gives only a context.
thread_local std::vector<Impl*> tlsRuntimes;

// The isolate a thread keeps entered between calls, so that a call does not pay V8's slow entry.
struct StickyEntry {
  v8::Isolate* isolate = nullptr;
  Impl* runtime = nullptr;
};
thread_local StickyEntry tlsSticky;

}  // namespace

V8RuntimeConfig V8RuntimeConfig::hardened(std::string name, uint64_t heapLimit) {
  V8RuntimeConfig config;
  config.name = std::move(name);
  config.maxHeapBytes = heapLimit;
  config.initialHeapBytes = std::min<uint64_t>(heapLimit, 32ull << 20);
  config.allowCodeGenerationFromStrings = false;
  config.allowWebAssembly = false;
  return config;
}

std::string_view engineVersion() { return v8::V8::GetVersion(); }

namespace {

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
  bool outOfMemory() const override { return outOfMemory_; }
  jsi::Value loadNativeAddon(const std::string& path) override;
  bool pumpEventLoop(bool wait) override;
  void collectGarbage() override;
  NativeObjectCounts liveNativeObjects() const override;
  ScriptPackLoad loadScriptPack(std::shared_ptr<const jsi::Buffer> bytes, const std::string& sourceURL) override;
  std::vector<uint8_t> packScript(std::string_view source, const std::string& sourceURL) override;
  uint64_t usedHeapBytes() override;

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
  };
  // Owns a strong global; made for every value that outlives a callback.
  struct OwnedHandle final : Handle {
    OwnedHandle(Impl* rt, v8::Local<v8::Value> value) : runtime(rt), global(rt->isolate_, value) {
      local = strong(global);
    }
    void invalidate() noexcept override { runtime->releaseHandle(this); }
    Impl* runtime;
    v8::Global<v8::Value> global;
  };
  // A callback's argument: lives on the callback's stack, inside its handle scope.
  struct BorrowedHandle final : Handle {
    BorrowedHandle() = default;
    explicit BorrowedHandle(v8::Local<v8::Value> value) { local = value; }
    void invalidate() noexcept override {}
  };
  struct WeakHandle final : PointerValue {
    WeakHandle(Impl* rt, v8::Local<v8::Value> value) : runtime(rt), global(rt->isolate_, value) { global.SetWeak(); }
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
    return new OwnedHandle(this, static_cast<const Handle*>(pv)->local);
  }
  template <class T>
  T own(v8::Local<v8::Value> value) {
    return make<T>(new OwnedHandle(this, value));
  }
  jsi::Value own(v8::Local<v8::Value> value);
  jsi::Value borrow(v8::Local<v8::Value> value, BorrowedHandle& handle);
  v8::Local<v8::Value> toV8(const jsi::Value& value) const;
  v8::Local<v8::String> toV8String(std::string_view text);
  std::string toUtf8(v8::Local<v8::String> text);
  static void setReturn(v8::ReturnValue<v8::Value> rv, const jsi::Value& value);

  // Every failure path out of V8.
  [[noreturn]] void throwPending(v8::TryCatch& tryCatch);
  [[noreturn]] void throwTermination();
  bool terminating() const;
  void throwIntoJs(const std::string& message);
  template <class Body, class Prefix>
  void guardCallback(Body&& body, Prefix&& prefix) noexcept;

  void releaseHandle(OwnedHandle* handle) noexcept;
  void releaseWeak(WeakHandle* handle) noexcept;
  void track(NativeHolder* holder, v8::Local<v8::Object> target);
  void releaseDead();
  static void onTargetCollected(const v8::WeakCallbackInfo<NativeHolder>& info);
  template <class H>
  H* privateHolder(v8::Local<v8::Object> object, const v8::Global<v8::Private>& key);
  HostFunctionHolder* hostFunctionHolder(v8::Local<v8::Object> function) const;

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
  static void runMicrotask(void* data);
  static void onUncaughtInNode(const v8::FunctionCallbackInfo<v8::Value>& info);
  static size_t onNearHeapLimit(void* data, size_t current, size_t initial);
  static v8::ModifyCodeGenerationFromStringsResult allowCodeFromStrings(v8::Local<v8::Context> context,
                                                                        v8::Local<v8::Value> source, bool isCodeLike);
  static bool allowWasm(v8::Local<v8::Context> context, v8::Local<v8::String> source);
  static Impl* programOwning(v8::Local<v8::Context> context);

  void ensureNodeEnvironment();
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
  v8::Global<v8::Context> context_;
  v8::Global<v8::FunctionTemplate> hostObjectClass_;
  v8::Global<v8::Private> nativeStateKey_;
  v8::Global<v8::Private> hostFunctionKey_;
  v8::Global<v8::Private> memoryPressureKey_;

  int depth_ = 0;  // calls into JavaScript in progress
  // Written by the watchdog thread and the near-heap-limit callback, read on the owner thread.
  std::atomic<bool> timedOut_{false};
  std::atomic<bool> outOfMemory_{false};
  Watchdog watchdog_;

  std::unordered_map<jsi::UUID, std::pair<const void*, void (*)(const void*)>, jsi::UUID::Hash> runtimeData_;
  std::unordered_set<NativeHolder*> live_;
  std::vector<NativeHolder*> dead_;
  size_t counts_[4] = {};
  std::unordered_set<MicrotaskHolder*> microtasks_;
  std::deque<v8::Global<v8::Value>> pendingErrors_;
  std::vector<std::shared_ptr<CompiledSlot>> compiled_;
  std::shared_ptr<ReleaseSink> sink_ = std::make_shared<ReleaseSink>();

  friend class IsolateEntry;
};

// Keeps the isolate entered on this thread between calls; nests when another isolate is busy.
class Impl::IsolateEntry {
 public:
  explicit IsolateEntry(Impl& rt) {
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
    if (rt.depth_++ == 0) rt.releaseDead();
  }
  ~CallScope() { --rt_.depth_; }

 private:
  Impl& rt_;
  IsolateEntry entry_;
  v8::HandleScope handles_;
  v8::Context::Scope context_;
};

Impl::Impl(const V8RuntimeConfig& config)
    : config_(config),
      platform_(enginePlatform()),
      watchdog_([this] {
        timedOut_ = true;
        isolate_->TerminateExecution();
      }) {
  if (int rc = uv_loop_init(&loop_); rc != 0) throw jsi::JSINativeException(uv_strerror(rc));
  allocator_ = makeLimitedAllocator(config_.maxHeapBytes);
  v8::Isolate::CreateParams params;
  params.array_buffer_allocator = allocator_.get();
  params.constraints.ConfigureDefaultsFromHeapSize(std::min(config_.initialHeapBytes, config_.maxHeapBytes),
                                                   config_.maxHeapBytes);
  isolate_ = v8::Isolate::Allocate();
  platform_.RegisterIsolate(isolate_, &loop_);
  v8::Isolate::Initialize(isolate_, params);

  node::IsolateSettings settings;
  settings.flags |= node::SHOULD_NOT_SET_PROMISE_REJECTION_CALLBACK |
                    node::SHOULD_NOT_SET_PREPARE_STACK_TRACE_CALLBACK |
                    node::ALLOW_MODIFY_CODE_GENERATION_FROM_STRINGS_CALLBACK;
  settings.allow_wasm_code_generation_callback = &Impl::allowWasm;
  settings.modify_code_generation_from_strings_callback = &Impl::allowCodeFromStrings;
  node::SetIsolateUpForNode(isolate_, settings);
  isolate_->AddNearHeapLimitCallback(&Impl::onNearHeapLimit, this);
  tlsRuntimes.push_back(this);

  locker_ = std::make_unique<v8::Locker>(isolate_);
  IsolateEntry entry(*this);
  v8::HandleScope handles(isolate_);
  v8::Local<v8::Context> context = v8::Context::New(isolate_);
  context_.Reset(isolate_, context);
  context->AllowCodeGenerationFromStrings(config_.allowCodeGenerationFromStrings);

  v8::Local<v8::FunctionTemplate> hostClass = v8::FunctionTemplate::New(isolate_);
  v8::Local<v8::ObjectTemplate> instance = hostClass->InstanceTemplate();
  instance->SetInternalFieldCount(1);
  instance->SetHandler(v8::NamedPropertyHandlerConfiguration(
      &Impl::hostGet, &Impl::hostSet, static_cast<v8::GenericNamedPropertyQueryCallback>(nullptr),
      static_cast<v8::GenericNamedPropertyDeleterCallback>(nullptr), &Impl::hostNames));
  instance->SetHandler(v8::IndexedPropertyHandlerConfiguration(&Impl::hostGetIndex, &Impl::hostSetIndex));
  hostObjectClass_.Reset(isolate_, hostClass);
  nativeStateKey_.Reset(isolate_, v8::Private::New(isolate_, toV8String("tavrin.nativeState")));
  hostFunctionKey_.Reset(isolate_, v8::Private::New(isolate_, toV8String("tavrin.hostFunction")));
  memoryPressureKey_.Reset(isolate_, v8::Private::New(isolate_, toV8String("tavrin.memoryPressure")));
}

Impl::~Impl() {
  unwatchTimeLimit();
  {
    IsolateEntry entry(*this);
    v8::HandleScope handles(isolate_);
    for (auto& [uuid, data] : runtimeData_) data.second(data.first);
    runtimeData_.clear();
    // Addons' finalizers run while everything they may still reach exists.
    freeNodeEnvironment();
    // V8 runs no weak callbacks at teardown: what JavaScript still held is released here.
    for (NativeHolder* holder : live_) dead_.push_back(holder);
    live_.clear();
    releaseDead();
    for (MicrotaskHolder* task : microtasks_) delete task;
    microtasks_.clear();
    pendingErrors_.clear();
    for (auto& slot : compiled_) slot->script.Reset();
    compiled_.clear();
    hostObjectClass_.Reset();
    nativeStateKey_.Reset();
    hostFunctionKey_.Reset();
    memoryPressureKey_.Reset();
    context_.Reset();
    sink_->drain();
  }
  if (tlsSticky.isolate == isolate_) {
    isolate_->Exit();
    tlsSticky = {};
  }
  locker_.reset();
  std::erase(tlsRuntimes, this);

  bool platformFinished = false;
  platform_.AddIsolateFinishedCallback(
      isolate_, [](void* data) { *static_cast<bool*>(data) = true; }, &platformFinished);
  platform_.UnregisterIsolate(isolate_);
  isolate_->Dispose();
  while (!platformFinished) uv_run(&loop_, UV_RUN_ONCE);
  // Backing stores freed by the disposal went to the sink.
  sink_->close();
  uv_loop_close(&loop_);
}

void Impl::ensureNodeEnvironment() {
  if (environment_) return;
  v8::HandleScope handles(isolate_);
  isolateData_ = node::CreateIsolateData(isolate_, &loop_, &platform_, nullptr);
  v8::Local<v8::Context> nodeContext = node::NewContext(isolate_);
  if (nodeContext.IsEmpty()) throw jsi::JSINativeException(kNodeEnvironmentFailed);
  nodeContext->SetSecurityToken(context()->GetSecurityToken());
  nodeContext_.Reset(isolate_, nodeContext);
  v8::Context::Scope nodeScope(nodeContext);
  namespace E = node::EnvironmentFlags;
  // Browser globals stay: addons such as dawn.node build on EventTarget.
  const auto flags = static_cast<E::Flags>(E::kNoRegisterESMLoader | E::kNoGlobalSearchPaths |
                                           E::kNoCreateInspector | E::kHideConsoleWindows);
  environment_ = node::CreateEnvironment(isolateData_, nodeContext, {"tavrin"}, {}, flags);
  if (!environment_) throw jsi::JSINativeException(kNodeEnvironmentFailed);
  // The embedder owns the process: an exit requested inside Node only stops Node.
  node::SetProcessExitHandler(environment_, [](node::Environment* env, int) { node::Stop(env); });
  v8::TryCatch tryCatch(isolate_);
  auto loaded = node::LoadEnvironment(environment_, [this](const node::StartExecutionCallbackInfo& info) {
    process_.Reset(isolate_, info.process_object);
    return v8::MaybeLocal<v8::Value>(v8::Null(isolate_));
  });
  // Node may have replaced these while it bootstrapped.
  isolate_->SetModifyCodeGenerationFromStringsCallback(&Impl::allowCodeFromStrings);
  isolate_->SetAllowWasmCodeGenerationCallback(&Impl::allowWasm);
  isolate_->SetPrepareStackTraceCallback(nullptr);
  if (loaded.IsEmpty() || process_.IsEmpty()) throw jsi::JSINativeException(kNodeEnvironmentFailed);
  // An exception escaping an addon's callback would end the process; it is reported to the pump instead.
  v8::Local<v8::Object> process = strong(process_);
  v8::Local<v8::Value> on;
  if (process->Get(nodeContext, toV8String("on")).ToLocal(&on) && on->IsFunction()) {
    v8::Local<v8::Function> listener;
    if (v8::Function::New(nodeContext, &Impl::onUncaughtInNode, v8::External::New(isolate_, this)).ToLocal(&listener)) {
      v8::Local<v8::Value> args[] = {toV8String("uncaughtException"), listener};
      if (on.As<v8::Function>()->Call(nodeContext, process, 2, args).IsEmpty()) {
        throw jsi::JSINativeException(kNodeEnvironmentFailed);
      }
    }
  }
}

void Impl::freeNodeEnvironment() {
  if (!environment_) return;
  {
    v8::HandleScope handles(isolate_);
    process_.Reset();
    node::FreeEnvironment(environment_);
    environment_ = nullptr;
  }
  node::FreeIsolateData(isolateData_);
  isolateData_ = nullptr;
  nodeContext_.Reset();
}

// ---- values --------------------------------------------------------------------------------------

jsi::Value Impl::own(v8::Local<v8::Value> value) {
  if (value->IsUndefined()) return jsi::Value();
  if (value->IsNull()) return jsi::Value(nullptr);
  if (value->IsBoolean()) return jsi::Value(value->IsTrue());
  if (value->IsNumber()) return jsi::Value(value.As<v8::Number>()->Value());
  if (value->IsString()) return own<jsi::String>(value);
  if (value->IsObject()) return own<jsi::Object>(value);
  if (value->IsSymbol()) return own<jsi::Symbol>(value);
  if (value->IsBigInt()) return own<jsi::BigInt>(value);
  return jsi::Value();
}

jsi::Value Impl::borrow(v8::Local<v8::Value> value, BorrowedHandle& handle) {
  // Small integers are the commonest argument; V8's public internals tell them without a call.
  using I = v8::internal::Internals;
  const auto tagged = *reinterpret_cast<const v8::internal::Address*>(*value);
  if (!I::HasHeapObjectTag(tagged)) return jsi::Value(static_cast<double>(I::SmiValue(tagged)));
  if (value->IsUndefined()) return jsi::Value();
  if (value->IsNull()) return jsi::Value(nullptr);
  if (value->IsString()) return make<jsi::String>(new (&handle) BorrowedHandle(value));
  if (value->IsObject()) return make<jsi::Object>(new (&handle) BorrowedHandle(value));
  if (value->IsNumber()) return jsi::Value(value.As<v8::Number>()->Value());
  if (value->IsBoolean()) return jsi::Value(value->IsTrue());
  if (value->IsSymbol()) return make<jsi::Symbol>(new (&handle) BorrowedHandle(value));
  if (value->IsBigInt()) return make<jsi::BigInt>(new (&handle) BorrowedHandle(value));
  return jsi::Value();
}

v8::Local<v8::Value> Impl::toV8(const jsi::Value& value) const {
  if (value.isUndefined()) return v8::Undefined(isolate_);
  if (value.isNumber()) return v8::Number::New(isolate_, value.getNumber());
  if (value.isBool()) return v8::Boolean::New(isolate_, value.getBool());
  if (value.isNull()) return v8::Null(isolate_);
  return static_cast<const Handle*>(getPointerValue(value))->local;
}

void Impl::setReturn(v8::ReturnValue<v8::Value> rv, const jsi::Value& value) {
  if (value.isUndefined()) return;
  if (value.isNumber()) {
    // Integers go back as small integers, without allocating a heap number.
    const double number = value.getNumber();
    const bool inRange = number >= -2147483648.0 && number <= 2147483647.0;
    const auto integer = inRange ? static_cast<int32_t>(number) : 0;
    if (inRange && static_cast<double>(integer) == number && (integer != 0 || !std::signbit(number))) {
      rv.Set(integer);
    } else {
      rv.Set(number);
    }
  } else if (value.isBool()) {
    rv.Set(value.getBool());
  } else if (value.isNull()) {
    rv.SetNull();
  } else {
    rv.Set(static_cast<const Handle*>(getPointerValue(value))->local);
  }
}

v8::Local<v8::String> Impl::toV8String(std::string_view text) {
  v8::Local<v8::String> out;
  if (!v8::String::NewFromUtf8(isolate_, text.data(), v8::NewStringType::kNormal, static_cast<int>(text.size()))
           .ToLocal(&out)) {
    throw jsi::JSINativeException(kStringTooLong);
  }
  return out;
}

std::string Impl::toUtf8(v8::Local<v8::String> text) {
  const int length = text->Utf8Length(isolate_);
  std::string out(static_cast<size_t>(length), '\0');
  text->WriteUtf8(isolate_, out.data(), length, nullptr,
                  v8::String::NO_NULL_TERMINATION | v8::String::REPLACE_INVALID_UTF8);
  return out;
}

void Impl::releaseHandle(OwnedHandle* handle) noexcept {
  if (std::this_thread::get_id() == owner_) {
    delete handle;
    return;
  }
  // A jsi value dropped on another thread: its global may only be reset on the owner thread.
  try {
    sink_->hand([handle] { delete handle; });
  } catch (...) {
  }
}

void Impl::releaseWeak(WeakHandle* handle) noexcept {
  if (std::this_thread::get_id() == owner_) {
    delete handle;
    return;
  }
  try {
    sink_->hand([handle] { delete handle; });
  } catch (...) {
  }
}

// ---- failures ------------------------------------------------------------------------------------

bool Impl::terminating() const { return isolate_->IsExecutionTerminating() || outOfMemory_; }

void Impl::throwPending(v8::TryCatch& tryCatch) {
  if (tryCatch.HasTerminated() || isolate_->IsExecutionTerminating() || outOfMemory_) throwTermination();
  if (!tryCatch.HasCaught()) throw jsi::JSINativeException(kNoExceptionMessage);
  jsi::Value error = own(tryCatch.Exception());
  tryCatch.Reset();
  throw jsi::JSError(*this, std::move(error));
}

void Impl::throwTermination() {
  if (outOfMemory_) throw OutOfMemoryError(kOutOfMemoryMessage);
  if (depth_ > 1) {
    // JavaScript frames below still unwind; the outermost call reports the interruption.
    throw jsi::JSError(jsi::Value(), timedOut_ ? kTimeoutMessage : kTerminatedMessage, "");
  }
  const bool timedOut = timedOut_.exchange(false);
  isolate_->CancelTerminateExecution();
  if (timedOut) throw jsi::JSError(*this, kTimeoutMessage);
  throw jsi::JSINativeException(kTerminatedMessage);
}

void Impl::throwIntoJs(const std::string& message) {
  v8::Local<v8::String> text;
  if (!v8::String::NewFromUtf8(isolate_, message.data(), v8::NewStringType::kNormal, static_cast<int>(message.size()))
           .ToLocal(&text)) {
    text = v8::String::NewFromUtf8Literal(isolate_, "native exception");
  }
  isolate_->ThrowException(v8::Exception::Error(text));
}

// Native code called from JavaScript: no C++ exception may unwind through V8's frames.
template <class Body, class Prefix>
void Impl::guardCallback(Body&& body, Prefix&& prefix) noexcept {
  try {
    try {
      body();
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

// ---- native objects ------------------------------------------------------------------------------

void Impl::track(NativeHolder* holder, v8::Local<v8::Object> target) {
  holder->target.Reset(isolate_, target);
  holder->target.SetWeak(holder, &Impl::onTargetCollected, v8::WeakCallbackType::kParameter);
  live_.insert(holder);
  ++counts_[static_cast<int>(holder->kind)];
}

void Impl::onTargetCollected(const v8::WeakCallbackInfo<NativeHolder>& info) {
  // Inside the collector: only unlink here; the holder dies at the runtime's next call.
  NativeHolder* holder = info.GetParameter();
  holder->target.Reset();
  Impl* rt = holder->runtime;
  rt->live_.erase(holder);
  rt->dead_.push_back(holder);
}

void Impl::releaseDead() {
  while (!dead_.empty()) {
    std::vector<NativeHolder*> batch;
    batch.swap(dead_);
    for (NativeHolder* holder : batch) {
      --counts_[static_cast<int>(holder->kind)];
      holder->target.Reset();
      delete holder;
    }
  }
  sink_->drain();
}

template <class H>
H* Impl::privateHolder(v8::Local<v8::Object> object, const v8::Global<v8::Private>& key) {
  v8::Local<v8::Value> slot;
  if (!object->GetPrivate(context(), strong(key)).ToLocal(&slot) || !slot->IsExternal()) return nullptr;
  return static_cast<H*>(slot.As<v8::External>()->Value());
}

Impl::HostFunctionHolder* Impl::hostFunctionHolder(v8::Local<v8::Object> function) const {
  v8::Local<v8::Value> slot;
  if (!function->GetPrivate(context(), strong(hostFunctionKey_)).ToLocal(&slot) || !slot->IsExternal()) {
    return nullptr;
  }
  return static_cast<HostFunctionHolder*>(slot.As<v8::External>()->Value());
}

NativeObjectCounts Impl::liveNativeObjects() const {
  NativeObjectCounts counts;
  counts.hostObjects = counts_[static_cast<int>(NativeKind::hostObject)];
  counts.hostFunctions = counts_[static_cast<int>(NativeKind::hostFunction)];
  counts.nativeStates = counts_[static_cast<int>(NativeKind::nativeState)];
  counts.externalBuffers = sink_->externalBuffers.load();
  return counts;
}

void Impl::collectGarbage() {
  CallScope scope(*this);
  isolate_->LowMemoryNotification();
  releaseDead();
}

uint64_t Impl::usedHeapBytes() {
  v8::HeapStatistics stats;
  isolate_->GetHeapStatistics(&stats);
  return stats.used_heap_size();
}

// ---- host objects and host functions ---------------------------------------------------------------

Impl::HostObjectHolder* Impl::hostObjectOf(v8::Local<v8::Object> holder) {
  if (holder->InternalFieldCount() < 1) return nullptr;
  return static_cast<HostObjectHolder*>(holder->GetAlignedPointerFromInternalField(0));
}

void Impl::hostGet(v8::Local<v8::Name> name, const v8::PropertyCallbackInfo<v8::Value>& info) {
  if (HostObjectHolder* holder = hostObjectOf(info.Holder())) holder->runtime->hostGetNamed(*holder, name, info);
}

void Impl::hostSet(v8::Local<v8::Name> name, v8::Local<v8::Value> value,
                   const v8::PropertyCallbackInfo<v8::Value>& info) {
  if (HostObjectHolder* holder = hostObjectOf(info.Holder())) holder->runtime->hostSetNamed(*holder, name, value, info);
}

v8::Local<v8::Name> Impl::indexName(uint32_t index) {
  char digits[16];
  const int n = std::snprintf(digits, sizeof digits, "%u", index);
  return v8::String::NewFromOneByte(isolate_, reinterpret_cast<const uint8_t*>(digits), v8::NewStringType::kInternalized, n)
      .ToLocalChecked();
}

void Impl::hostGetIndex(uint32_t index, const v8::PropertyCallbackInfo<v8::Value>& info) {
  if (HostObjectHolder* holder = hostObjectOf(info.Holder())) {
    Impl& rt = *holder->runtime;
    rt.hostGetNamed(*holder, rt.indexName(index), info);
  }
}

void Impl::hostSetIndex(uint32_t index, v8::Local<v8::Value> value, const v8::PropertyCallbackInfo<v8::Value>& info) {
  if (HostObjectHolder* holder = hostObjectOf(info.Holder())) {
    Impl& rt = *holder->runtime;
    rt.hostSetNamed(*holder, rt.indexName(index), value, info);
  }
}

void Impl::hostGetNamed(HostObjectHolder& holder, v8::Local<v8::Name> name,
                        const v8::PropertyCallbackInfo<v8::Value>& info) {
  BorrowedHandle nameHandle;
  nameHandle.local = name;
  const auto prop = make<jsi::PropNameID>(&nameHandle);
  // The holder outlives the call: holders die only when no JavaScript runs.
  jsi::HostObject* object = holder.object.get();
  guardCallback(
      [&] {
        const jsi::Value result = object->get(*this, prop);
        // Whatever the host answers is the property's value, undefined included.
        if (result.isUndefined()) {
          info.GetReturnValue().SetUndefined();
        } else {
          setReturn(info.GetReturnValue(), result);
        }
      },
      [&] { return "Exception in HostObject::get for prop '" + utf8(prop) + "': "; });
}

void Impl::hostSetNamed(HostObjectHolder& holder, v8::Local<v8::Name> name, v8::Local<v8::Value> value,
                        const v8::PropertyCallbackInfo<v8::Value>& info) {
  BorrowedHandle nameHandle, valueHandle;
  nameHandle.local = name;
  const auto prop = make<jsi::PropNameID>(&nameHandle);
  const jsi::Value argument = borrow(value, valueHandle);
  jsi::HostObject* object = holder.object.get();
  guardCallback(
      [&] {
        object->set(*this, prop, argument);
        info.GetReturnValue().Set(value);
      },
      [&] { return "Exception in HostObject::set for prop '" + utf8(prop) + "': "; });
}

void Impl::hostNames(const v8::PropertyCallbackInfo<v8::Array>& info) {
  HostObjectHolder* holder = hostObjectOf(info.Holder());
  if (!holder) return;
  Impl& rt = *holder->runtime;
  jsi::HostObject* object = holder->object.get();
  rt.guardCallback(
      [&] {
        std::vector<jsi::PropNameID> names = object->getPropertyNames(rt);
        std::vector<v8::Local<v8::Value>> keys;
        keys.reserve(names.size());
        for (const auto& name : names) {
          v8::Local<v8::Value> key = local(name);
          // The host may repeat a name; JavaScript sees each once, in first-seen order.
          const bool seen = std::any_of(keys.begin(), keys.end(), [&](auto k) { return k->StrictEquals(key); });
          if (!seen) keys.push_back(key);
        }
        info.GetReturnValue().Set(v8::Array::New(rt.isolate_, keys.data(), keys.size()));
      },
      [] { return std::string("Exception in HostObject::getPropertyNames: "); });
}

void Impl::callHostFunction(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto* holder = static_cast<HostFunctionHolder*>(info.Data().As<v8::External>()->Value());
  Impl& rt = *holder->runtime;
  const int count = info.Length();
  // Arguments are made in place and only as many as given: the hot path allocates nothing.
  constexpr int kInline = 6;
  alignas(jsi::Value) unsigned char inlineValues[kInline][sizeof(jsi::Value)];
  alignas(BorrowedHandle) unsigned char inlineHandles[kInline + 1][sizeof(BorrowedHandle)];
  std::unique_ptr<unsigned char[]> spill;
  auto* args = reinterpret_cast<jsi::Value*>(inlineValues);
  auto* handles = reinterpret_cast<BorrowedHandle*>(inlineHandles);
  if (count > kInline) {
    spill.reset(new unsigned char[count * (sizeof(jsi::Value) + sizeof(BorrowedHandle)) + alignof(std::max_align_t)]);
    args = reinterpret_cast<jsi::Value*>(spill.get());
    handles = reinterpret_cast<BorrowedHandle*>(spill.get() + count * sizeof(jsi::Value));
  }
  BorrowedHandle* thisHandle = reinterpret_cast<BorrowedHandle*>(inlineHandles[kInline]);
  jsi::Value self = rt.borrow(info.This(), *thisHandle);
  for (int i = 0; i < count; ++i) new (&args[i]) jsi::Value(rt.borrow(info[i], handles[i]));
  rt.guardCallback(
      [&] { setReturn(info.GetReturnValue(), holder->function(rt, self, args, static_cast<size_t>(count))); },
      [] { return std::string(kHostFunctionFailure); });
  for (int i = 0; i < count; ++i) args[i].~Value();
}

jsi::Object Impl::createObject() {
  LightScope scope(*this);
  return own<jsi::Object>(v8::Object::New(isolate_));
}

jsi::Object Impl::createObject(std::shared_ptr<jsi::HostObject> ho) {
  LightScope scope(*this);
  v8::Local<v8::Object> object;
  if (!strong(hostObjectClass_)->InstanceTemplate()->NewInstance(context()).ToLocal(&object)) {
    throw jsi::JSINativeException("a host object could not be made");
  }
  auto* holder = new HostObjectHolder(this, NativeKind::hostObject);
  holder->object = std::move(ho);
  object->SetAlignedPointerInInternalField(0, holder);
  track(holder, object);
  return own<jsi::Object>(object);
}

std::shared_ptr<jsi::HostObject> Impl::getHostObject(const jsi::Object& object) {
  if (!isHostObject(object)) return nullptr;
  return hostObjectOf(local<v8::Object>(object))->object;
}

bool Impl::isHostObject(const jsi::Object& object) const {
  LightScope scope(const_cast<Impl&>(*this));
  return strong(hostObjectClass_)->HasInstance(local(object));
}

jsi::Function Impl::createFunctionFromHostFunction(const jsi::PropNameID& name, unsigned int paramCount,
                                                   jsi::HostFunctionType func) {
  LightScope scope(*this);
  auto holder = std::make_unique<HostFunctionHolder>(this, NativeKind::hostFunction);
  holder->function = std::move(func);
  v8::Local<v8::Function> function;
  if (!v8::Function::New(context(), &Impl::callHostFunction, v8::External::New(isolate_, holder.get()),
                         static_cast<int>(paramCount))
           .ToLocal(&function)) {
    throw jsi::JSINativeException("a host function could not be made");
  }
  v8::Local<v8::Value> key = local(name);
  if (key->IsString()) {
    function->SetName(key.As<v8::String>());
  } else if (key->IsSymbol()) {
    v8::Local<v8::Value> description = key.As<v8::Symbol>()->Description(isolate_);
    if (description->IsString()) function->SetName(description.As<v8::String>());
  }
  (void)function->SetPrivate(context(), strong(hostFunctionKey_), v8::External::New(isolate_, holder.get()));
  track(holder.get(), function);
  holder.release();
  return own<jsi::Object>(function).getFunction(*this);
}

bool Impl::isHostFunction(const jsi::Function& function) const {
  LightScope scope(const_cast<Impl&>(*this));
  return hostFunctionHolder(local<v8::Object>(function)) != nullptr;
}

jsi::HostFunctionType& Impl::getHostFunction(const jsi::Function& function) {
  LightScope scope(*this);
  HostFunctionHolder* holder = hostFunctionHolder(local<v8::Object>(function));
  if (!holder) throw jsi::JSINativeException("the function is not a host function");
  return holder->function;
}

bool Impl::hasNativeState(const jsi::Object& object) {
  LightScope scope(*this);
  return local<v8::Object>(object)->HasPrivate(context(), strong(nativeStateKey_)).FromMaybe(false);
}

std::shared_ptr<jsi::NativeState> Impl::getNativeState(const jsi::Object& object) {
  LightScope scope(*this);
  auto* holder = privateHolder<NativeStateHolder>(local<v8::Object>(object), nativeStateKey_);
  return holder ? holder->state : nullptr;
}

void Impl::setNativeState(const jsi::Object& object, std::shared_ptr<jsi::NativeState> state) {
  LightScope scope(*this);
  v8::Local<v8::Object> target = local<v8::Object>(object);
  if (auto* holder = privateHolder<NativeStateHolder>(target, nativeStateKey_)) {
    holder->state = std::move(state);
    return;
  }
  auto holder = std::make_unique<NativeStateHolder>(this, NativeKind::nativeState);
  holder->state = std::move(state);
  if (!target->SetPrivate(context(), strong(nativeStateKey_), v8::External::New(isolate_, holder.get()))
           .FromMaybe(false)) {
    throw jsi::JSINativeException("native state could not be attached to the object");
  }
  track(holder.get(), target);
  holder.release();
}

void Impl::setExternalMemoryPressure(const jsi::Object& object, size_t amount) {
  LightScope scope(*this);
  v8::Local<v8::Object> target = local<v8::Object>(object);
  auto* holder = privateHolder<MemoryPressureHolder>(target, memoryPressureKey_);
  if (!holder) {
    auto made = std::make_unique<MemoryPressureHolder>(this, NativeKind::memoryPressure);
    if (!target->SetPrivate(context(), strong(memoryPressureKey_), v8::External::New(isolate_, made.get()))
             .FromMaybe(false)) {
      return;
    }
    track(made.get(), target);
    holder = made.release();
  }
  isolate_->AdjustAmountOfExternalAllocatedMemory(int64_t(amount) - int64_t(holder->amount));
  holder->amount = amount;
}

jsi::WeakObject Impl::createWeakObject(const jsi::Object& object) {
  return make<jsi::WeakObject>(new WeakHandle(this, local(object)));
}

jsi::Value Impl::lockWeakObject(const jsi::WeakObject& weak) {
  LightScope scope(*this);
  auto* handle = static_cast<const WeakHandle*>(getPointerValue(weak));
  if (handle->global.IsEmpty()) return jsi::Value();
  return own(v8::Local<v8::Value>::New(isolate_, handle->global));
}

// ---- strings, names, symbols, bigints --------------------------------------------------------------

jsi::PropNameID Impl::createPropNameIDFromAscii(const char* str, size_t length) {
  LightScope scope(*this);
  v8::Local<v8::String> name;
  if (!v8::String::NewFromOneByte(isolate_, reinterpret_cast<const uint8_t*>(str), v8::NewStringType::kInternalized,
                                  static_cast<int>(length))
           .ToLocal(&name)) {
    throw jsi::JSINativeException(kStringTooLong);
  }
  return own<jsi::PropNameID>(name);
}

jsi::PropNameID Impl::createPropNameIDFromUtf8(const uint8_t* utf8, size_t length) {
  LightScope scope(*this);
  v8::Local<v8::String> name;
  if (!v8::String::NewFromUtf8(isolate_, reinterpret_cast<const char*>(utf8), v8::NewStringType::kInternalized,
                               static_cast<int>(length))
           .ToLocal(&name)) {
    throw jsi::JSINativeException(kStringTooLong);
  }
  return own<jsi::PropNameID>(name);
}

jsi::PropNameID Impl::createPropNameIDFromUtf16(const char16_t* utf16, size_t length) {
  LightScope scope(*this);
  v8::Local<v8::String> name;
  if (!v8::String::NewFromTwoByte(isolate_, reinterpret_cast<const uint16_t*>(utf16), v8::NewStringType::kInternalized,
                                  static_cast<int>(length))
           .ToLocal(&name)) {
    throw jsi::JSINativeException(kStringTooLong);
  }
  return own<jsi::PropNameID>(name);
}

jsi::PropNameID Impl::createPropNameIDFromString(const jsi::String& str) { return own<jsi::PropNameID>(local(str)); }

jsi::PropNameID Impl::createPropNameIDFromSymbol(const jsi::Symbol& sym) { return own<jsi::PropNameID>(local(sym)); }

std::string Impl::utf8(const jsi::PropNameID& name) {
  LightScope scope(*this);
  v8::Local<v8::Value> key = local(name);
  if (key->IsSymbol()) {
    v8::Local<v8::Value> description = key.As<v8::Symbol>()->Description(isolate_);
    return description->IsString() ? toUtf8(description.As<v8::String>()) : std::string();
  }
  return toUtf8(key.As<v8::String>());
}

bool Impl::compare(const jsi::PropNameID& a, const jsi::PropNameID& b) { return local(a)->StrictEquals(local(b)); }

std::string Impl::symbolToString(const jsi::Symbol& sym) {
  LightScope scope(*this);
  v8::Local<v8::Value> description = local<v8::Symbol>(sym)->Description(isolate_);
  return "Symbol(" + (description->IsString() ? toUtf8(description.As<v8::String>()) : std::string()) + ")";
}

jsi::BigInt Impl::createBigIntFromInt64(int64_t value) {
  LightScope scope(*this);
  return own<jsi::BigInt>(v8::BigInt::New(isolate_, value));
}

jsi::BigInt Impl::createBigIntFromUint64(uint64_t value) {
  LightScope scope(*this);
  return own<jsi::BigInt>(v8::BigInt::NewFromUnsigned(isolate_, value));
}

bool Impl::bigintIsInt64(const jsi::BigInt& value) {
  bool lossless = false;
  local<v8::BigInt>(value)->Int64Value(&lossless);
  return lossless;
}

bool Impl::bigintIsUint64(const jsi::BigInt& value) {
  bool lossless = false;
  local<v8::BigInt>(value)->Uint64Value(&lossless);
  return lossless;
}

uint64_t Impl::truncate(const jsi::BigInt& value) { return local<v8::BigInt>(value)->Uint64Value(); }

jsi::String Impl::bigintToString(const jsi::BigInt& value, int radix) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  v8::Local<v8::Context> ctx = context();
  v8::Local<v8::Value> bigIntClass, prototype, toString, result;
  if (!ctx->Global()->Get(ctx, toV8String("BigInt")).ToLocal(&bigIntClass) || !bigIntClass->IsObject() ||
      !bigIntClass.As<v8::Object>()->Get(ctx, toV8String("prototype")).ToLocal(&prototype) || !prototype->IsObject() ||
      !prototype.As<v8::Object>()->Get(ctx, toV8String("toString")).ToLocal(&toString) || !toString->IsFunction()) {
    throwPending(tryCatch);
  }
  v8::Local<v8::Value> args[] = {v8::Integer::New(isolate_, radix)};
  if (!toString.As<v8::Function>()->Call(ctx, local(value), 1, args).ToLocal(&result)) throwPending(tryCatch);
  return own<jsi::String>(result);
}

jsi::String Impl::createStringFromAscii(const char* str, size_t length) {
  LightScope scope(*this);
  v8::Local<v8::String> text;
  if (!v8::String::NewFromOneByte(isolate_, reinterpret_cast<const uint8_t*>(str), v8::NewStringType::kNormal,
                                  static_cast<int>(length))
           .ToLocal(&text)) {
    throw jsi::JSINativeException(kStringTooLong);
  }
  return own<jsi::String>(text);
}

jsi::String Impl::createStringFromUtf8(const uint8_t* utf8, size_t length) {
  LightScope scope(*this);
  return own<jsi::String>(toV8String(std::string_view(reinterpret_cast<const char*>(utf8), length)));
}

jsi::String Impl::createStringFromUtf16(const char16_t* utf16, size_t length) {
  LightScope scope(*this);
  v8::Local<v8::String> text;
  if (!v8::String::NewFromTwoByte(isolate_, reinterpret_cast<const uint16_t*>(utf16), v8::NewStringType::kNormal,
                                  static_cast<int>(length))
           .ToLocal(&text)) {
    throw jsi::JSINativeException(kStringTooLong);
  }
  return own<jsi::String>(text);
}

std::string Impl::utf8(const jsi::String& str) {
  LightScope scope(*this);
  return toUtf8(local<v8::String>(str));
}

std::u16string Impl::utf16(const jsi::String& str) {
  LightScope scope(*this);
  v8::Local<v8::String> text = local<v8::String>(str);
  std::u16string out(static_cast<size_t>(text->Length()), u'\0');
  text->Write(isolate_, reinterpret_cast<uint16_t*>(out.data()), 0, -1, v8::String::NO_NULL_TERMINATION);
  return out;
}

std::u16string Impl::utf16(const jsi::PropNameID& name) {
  LightScope scope(*this);
  v8::Local<v8::Value> key = local(name);
  v8::Local<v8::String> text;
  if (key->IsString()) {
    text = key.As<v8::String>();
  } else {
    v8::Local<v8::Value> description = key.As<v8::Symbol>()->Description(isolate_);
    if (!description->IsString()) return {};
    text = description.As<v8::String>();
  }
  std::u16string out(static_cast<size_t>(text->Length()), u'\0');
  text->Write(isolate_, reinterpret_cast<uint16_t*>(out.data()), 0, -1, v8::String::NO_NULL_TERMINATION);
  return out;
}

void Impl::getStringData(const jsi::String& str, void* ctx,
                         void (*cb)(void* ctx, bool ascii, const void* data, size_t num)) {
  const std::u16string text = utf16(str);
  cb(ctx, false, text.data(), text.size());
}

void Impl::getPropNameIdData(const jsi::PropNameID& name, void* ctx,
                             void (*cb)(void* ctx, bool ascii, const void* data, size_t num)) {
  const std::u16string text = utf16(name);
  cb(ctx, false, text.data(), text.size());
}

jsi::Value Impl::createValueFromJsonUtf8(const uint8_t* json, size_t length) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  v8::Local<v8::Value> value;
  if (!v8::JSON::Parse(context(), toV8String(std::string_view(reinterpret_cast<const char*>(json), length)))
           .ToLocal(&value)) {
    throwPending(tryCatch);
  }
  return own(value);
}

// ---- objects -----------------------------------------------------------------------------------------

jsi::Object Impl::global() {
  LightScope scope(*this);
  return own<jsi::Object>(context()->Global());
}

std::string Impl::description() { return "V8 " + std::string(engineVersion()) + " (" + config_.name + ")"; }

jsi::Object Impl::createObjectWithPrototype(const jsi::Value& prototype) {
  LightScope scope(*this);
  if (!prototype.isObject() && !prototype.isNull()) throw jsi::JSError(*this, kBadPrototype);
  return own<jsi::Object>(v8::Object::New(isolate_, toV8(prototype), nullptr, nullptr, 0));
}

void Impl::setPrototypeOf(const jsi::Object& object, const jsi::Value& prototype) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  const v8::Maybe<bool> done = local<v8::Object>(object)->SetPrototype(context(), toV8(prototype));
  if (done.IsNothing()) throwPending(tryCatch);
  if (!done.FromJust()) throw jsi::JSError(*this, "Object.setPrototypeOf failed");
}

jsi::Value Impl::getPrototypeOf(const jsi::Object& object) {
  LightScope scope(*this);
  return own(local<v8::Object>(object)->GetPrototype());
}

jsi::Value Impl::getProperty(const jsi::Object& object, const jsi::PropNameID& name) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  v8::Local<v8::Value> value;
  if (!local<v8::Object>(object)->Get(context(), local(name)).ToLocal(&value)) throwPending(tryCatch);
  return own(value);
}

jsi::Value Impl::getProperty(const jsi::Object& object, const jsi::String& name) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  v8::Local<v8::Value> value;
  if (!local<v8::Object>(object)->Get(context(), local(name)).ToLocal(&value)) throwPending(tryCatch);
  return own(value);
}

jsi::Value Impl::getProperty(const jsi::Object& object, const jsi::Value& name) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  v8::Local<v8::Value> value;
  if (!local<v8::Object>(object)->Get(context(), toV8(name)).ToLocal(&value)) throwPending(tryCatch);
  return own(value);
}

bool Impl::hasProperty(const jsi::Object& object, const jsi::PropNameID& name) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  const v8::Maybe<bool> has = local<v8::Object>(object)->Has(context(), local(name));
  if (has.IsNothing()) throwPending(tryCatch);
  return has.FromJust();
}

bool Impl::hasProperty(const jsi::Object& object, const jsi::String& name) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  const v8::Maybe<bool> has = local<v8::Object>(object)->Has(context(), local(name));
  if (has.IsNothing()) throwPending(tryCatch);
  return has.FromJust();
}

bool Impl::hasProperty(const jsi::Object& object, const jsi::Value& name) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  const v8::Maybe<bool> has = local<v8::Object>(object)->Has(context(), toV8(name));
  if (has.IsNothing()) throwPending(tryCatch);
  return has.FromJust();
}

void Impl::setPropertyValue(const jsi::Object& object, const jsi::PropNameID& name, const jsi::Value& value) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  if (local<v8::Object>(object)->Set(context(), local(name), toV8(value)).IsNothing()) throwPending(tryCatch);
}

void Impl::setPropertyValue(const jsi::Object& object, const jsi::String& name, const jsi::Value& value) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  if (local<v8::Object>(object)->Set(context(), local(name), toV8(value)).IsNothing()) throwPending(tryCatch);
}

void Impl::setPropertyValue(const jsi::Object& object, const jsi::Value& name, const jsi::Value& value) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  if (local<v8::Object>(object)->Set(context(), toV8(name), toV8(value)).IsNothing()) throwPending(tryCatch);
}

void Impl::deleteProperty(const jsi::Object& object, const jsi::PropNameID& name) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  const v8::Maybe<bool> done = local<v8::Object>(object)->Delete(context(), local(name));
  if (done.IsNothing()) throwPending(tryCatch);
  if (!done.FromJust()) throw jsi::JSError(*this, kDeleteFailed);
}

void Impl::deleteProperty(const jsi::Object& object, const jsi::String& name) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  const v8::Maybe<bool> done = local<v8::Object>(object)->Delete(context(), local(name));
  if (done.IsNothing()) throwPending(tryCatch);
  if (!done.FromJust()) throw jsi::JSError(*this, kDeleteFailed);
}

void Impl::deleteProperty(const jsi::Object& object, const jsi::Value& name) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  const v8::Maybe<bool> done = local<v8::Object>(object)->Delete(context(), toV8(name));
  if (done.IsNothing()) throwPending(tryCatch);
  if (!done.FromJust()) throw jsi::JSError(*this, kDeleteFailed);
}

bool Impl::isArray(const jsi::Object& object) const { return local(object)->IsArray(); }
bool Impl::isArrayBuffer(const jsi::Object& object) const { return local(object)->IsArrayBuffer(); }
bool Impl::isFunction(const jsi::Object& object) const { return local(object)->IsFunction(); }

jsi::Array Impl::getPropertyNames(const jsi::Object& object) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  v8::Local<v8::Array> names;
  if (!local<v8::Object>(object)
           ->GetPropertyNames(context(), v8::KeyCollectionMode::kIncludePrototypes,
                              static_cast<v8::PropertyFilter>(v8::ONLY_ENUMERABLE | v8::SKIP_SYMBOLS),
                              v8::IndexFilter::kIncludeIndices, v8::KeyConversionMode::kConvertToString)
           .ToLocal(&names)) {
    throwPending(tryCatch);
  }
  return own<jsi::Object>(names).getArray(*this);
}

jsi::Array Impl::createArray(size_t length) {
  LightScope scope(*this);
  return own<jsi::Object>(v8::Array::New(isolate_, static_cast<int>(length))).getArray(*this);
}

jsi::ArrayBuffer Impl::createArrayBuffer(std::shared_ptr<jsi::MutableBuffer> buffer) {
  LightScope scope(*this);
  uint8_t* bytes = buffer->data();
  const size_t length = buffer->size();
  auto* external = new ExternalBuffer{std::move(buffer), sink_};
  sink_->externalBuffers.fetch_add(1);
  std::unique_ptr<v8::BackingStore> store =
      v8::ArrayBuffer::NewBackingStore(bytes, length, &ExternalBuffer::release, external);
  return own<jsi::Object>(v8::ArrayBuffer::New(isolate_, std::move(store))).getArrayBuffer(*this);
}

size_t Impl::size(const jsi::Array& array) { return local<v8::Array>(array)->Length(); }
size_t Impl::size(const jsi::ArrayBuffer& buffer) { return local<v8::ArrayBuffer>(buffer)->ByteLength(); }
uint8_t* Impl::data(const jsi::ArrayBuffer& buffer) {
  return static_cast<uint8_t*>(local<v8::ArrayBuffer>(buffer)->Data());
}

jsi::Value Impl::getValueAtIndex(const jsi::Array& array, size_t i) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  v8::Local<v8::Value> value;
  if (!local<v8::Array>(array)->Get(context(), static_cast<uint32_t>(i)).ToLocal(&value)) throwPending(tryCatch);
  return own(value);
}

void Impl::setValueAtIndexImpl(const jsi::Array& array, size_t i, const jsi::Value& value) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  if (local<v8::Array>(array)->Set(context(), static_cast<uint32_t>(i), toV8(value)).IsNothing()) {
    throwPending(tryCatch);
  }
}

jsi::Value Impl::call(const jsi::Function& function, const jsi::Value& jsThis, const jsi::Value* args, size_t count) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  constexpr size_t kInline = 8;
  v8::Local<v8::Value> inlineArgv[kInline];
  std::vector<v8::Local<v8::Value>> moreArgv;
  v8::Local<v8::Value>* argv = inlineArgv;
  if (count > kInline) {
    moreArgv.resize(count);
    argv = moreArgv.data();
  }
  for (size_t i = 0; i < count; ++i) argv[i] = toV8(args[i]);
  v8::Local<v8::Value> result;
  if (!local<v8::Function>(function)->Call(context(), toV8(jsThis), static_cast<int>(count), argv).ToLocal(&result)) {
    throwPending(tryCatch);
  }
  return own(result);
}

jsi::Value Impl::callAsConstructor(const jsi::Function& function, const jsi::Value* args, size_t count) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  std::vector<v8::Local<v8::Value>> argv(count);
  for (size_t i = 0; i < count; ++i) argv[i] = toV8(args[i]);
  v8::Local<v8::Object> result;
  if (!local<v8::Function>(function)->NewInstance(context(), static_cast<int>(count), argv.data()).ToLocal(&result)) {
    throwPending(tryCatch);
  }
  return own(result);
}

bool Impl::strictEquals(const jsi::Symbol& a, const jsi::Symbol& b) const { return local(a)->StrictEquals(local(b)); }
bool Impl::strictEquals(const jsi::BigInt& a, const jsi::BigInt& b) const { return local(a)->StrictEquals(local(b)); }
bool Impl::strictEquals(const jsi::String& a, const jsi::String& b) const { return local(a)->StrictEquals(local(b)); }
bool Impl::strictEquals(const jsi::Object& a, const jsi::Object& b) const { return local(a)->StrictEquals(local(b)); }

bool Impl::instanceOf(const jsi::Object& object, const jsi::Function& function) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  const v8::Maybe<bool> is = local<v8::Object>(object)->InstanceOf(context(), local<v8::Object>(function));
  if (is.IsNothing()) throwPending(tryCatch);
  return is.FromJust();
}

// ---- runtime data ------------------------------------------------------------------------------------

void Impl::setRuntimeDataImpl(const jsi::UUID& uuid, const void* data, void (*deleter)(const void*)) {
  auto [it, inserted] = runtimeData_.try_emplace(uuid, data, deleter);
  if (!inserted) {
    auto previous = it->second;
    it->second = {data, deleter};
    previous.second(previous.first);
  }
}

const void* Impl::getRuntimeDataImpl(const jsi::UUID& uuid) {
  auto it = runtimeData_.find(uuid);
  return it == runtimeData_.end() ? nullptr : it->second.first;
}

// ---- scripts -------------------------------------------------------------------------------------------

v8::Local<v8::String> Impl::sourceString(const std::shared_ptr<const jsi::Buffer>& bytes, std::string_view text) {
  if (text.size() >= kExternalSourceMinimum && isAscii(text.data(), text.size())) {
    v8::Local<v8::String> out;
    if (v8::String::NewExternalOneByte(isolate_, makeBufferSource(bytes, text)).ToLocal(&out)) return out;
    throw jsi::JSINativeException(kStringTooLong);
  }
  return toV8String(text);
}

jsi::Value Impl::evaluateJavaScript(const std::shared_ptr<const jsi::Buffer>& buffer, const std::string& sourceURL) {
  if (looksLikeScriptPack(buffer->data(), buffer->size())) {
    ScriptPackLoad load = loadScriptPack(buffer, sourceURL);
    if (load.fault != ScriptPackFault::none) {
      throw jsi::JSINativeException(sourceURL + " is not a usable script pack" +
                                    (load.reason.empty() ? std::string() : ": " + load.reason));
    }
    return evaluatePreparedJavaScript(load.script);
  }
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  const std::string_view text(reinterpret_cast<const char*>(buffer->data()), buffer->size());
  v8::ScriptOrigin origin(isolate_, toV8String(sourceURL));
  v8::Local<v8::Script> script;
  v8::Local<v8::Value> result;
  if (!v8::Script::Compile(context(), sourceString(buffer, text), &origin).ToLocal(&script) ||
      !script->Run(context()).ToLocal(&result)) {
    throwPending(tryCatch);
  }
  return own(result);
}

void Impl::pruneCompiled() {
  std::erase_if(compiled_, [](const std::shared_ptr<CompiledSlot>& slot) {
    if (slot.use_count() > 1) return false;
    slot->script.Reset();
    return true;
  });
}

std::shared_ptr<const jsi::PreparedJavaScript> Impl::prepareJavaScript(const std::shared_ptr<const jsi::Buffer>& buffer,
                                                                     std::string sourceURL) {
  if (looksLikeScriptPack(buffer->data(), buffer->size())) {
    ScriptPackLoad load = loadScriptPack(buffer, sourceURL);
    if (load.fault != ScriptPackFault::none) {
      throw jsi::JSINativeException(sourceURL + " is not a usable script pack" +
                                    (load.reason.empty() ? std::string() : ": " + load.reason));
    }
    return load.script;
  }
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  auto prepared = std::make_shared<PreparedScript>();
  prepared->bytes = buffer;
  prepared->source = std::string_view(reinterpret_cast<const char*>(buffer->data()), buffer->size());
  prepared->url = std::move(sourceURL);
  v8::ScriptOrigin origin(isolate_, toV8String(prepared->url));
  v8::ScriptCompiler::Source source(sourceString(buffer, prepared->source), origin);
  v8::Local<v8::UnboundScript> unbound;
  if (!v8::ScriptCompiler::CompileUnboundScript(isolate_, &source).ToLocal(&unbound)) throwPending(tryCatch);
  // The cache lets another runtime evaluate it without compiling again.
  std::unique_ptr<v8::ScriptCompiler::CachedData> cache(v8::ScriptCompiler::CreateCodeCache(unbound));
  if (cache) prepared->ownCache.assign(cache->data, cache->data + cache->length);
  prepared->cache = prepared->ownCache;
  pruneCompiled();
  prepared->compiled = std::make_shared<CompiledSlot>();
  prepared->compiled->runtimeId = id_;
  prepared->compiled->script.Reset(isolate_, unbound);
  compiled_.push_back(prepared->compiled);
  return prepared;
}

jsi::Value Impl::evaluatePreparedJavaScript(const std::shared_ptr<const jsi::PreparedJavaScript>& js) {
  auto* prepared = dynamic_cast<const PreparedScript*>(js.get());
  if (!prepared) throw jsi::JSINativeException(kForeignPrepared);
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  v8::Local<v8::UnboundScript> unbound;
  if (prepared->compiled && prepared->compiled->runtimeId == id_ && !prepared->compiled->script.IsEmpty()) {
    unbound = strong(prepared->compiled->script);
  } else {
    v8::ScriptOrigin origin(isolate_, toV8String(prepared->url));
    auto* cached = prepared->cache.empty()
                       ? nullptr
                       : new v8::ScriptCompiler::CachedData(prepared->cache.data(), int(prepared->cache.size()),
                                                            v8::ScriptCompiler::CachedData::BufferNotOwned);
    v8::ScriptCompiler::Source source(sourceString(prepared->bytes, prepared->source), origin, cached);
    if (!v8::ScriptCompiler::CompileUnboundScript(
             isolate_, &source, cached ? v8::ScriptCompiler::kConsumeCodeCache : v8::ScriptCompiler::kNoCompileOptions)
             .ToLocal(&unbound)) {
      throwPending(tryCatch);
    }
  }
  v8::Local<v8::Value> result;
  if (!unbound->BindToCurrentContext()->Run(context()).ToLocal(&result)) throwPending(tryCatch);
  return own(result);
}

ScriptPackLoad Impl::loadScriptPack(std::shared_ptr<const jsi::Buffer> bytes, const std::string& sourceURL) {
  ScriptPackLoad load;
  const ScriptPackView view = readScriptPack(bytes->data(), bytes->size());
  load.fault = view.fault;
  load.version = view.version;
  load.reason = view.reason;
  if (view.fault != ScriptPackFault::none) return load;
  if (view.engine != engineVersion()) {
    load.fault = ScriptPackFault::rejected;
    load.reason = "its code cache was made by V8 " + std::string(view.engine) + ", and this player runs V8 " +
                  std::string(engineVersion());
    return load;
  }
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  auto prepared = std::make_shared<PreparedScript>();
  prepared->bytes = bytes;
  prepared->source = view.source;
  prepared->cache = view.cache;
  prepared->url = sourceURL;
  v8::ScriptOrigin origin(isolate_, toV8String(sourceURL));
  auto* cached = new v8::ScriptCompiler::CachedData(view.cache.data(), int(view.cache.size()),
                                                    v8::ScriptCompiler::CachedData::BufferNotOwned);
  v8::ScriptCompiler::Source source(sourceString(bytes, view.source), origin, cached);
  v8::Local<v8::UnboundScript> unbound;
  const bool compiled =
      v8::ScriptCompiler::CompileUnboundScript(isolate_, &source, v8::ScriptCompiler::kConsumeCodeCache).ToLocal(&unbound);
  if (source.GetCachedData()->rejected) {
    load.fault = ScriptPackFault::rejected;
    load.reason = kCacheRejected;
    return load;
  }
  if (!compiled) {
    if (tryCatch.HasTerminated()) throwTermination();
    load.fault = ScriptPackFault::rejected;
    v8::Local<v8::Value> exception = tryCatch.Exception();
    v8::Local<v8::String> text;
    load.reason = !exception.IsEmpty() && exception->ToString(context()).ToLocal(&text) ? toUtf8(text) : kCacheRejected;
    return load;
  }
  pruneCompiled();
  prepared->compiled = std::make_shared<CompiledSlot>();
  prepared->compiled->runtimeId = id_;
  prepared->compiled->script.Reset(isolate_, unbound);
  compiled_.push_back(prepared->compiled);
  load.script = std::move(prepared);
  return load;
}

std::vector<uint8_t> Impl::packScript(std::string_view text, const std::string& sourceURL) {
  if (text.size() > UINT32_MAX) throw jsi::JSINativeException(kStringTooLong);
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  v8::ScriptOrigin origin(isolate_, toV8String(sourceURL));
  v8::ScriptCompiler::Source source(toV8String(text), origin);
  v8::Local<v8::UnboundScript> unbound;
  if (!v8::ScriptCompiler::CompileUnboundScript(isolate_, &source).ToLocal(&unbound)) throwPending(tryCatch);
  std::unique_ptr<v8::ScriptCompiler::CachedData> cache(v8::ScriptCompiler::CreateCodeCache(unbound));
  if (!cache) throw jsi::JSINativeException("V8 made no code cache");
  return writeScriptPack(text, std::span<const uint8_t>(cache->data, size_t(cache->length)), engineVersion());
}

// ---- microtasks, limits, the event loop -------------------------------------------------------------------

void Impl::queueMicrotask(const jsi::Function& callback) {
  auto* task = new MicrotaskHolder{this, v8::Global<v8::Function>(isolate_, local<v8::Function>(callback))};
  microtasks_.insert(task);
  isolate_->EnqueueMicrotask(&Impl::runMicrotask, task);
}

void Impl::runMicrotask(void* data) {
  auto* task = static_cast<MicrotaskHolder*>(data);
  Impl& rt = *task->runtime;
  rt.microtasks_.erase(task);
  v8::Isolate* isolate = rt.isolate_;
  v8::HandleScope handles(isolate);
  v8::Local<v8::Context> ctx = rt.context();
  v8::Context::Scope contextScope(ctx);
  v8::Local<v8::Function> function = v8::Local<v8::Function>::New(isolate, task->function);
  delete task;
  v8::TryCatch tryCatch(isolate);
  if (function->Call(ctx, v8::Undefined(isolate), 0, nullptr).IsEmpty() && tryCatch.HasCaught() &&
      !tryCatch.HasTerminated()) {
    // Reported by drainMicrotasks, one per call, after the queue ran.
    rt.pendingErrors_.emplace_back(isolate, tryCatch.Exception());
  }
}

void Impl::throwPendingError() {
  if (pendingErrors_.empty()) return;
  jsi::Value error = own(strong(pendingErrors_.front()));
  pendingErrors_.pop_front();
  throw jsi::JSError(*this, std::move(error));
}

bool Impl::drainMicrotasks(int) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  isolate_->PerformMicrotaskCheckpoint();
  if (tryCatch.HasTerminated() || isolate_->IsExecutionTerminating() || timedOut_ || outOfMemory_) {
    // An interrupted checkpoint drops the whole queue.
    for (MicrotaskHolder* task : microtasks_) delete task;
    microtasks_.clear();
    throwTermination();
  }
  throwPendingError();
  return true;
}

void Impl::watchTimeLimit(uint32_t milliseconds) {
  timedOut_ = false;
  watchdog_.arm(milliseconds);
}

void Impl::unwatchTimeLimit() {
  if (watchdog_.disarm() || timedOut_.exchange(false)) {
    // The limit passed after the call had finished: the interruption must not hit the next call.
    isolate_->CancelTerminateExecution();
  }
}

size_t Impl::onNearHeapLimit(void* data, size_t current, size_t) {
  auto* rt = static_cast<Impl*>(data);
  rt->outOfMemory_ = true;
  rt->isolate_->TerminateExecution();
  return current + std::max(current / 4, kOutOfMemoryHeadroom);
}

Impl* Impl::programOwning(v8::Local<v8::Context> context) {
  for (Impl* rt : tlsRuntimes) {
    if (rt->isolate_ == context->GetIsolate() && !rt->context_.IsEmpty() && rt->context() == context) return rt;
  }
  return nullptr;
}

v8::ModifyCodeGenerationFromStringsResult Impl::allowCodeFromStrings(v8::Local<v8::Context> context,
                                                                     v8::Local<v8::Value>, bool) {
  Impl* rt = programOwning(context);
  // Node's own context may compile from strings; the program's only when configured.
  return {rt == nullptr || rt->config_.allowCodeGenerationFromStrings, {}};
}

bool Impl::allowWasm(v8::Local<v8::Context> context, v8::Local<v8::String>) {
  Impl* rt = programOwning(context);
  return rt == nullptr || rt->config_.allowWebAssembly;
}

jsi::Value Impl::loadNativeAddon(const std::string& path) {
  CallScope scope(*this);
  ensureNodeEnvironment();
  v8::Local<v8::Context> nodeContext = strong(nodeContext_);
  v8::Context::Scope nodeScope(nodeContext);
  v8::TryCatch tryCatch(isolate_);
  v8::Local<v8::Object> process = strong(process_);
  v8::Local<v8::Value> dlopen;
  if (!process->Get(nodeContext, toV8String("dlopen")).ToLocal(&dlopen) || !dlopen->IsFunction()) {
    if (tryCatch.HasCaught()) throwPending(tryCatch);
    throw jsi::JSINativeException(kNoProcessDlopen);
  }
  v8::Local<v8::Object> module = v8::Object::New(isolate_);
  if (module->Set(nodeContext, toV8String("exports"), v8::Object::New(isolate_)).IsNothing()) throwPending(tryCatch);
  v8::Local<v8::Value> args[] = {module, toV8String(path)};
  v8::Local<v8::Value> exports;
  if (dlopen.As<v8::Function>()->Call(nodeContext, process, 2, args).IsEmpty() ||
      !module->Get(nodeContext, toV8String("exports")).ToLocal(&exports)) {
    throwPending(tryCatch);
  }
  return own(exports);
}

void Impl::onUncaughtInNode(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto* rt = static_cast<Impl*>(info.Data().As<v8::External>()->Value());
  rt->pendingErrors_.emplace_back(rt->isolate_, info[0]);
}

bool Impl::pumpEventLoop(bool wait) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  uv_run(&loop_, wait ? UV_RUN_ONCE : UV_RUN_NOWAIT);
  if (tryCatch.HasTerminated() || isolate_->IsExecutionTerminating() || outOfMemory_) throwTermination();
  releaseDead();
  throwPendingError();
  return uv_loop_alive(&loop_) != 0;
}

}  // namespace

std::unique_ptr<V8Runtime> V8Runtime::create(const V8RuntimeConfig& config) { return std::make_unique<Impl>(config); }

}  // namespace tavrin::js
