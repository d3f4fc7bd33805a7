#include "V8RuntimeImpl.h"

// Host objects, host functions, native state and weak objects: the native side of JavaScript objects.

namespace tavrin::js::detail {

// ---- native objects ------------------------------------------------------------------------------

void Impl::track(NativeHolder* holder, v8::Local<v8::Object> target) {
  holder->target.Reset(isolate_, target);
  holder->target.SetWeak(holder, &Impl::onTargetCollected, v8::WeakCallbackType::kParameter);
  holder->next = live_;
  if (live_) live_->previous = holder;
  live_ = holder;
  ++counts_[static_cast<int>(holder->kind)];
}

void Impl::onTargetCollected(const v8::WeakCallbackInfo<NativeHolder>& info) {
  // Inside the collector: only unlink here; the holder dies at the runtime's next call.
  NativeHolder* holder = info.GetParameter();
  holder->target.Reset();
  Impl* rt = holder->runtime;
  rt->unlink(holder);
  rt->dead_.push_back(holder);
}

void Impl::unlink(NativeHolder* holder) {
  if (holder->kind == NativeKind::nativeState) {
    const auto* state = static_cast<NativeStateHolder*>(holder);
    if (lastNativeState_ == state) lastNativeState_ = nullptr;
    for (auto [at, end] = nativeStates_.equal_range(state->hash); at != end; ++at) {
      if (at->second == state) {
        nativeStates_.erase(at);
        break;
      }
    }
  }
  if (holder->previous) holder->previous->next = holder->next;
  if (holder->next) holder->next->previous = holder->previous;
  if (live_ == holder) live_ = holder->next;
  holder->previous = holder->next = nullptr;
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

// Asked rarely: a walk over the live holders keeps making a host function free of any bookkeeping that
// would tie the function to its holder (a private property gives each function a property store of its own).
Impl::HostFunctionHolder* Impl::hostFunctionHolder(v8::Local<v8::Object> function) const {
  if (!function->IsFunction()) return nullptr;
  for (NativeHolder* holder = live_; holder; holder = holder->next) {
    if (holder->kind == NativeKind::hostFunction && holder->target == function) {
      return static_cast<HostFunctionHolder*>(holder);
    }
  }
  return nullptr;
}

Impl::NativeStateHolder* Impl::nativeStateHolder(v8::Local<v8::Object> object) const {
  // A collected target's handle is empty and equals no object.
  if (lastNativeState_ && lastNativeState_->target == object) return lastNativeState_;
  for (auto [at, end] = nativeStates_.equal_range(object->GetIdentityHash()); at != end; ++at) {
    if (at->second->target == object) return lastNativeState_ = at->second;
  }
  return nullptr;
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

namespace {

// The instance type host objects have (one template makes them all), once V8 has said that objects of it
// carry internal fields. The field is then read as V8's inline accessor reads it, without the accessor's
// out-of-line question about the type on every property access. The same for every isolate.
std::atomic<int> hostObjectType{-1};

// A v8::External's pointer, read where V8 keeps it, the field after the object's header, without V8's
// out-of-line accessor. Used only where a check on the same External gave back its pointer.
void* externalFieldValue(v8::Local<v8::Value> external) {
  using A = v8::internal::Address;
  using I = v8::internal::Internals;
  const A object = *reinterpret_cast<const A*>(*external);
  return reinterpret_cast<void*>(I::ReadExternalPointerField(I::GetIsolateForSandbox(object), object,
                                                             I::kJSObjectHeaderSize,
                                                             v8::internal::kExternalObjectValueTag));
}

}  // namespace

// Inline, as every property read's first step.
[[gnu::always_inline]] inline Impl::HostObjectHolder* Impl::hostObjectOf(v8::Local<v8::Object> holder) {
  // Only instances of the host-object template reach the interceptors, and they have the field.
  using A = v8::internal::Address;
  using I = v8::internal::Internals;
  const A object = *reinterpret_cast<const A*>(*holder);
  if (I::GetInstanceType(object) == hostObjectType.load(std::memory_order_relaxed)) {
    int offset = I::kJSObjectHeaderSize;
#ifdef V8_SANDBOXED_EXTERNAL_POINTERS
    offset += I::kEmbedderDataSlotRawPayloadOffset;
#endif
    return reinterpret_cast<HostObjectHolder*>(I::ReadExternalPointerField(
        I::GetIsolateForSandbox(object), object, offset, v8::internal::kEmbedderDataSlotPayloadTag));
  }
  return static_cast<HostObjectHolder*>(holder->GetAlignedPointerFromInternalField(0));
}

// Inline into the interceptor: a property read makes one call into the host, the host's own.
[[gnu::always_inline]] inline void Impl::hostGetNamed(HostObjectHolder& holder, v8::Local<v8::Name> name,
                                                     const v8::PropertyCallbackInfo<v8::Value>& info) {
  BorrowedHandle nameHandle(name);
  // Borrowed: owns nothing, so it is never destroyed (which would only make a virtual call that does nothing).
  Unmanaged<jsi::PropNameID> prop([&] { return make<jsi::PropNameID>(&nameHandle); });
  // The holder outlives the call: holders die only when no JavaScript runs.
  jsi::HostObject* object = holder.object.get();
  guardCallback(
      [&]() __attribute__((always_inline)) {
        // Whatever the host answers is the property's value, undefined included.
        returnResult(
            info.GetReturnValue(), [&]() __attribute__((always_inline)) { return object->get(*this, *prop); }, true);
      },
      [&] { return "Exception in HostObject::get for prop '" + utf8(*prop) + "': "; });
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

void Impl::hostSetNamed(HostObjectHolder& holder, v8::Local<v8::Name> name, v8::Local<v8::Value> value,
                        const v8::PropertyCallbackInfo<v8::Value>& info) {
  BorrowedHandle nameHandle(name), valueHandle;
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

// The receiver and the arguments become jsi values made in place. They only borrow the callback's handles,
// so none of them is ever destroyed.
[[gnu::always_inline]] inline void Impl::borrowArgument(v8::Local<v8::Value> arg, jsi::Value* value,
                                                       BorrowedHandle* handle) {
  if (const auto smi = smallInteger(arg)) {
    new (value) jsi::Value(static_cast<double>(*smi));
  } else {
    new (value) jsi::Value(borrow(arg, *handle, true));
  }
}

// `values` holds the receiver, then the arguments.
[[gnu::always_inline]] inline void Impl::runHostFunction(HostFunctionHolder& holder,
                                                        const v8::FunctionCallbackInfo<v8::Value>& info,
                                                        const jsi::Value* values, size_t count) {
  Impl& rt = *holder.runtime;
  // Forced inline too: called from every arity's copy, the body would otherwise stay a call of its own.
  rt.guardCallback(
      [&]() __attribute__((always_inline)) {
        returnResult(
            info.GetReturnValue(),
            [&]() __attribute__((always_inline)) { return holder.function(rt, values[0], values + 1, count); }, false);
      },
      [] { return std::string(kHostFunctionFailure); });
}

// A call with N arguments, N known here: no loop, nothing allocated.
template <size_t N>
[[gnu::always_inline]] inline void Impl::invokeHostFunction(HostFunctionHolder& holder,
                                                           const v8::FunctionCallbackInfo<v8::Value>& info) {
  Impl& rt = *holder.runtime;
  CallbackFrame frame(rt);
  alignas(jsi::Value) unsigned char valueBytes[N + 1][sizeof(jsi::Value)];
  alignas(BorrowedHandle) unsigned char handleBytes[N + 1][sizeof(BorrowedHandle)];
  auto* values = reinterpret_cast<jsi::Value*>(valueBytes);
  auto* handles = reinterpret_cast<BorrowedHandle*>(handleBytes);
  [&]<size_t... I>(std::index_sequence<I...>) __attribute__((always_inline)) {
    // Read before anything is written, so the reads need no bounds check against the count.
    [[maybe_unused]] const std::array<v8::Local<v8::Value>, N> args{info[I]...};
    (rt.borrowArgument(args[I], &values[I + 1], &handles[I + 1]), ...);
  }(std::make_index_sequence<N>());
  // An API function's receiver is always an object.
  new (&values[0]) jsi::Value(make<jsi::Object>(new (&handles[0]) BorrowedHandle(info.This(), true)));
  runHostFunction(holder, info, values, N);
}

// Any count: on the stack up to kInlineArguments, on the heap above.
void Impl::invokeHostFunctionAnyCount(HostFunctionHolder& holder, const v8::FunctionCallbackInfo<v8::Value>& info) {
  Impl& rt = *holder.runtime;
  CallbackFrame frame(rt);
  const int count = info.Length();
  const size_t slots = static_cast<size_t>(count) + 1;
  alignas(jsi::Value) unsigned char valueBytes[kInlineArguments + 1][sizeof(jsi::Value)];
  alignas(BorrowedHandle) unsigned char handleBytes[kInlineArguments + 1][sizeof(BorrowedHandle)];
  auto* values = reinterpret_cast<jsi::Value*>(valueBytes);
  auto* handles = reinterpret_cast<BorrowedHandle*>(handleBytes);
  std::unique_ptr<unsigned char[]> spill;
  if (count > kInlineArguments) {
    rt.guardCallback([&] { spill.reset(new unsigned char[slots * (sizeof(jsi::Value) + sizeof(BorrowedHandle))]); },
                     [] { return std::string(kHostFunctionFailure); });
    if (!spill) return;
    values = reinterpret_cast<jsi::Value*>(spill.get());
    handles = reinterpret_cast<BorrowedHandle*>(spill.get() + slots * sizeof(jsi::Value));
  }
  for (int i = 0; i < count; ++i) rt.borrowArgument(info[i], &values[i + 1], &handles[i + 1]);
  new (&values[0]) jsi::Value(make<jsi::Object>(new (&handles[0]) BorrowedHandle(info.This(), true)));
  runHostFunction(holder, info, values, static_cast<size_t>(count));
}

// Calls with other counts than one: each count up to four has its own copy, without a loop.
void Impl::invokeHostFunctionOtherCount(HostFunctionHolder& holder, const v8::FunctionCallbackInfo<v8::Value>& info) {
  switch (info.Length()) {
    case 0: return invokeHostFunction<0>(holder, info);
    case 2: return invokeHostFunction<2>(holder, info);
    case 3: return invokeHostFunction<3>(holder, info);
    case 4: return invokeHostFunction<4>(holder, info);
    default: return invokeHostFunctionAnyCount(holder, info);
  }
}

// The holder read in place from the function's data (see createFunctionFromHostFunction). One argument,
// the commonest count, is handled here straight through; the others one jump away.
void Impl::callHostFunction(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto& holder = *static_cast<HostFunctionHolder*>(externalFieldValue(info.Data()));
  if (info.Length() == 1) [[likely]] return invokeHostFunction<1>(holder, info);
  invokeHostFunctionOtherCount(holder, info);
}

// Where V8 keeps an External's pointer elsewhere: its own accessor.
void Impl::callHostFunctionThroughAccessor(const v8::FunctionCallbackInfo<v8::Value>& info) {
  invokeHostFunctionAnyCount(*static_cast<HostFunctionHolder*>(info.Data().As<v8::External>()->Value()), info);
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
  if (hostObjectType.load(std::memory_order_relaxed) < 0) {
    const int type = v8::internal::Internals::GetInstanceType(*reinterpret_cast<const v8::internal::Address*>(*object));
    if (v8::internal::CanHaveInternalField(type)) hostObjectType.store(type, std::memory_order_relaxed);
  }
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
  const v8::Local<v8::External> data = v8::External::New(isolate_, holder.get());
  // Its calls read the holder in place when the data shows it there, as it does in the V8 we build with.
  const v8::FunctionCallback callback =
      externalFieldValue(data) == holder.get() ? &Impl::callHostFunction : &Impl::callHostFunctionThroughAccessor;
  // Host functions are not constructors: a constructor would need a prototype object and an initial map of
  // its own, which made each new host function cost several microseconds more.
  if (!v8::Function::New(context(), callback, data, static_cast<int>(paramCount),
                         v8::ConstructorBehavior::kThrow)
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

// No handle is made: the object's own handle and its identity hash are all a lookup reads.
bool Impl::hasNativeState(const jsi::Object& object) {
  IsolateEntry entry(*this);
  return nativeStateHolder(local<v8::Object>(object)) != nullptr;
}

std::shared_ptr<jsi::NativeState> Impl::getNativeState(const jsi::Object& object) {
  IsolateEntry entry(*this);
  NativeStateHolder* holder = nativeStateHolder(local<v8::Object>(object));
  return holder ? holder->state : nullptr;
}

void Impl::setNativeState(const jsi::Object& object, std::shared_ptr<jsi::NativeState> state) {
  LightScope scope(*this);
  v8::Local<v8::Object> target = local<v8::Object>(object);
  if (NativeStateHolder* holder = nativeStateHolder(target)) {
    holder->state = std::move(state);
    return;
  }
  auto holder = std::make_unique<NativeStateHolder>(this, NativeKind::nativeState);
  holder->state = std::move(state);
  holder->hash = target->GetIdentityHash();
  nativeStates_.emplace(holder->hash, holder.get());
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

}  // namespace tavrin::js::detail
