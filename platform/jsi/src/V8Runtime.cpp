/*
 * Sets up and tears down one V8 isolate with its own libuv loop, and carries values, errors and
 * limits between V8 and jsi. The program runs in one context; Node gets a second one in the same
 * isolate when loadNativeAddon first needs it. The watchdog and the heap limit callback only set
 * flags and ask V8 to terminate; throwTermination later turns that into a C++ exception. Errors
 * from microtasks and from Node's callbacks wait in pendingErrors_ until drainMicrotasks or
 * pumpEventLoop throws them, one per call. Handles dropped on a foreign thread go through sink_,
 * because V8 handles may be reset only on the owner thread.
 */
#include "V8RuntimeImpl.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "EngineAdapters.h"
#include "EngineProcess.h"

namespace tavrin::js {

V8RuntimeConfig V8RuntimeConfig::hardened(std::string name, uint64_t heapLimit) {
  V8RuntimeConfig config;
  config.name = std::move(name);
  config.maxHeapBytes = heapLimit;
  // A limit of 16 MiB also starts at 16 MiB; a limit of 1 GiB starts at 32 MiB and grows from
  // there.
  config.initialHeapBytes = std::min<uint64_t>(heapLimit, 32ull << 20);
  config.allowCodeGenerationFromStrings = false;
  config.allowWebAssembly = false;
  return config;
}

std::string_view engineVersion() { return v8::V8::GetVersion(); }

namespace detail {

Impl::Impl(const V8RuntimeConfig& config)
    : config_(config),
      platform_(enginePlatform()),
      watchdog_([this]() -> uint32_t {
        // Marked before anything else, so that even while the termination is put off, the runtime
        // already counts as past its limit. When the grace period ends, the exchange below finds
        // its flag set and the termination goes ahead.
        timedOut_ = true;
        // Inside an addon the end waits for the addon's return, for a grace period at most.
        if (addonCalls_.load() > 0 && !terminationDeferred_.exchange(true)) return kAddonGraceMs;
        terminationDeferred_ = false;
        isolate_->TerminateExecution();
        return 0;
      }) {
  if (int rc = uv_loop_init(&loop_); rc != 0) throw jsi::JSINativeException(uv_strerror(rc));
  allocator_ = makeLimitedAllocator(config_.maxHeapBytes);
  v8::Isolate::CreateParams params;
  params.array_buffer_allocator = allocator_.get();
  params.constraints.ConfigureDefaultsFromHeapSize(std::min(config_.initialHeapBytes, config_.maxHeapBytes),
                                                   config_.maxHeapBytes);
  // Allocation and initialization are separate steps because V8 may ask the platform for the
  // isolate's task runner while it initializes, so the platform has to know the isolate by then.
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
  // The code generation callbacks are static and receive only a context; programOwning searches
  // this list to find the runtime behind it. The destructor takes the entry out again.
  tlsRuntimes.push_back(this);

  // Held until the destructor resets it, so the isolate stays locked to this thread for the
  // runtime's whole life.
  locker_ = std::make_unique<v8::Locker>(isolate_);
  // recycleHandle is noexcept and pushes only below kSpareHandles, so with this room reserved its
  // push never allocates.
  spareHandles_.reserve(kSpareHandles);
  pending_.reserve(kSpareHandles);
  IsolateEntry entry(*this);
  v8::HandleScope handles(isolate_);
  // Explicit policy: the program's microtasks run at a checkpoint, as in drainMicrotasks, and not
  // by themselves when a call returns. The queue belongs to this context alone, so Node's context
  // does not share it.
  microtaskQueue_ = v8::MicrotaskQueue::New(isolate_, v8::MicrotasksPolicy::kExplicit);
  v8::Local<v8::Context> context = v8::Context::New(isolate_, nullptr, {}, {}, {}, microtaskQueue_.get());
  context_.Reset(isolate_, context);
  // When this is false V8 asks allowCodeFromStrings at each attempt, and that answers from the
  // same setting.
  context->AllowCodeGenerationFromStrings(config_.allowCodeGenerationFromStrings);

  v8::Local<v8::FunctionTemplate> hostClass = v8::FunctionTemplate::New(isolate_);
  v8::Local<v8::ObjectTemplate> instance = hostClass->InstanceTemplate();
  // The one field holds the pointer to the object's native holder, which the interceptors read
  // back.
  instance->SetInternalFieldCount(1);
  instance->SetHandler(v8::NamedPropertyHandlerConfiguration(
      &Impl::hostGet, &Impl::hostSet, static_cast<v8::GenericNamedPropertyQueryCallback>(nullptr),
      static_cast<v8::GenericNamedPropertyDeleterCallback>(nullptr), &Impl::hostNames));
  instance->SetHandler(v8::IndexedPropertyHandlerConfiguration(&Impl::hostGetIndex, &Impl::hostSetIndex));
  hostObjectClass_.Reset(isolate_, hostClass);
  memoryPressureKey_.Reset(isolate_, v8::Private::New(isolate_, toV8String("tavrin.memoryPressure")));
  v8::Local<v8::Script> script;
  v8::Local<v8::Value> function;
  // Compiled here once, so that takeTermination has a function ready and need not compile while a
  // termination is waiting.
  if (!v8::Script::Compile(context, toV8String("(function () {})")).ToLocal(&script) ||
      !script->Run(context).ToLocal(&function) || !function->IsFunction())
    throw jsi::JSINativeException("the runtime's interruption point could not be made");
  interruptionPoint_.Reset(isolate_, function.As<v8::Function>());
}

// Makes a requested termination take effect at this point by calling the empty function made in
// the constructor. The result is dropped: the function returns nothing of use, and only the
// termination it may raise matters.
void Impl::takeTermination() {
  // A JavaScript function's entry looks at V8's interrupts; a host call's return does not.
  v8::Local<v8::Function> point = interruptionPoint_.Get(isolate_);
  (void)point->Call(context(), v8::Undefined(isolate_), 0, nullptr);
}

// Teardown goes from the outside in: user data, Node, native holders, V8 handles, then the isolate
// and at last the loop. Every V8 handle has to be reset while the isolate still exists, and the
// isolate must be gone before its loop closes.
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
    while (NativeHolder* holder = live_) {
      // Unlinking moves live_ on to the next holder, which is what ends this loop; releaseDead
      // then does the deleting.
      unlink(holder);
      dead_.push_back(holder);
    }
    releaseDead();
    // These were queued but never ran. runMicrotask takes a task out of the set before it deletes
    // it, so none is deleted twice.
    for (MicrotaskHolder* task : microtasks_) delete task;
    microtasks_.clear();
    pendingErrors_.clear();
    for (auto& slot : compiled_) slot->script.Reset();
    compiled_.clear();
    hostObjectClass_.Reset();
    memoryPressureKey_.Reset();
    interruptionPoint_.Reset();
    context_.Reset();
    // Handles released on other threads come back through here, and recycleHandle may put them
    // among the spares, so the drain comes before the spares are deleted.
    sink_->drain();
    for (OwnedHandle* handle : spareHandles_) delete handle;
    spareHandles_.clear();
    microtaskQueue_.reset();
  }
  // V8 does not allow an isolate to be disposed of while it is still entered, and the exit itself
  // needs the lock that is given up below.
  if (tlsSticky.isolate == isolate_) {
    isolate_->Exit();
    tlsSticky = {};
  }
  locker_.reset();
  std::erase(tlsRuntimes, this);

  bool platformFinished = false;
  // The platform has handles of its own on loop_, and libuv closes handles only while the loop
  // runs. The loop is therefore turned until this callback sets the flag; uv_loop_close refuses a
  // loop that still has open handles.
  platform_.AddIsolateFinishedCallback(
      isolate_, [](void* data) { *static_cast<bool*>(data) = true; }, &platformFinished);
  platform_.UnregisterIsolate(isolate_);
  isolate_->Dispose();
  while (!platformFinished) uv_run(&loop_, UV_RUN_ONCE);
  // Backing stores freed by the disposal went to the sink.
  sink_->close();
  uv_loop_close(&loop_);
}

// environment_ alone tells whether Node is ready. It is set before the last steps of the creation,
// so a failure there must clear it again, or the next call would take the half-made environment
// for a finished one.
void Impl::ensureNodeEnvironment() {
  if (environment_) return;
  try {
    createNodeEnvironment();
  } catch (...) {
    // Half made (a time-out can stop Node's bootstrap): nothing may outlive the isolate, and a later call
    // starts afresh.
    freeNodeEnvironment();
    throw;
  }
}

// Builds Node's environment in a context of its own and keeps its process object, through which
// addons are loaded. Each failure leaves by an exception, and what was made up to then stays in
// the members for ensureNodeEnvironment to free.
void Impl::createNodeEnvironment() {
  v8::HandleScope handles(isolate_);
  isolateData_ = node::CreateIsolateData(isolate_, &loop_, &platform_, nullptr);
  v8::Local<v8::Context> nodeContext = node::NewContext(isolate_);
  if (nodeContext.IsEmpty()) throw jsi::JSINativeException(kNodeEnvironmentFailed);
  // With equal tokens V8 lets code of one context reach objects of the other without an access
  // check, which an addon's exports need when the program uses them.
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
  // The callback stands in for a main script. It keeps the process object and returns null rather
  // than an empty handle, because an empty result means that loading failed.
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
      // Amounts to process.on("uncaughtException", listener), with the listener reaching this
      // runtime through its External.
      v8::Local<v8::Value> args[] = {toV8String("uncaughtException"), listener};
      if (on.As<v8::Function>()->Call(nodeContext, process, 2, args).IsEmpty()) {
        throw jsi::JSINativeException(kNodeEnvironmentFailed);
      }
    }
  }
}

// Works on a half-made environment and on none at all, since each part is tested first and cleared
// afterwards. The environment uses the isolate data and so is freed before it.
void Impl::freeNodeEnvironment() {
  process_.Reset();
  if (environment_) {
    v8::HandleScope handles(isolate_);
    node::FreeEnvironment(environment_);
    environment_ = nullptr;
  }
  if (isolateData_) {
    node::FreeIsolateData(isolateData_);
    isolateData_ = nullptr;
  }
  nodeContext_.Reset();
}

// ---- values --------------------------------------------------------------------------------------

jsi::Value Impl::own(v8::Local<v8::Value> value) {
  // Undefined, null, booleans and numbers are copied into the jsi value; the other kinds get an
  // owned handle that may outlive the current handle scope.
  if (value->IsUndefined()) return jsi::Value();
  if (value->IsNull()) return jsi::Value(nullptr);
  if (value->IsBoolean()) return jsi::Value(value->IsTrue());
  if (value->IsNumber()) return jsi::Value(value.As<v8::Number>()->Value());
  if (value->IsString()) return own<jsi::String>(value);
  // Functions, arrays and promises are objects to V8 too, so they all come out as jsi::Object.
  if (value->IsObject()) return own<jsi::Object>(value);
  if (value->IsSymbol()) return own<jsi::Symbol>(value);
  if (value->IsBigInt()) return own<jsi::BigInt>(value);
  return jsi::Value();
}

// Like own, but without a handle of its own: strings, objects, symbols and BigInts are built on
// the caller's `handle`, which must outlive the result. For the other kinds `handle` is left
// untouched.
jsi::Value Impl::borrow(v8::Local<v8::Value> value, BorrowedHandle& handle, bool inFrame) {
  // Small integers are the commonest argument; V8's public internals tell them without a call.
  using I = v8::internal::Internals;
  // Reads the tagged word in the handle's slot. In a small integer the word itself carries the
  // number; otherwise it is a pointer to a heap object.
  const auto tagged = *reinterpret_cast<const v8::internal::Address*>(*value);
  if (!I::HasHeapObjectTag(tagged)) return jsi::Value(static_cast<double>(I::SmiValue(tagged)));
  if (value->IsUndefined()) return jsi::Value();
  if (value->IsNull()) return jsi::Value(nullptr);
  if (value->IsString()) return make<jsi::String>(new (&handle) BorrowedHandle(value, inFrame));
  if (value->IsObject()) return make<jsi::Object>(new (&handle) BorrowedHandle(value, inFrame));
  if (value->IsNumber()) return jsi::Value(value.As<v8::Number>()->Value());
  if (value->IsBoolean()) return jsi::Value(value->IsTrue());
  if (value->IsSymbol()) return make<jsi::Symbol>(new (&handle) BorrowedHandle(value, inFrame));
  if (value->IsBigInt()) return make<jsi::BigInt>(new (&handle) BorrowedHandle(value, inFrame));
  return jsi::Value();
}

v8::Local<v8::Value> Impl::toV8(const jsi::Value& value) const {
  if (value.isUndefined()) return v8::Undefined(isolate_);
  if (value.isNumber()) return numberToV8(isolate_, value.getNumber());
  if (value.isBool()) return v8::Boolean::New(isolate_, value.getBool());
  if (value.isNull()) return v8::Null(isolate_);
  // Only strings, objects, symbols and BigInts get this far, and their handle already has a local
  // to give back.
  return static_cast<const Handle*>(getPointerValue(value))->local;
}

namespace {
constexpr double kCanonicalNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

// An ordinary number, or a NaN with exactly the canonical bits, takes the short way. A NaN with
// the bits 0x7ff8000000000001 differs from the canonical 0x7ff8000000000000 and goes through a
// one-element typed array instead.
v8::Local<v8::Value> Impl::numberToV8(v8::Isolate* isolate, double number) {
  if (!std::isnan(number) || std::bit_cast<uint64_t>(number) == std::bit_cast<uint64_t>(kCanonicalNaN)) {
    return v8::Number::New(isolate, number);
  }
  // A NaN with a payload: an element read of a Float64Array keeps the bits, as it does for JavaScript.
  v8::Local<v8::ArrayBuffer> bytes = v8::ArrayBuffer::New(isolate, sizeof number);
  std::memcpy(bytes->Data(), &number, sizeof number);
  v8::Local<v8::Value> element;
  if (!v8::Float64Array::New(bytes, 0, 1)->Get(isolate->GetCurrentContext(), 0).ToLocal(&element)) {
    return v8::Number::New(isolate, number);
  }
  return element;
}

// Throws a native exception instead of returning an empty handle, so callers can use the result
// unchecked. V8 refuses text longer than its longest string.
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
  // The buffer has exactly the length V8 counted, with no room for a terminator. A lone surrogate
  // is written as U+FFFD, which takes the 3 bytes that were counted for it.
  text->WriteUtf8(isolate_, out.data(), length, nullptr,
                  v8::String::NO_NULL_TERMINATION | v8::String::REPLACE_INVALID_UTF8);
  return out;
}

// Called when a jsi value lets go of its handle, on whatever thread that happens. It is noexcept,
// so a failed hand-over to the sink is swallowed.
void Impl::releaseHandle(OwnedHandle* handle) noexcept {
  if (std::this_thread::get_id() == owner_) {
    recycleHandle(handle);
    return;
  }
  // A jsi value dropped on another thread: its global may only be reset on the owner thread.
  try {
    sink_->hand([handle] { handle->runtime->recycleHandle(handle); });
  } catch (...) {
  }
}

void Impl::recycleHandle(OwnedHandle* handle) noexcept {
  // A scoped handle is still listed in pending_, so it is only marked here; settlePending recycles
  // it later. Freeing it now would leave a dangling pointer in that list.
  if (handle->scoped) {
    handle->released = true;
    return;
  }
#if defined(__SANITIZE_ADDRESS__)
  // Reuse would hide a use after release from the sanitizer.
  delete handle;
#else
  if (spareHandles_.size() < kSpareHandles) {
    handle->global.Reset();
    spareHandles_.push_back(handle);
  } else {
    delete handle;
  }
#endif
}

// Decides what becomes of the handles made during a callback: released ones are recycled, the
// others move to a global. It reads handle->local, so it must run while the callback's handle
// scope is still open.
void Impl::settlePending() noexcept {
  for (size_t i = 0; i < pending_.size(); ++i) {
    OwnedHandle* handle = pending_[i];
    // Cleared before recycleHandle is called, which would otherwise only mark the handle as
    // released once more.
    handle->scoped = false;
    if (handle->released) {
      handle->released = false;
      recycleHandle(handle);
    } else {
      // It outlives the callback: now it needs a global of its own.
      handle->global.Reset(isolate_, handle->local);
      handle->local = strong(handle->global);
    }
  }
  pending_.clear();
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

bool Impl::terminating() const { return isolate_->IsExecutionTerminating() || outOfMemory_ || timedOut_; }

// Turns what `tryCatch` holds into a C++ exception and never returns normally. A termination is
// looked for first, because it is not an error JavaScript could have thrown.
void Impl::throwPending(v8::TryCatch& tryCatch) {
  if (tryCatch.HasTerminated() || isolate_->IsExecutionTerminating() || outOfMemory_) throwTermination();
  if (!tryCatch.HasCaught()) throw jsi::JSINativeException(kNoExceptionMessage);
  // Taken over before the reset, which drops the exception from the TryCatch.
  jsi::Value error = own(tryCatch.Exception());
  tryCatch.Reset();
  // Making the error reads its stack, which a passed time limit would refuse (the error would carry that
  // refusal as its text); past the limit the call ended at the limit, whatever it threw on the way.
  if (timedOut_) throwTermination();
  throw jsi::JSError(*this, std::move(error));
}

// Reports an interruption and, at the outermost call, lifts it so that the runtime can be used
// again. Running out of memory is the exception: its flag stays set here, and endStop clears it.
void Impl::throwTermination() {
  if (outOfMemory_) throw OutOfMemoryError(kOutOfMemoryMessage);
  if (depth_ > 1) {
    // JavaScript frames below still unwind; the outermost call reports the interruption.
    throw jsi::JSError(jsi::Value(), timedOut_ ? kTimeoutMessage : kTerminatedMessage, "");
  }
  const bool timedOut = timedOut_.exchange(false);
  // Comes before the JSError below is made, as making it runs in the engine and would be cut short
  // by the termination.
  isolate_->CancelTerminateExecution();
  if (timedOut) throw jsi::JSError(*this, kTimeoutMessage);
  throw jsi::JSINativeException(kTerminatedMessage);
}

// Refuses a call because the time limit has already passed. Nested calls leave the flag set, so
// the refusal repeats until the outermost level reports it and clears it.
void Impl::throwTimeLimitBeforeCall() {
  if (depth_ > 0) throw jsi::JSError(jsi::Value(), kTimeoutMessage, "");
  // No JavaScript is on the stack: this is the interrupted call's report.
  timedOut_ = false;
  isolate_->CancelTerminateExecution();
  throw jsi::JSError(*this, kTimeoutMessage);
}

// Leaves an Error pending in V8; the calling callback has to return to V8 for JavaScript to see
// it. If V8 refuses the message, a fixed text is thrown in its place, so the failure is not lost.
void Impl::throwIntoJs(const std::string& message) {
  v8::Local<v8::String> text;
  if (!v8::String::NewFromUtf8(isolate_, message.data(), v8::NewStringType::kNormal, static_cast<int>(message.size()))
           .ToLocal(&text)) {
    text = v8::String::NewFromUtf8Literal(isolate_, "native exception");
  }
  isolate_->ThrowException(v8::Exception::Error(text));
}


// ---- runtime data ------------------------------------------------------------------------------------

void Impl::setRuntimeDataImpl(const jsi::UUID& uuid, const void* data, void (*deleter)(const void*)) {
  // try_emplace changes nothing when the key exists. The new pair is then stored before the old
  // deleter runs, so a deleter that looks up the same key finds the new data.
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

// ---- microtasks, limits, the event loop -------------------------------------------------------------------

void Impl::queueMicrotask(const jsi::Function& callback) {
  LightScope scope(*this);
  auto* task = new MicrotaskHolder{this, v8::Global<v8::Function>(isolate_, local<v8::Function>(callback))};
  // V8 gets only a raw pointer. The set records the ownership, so that tasks dropped before they
  // ran can still be deleted.
  microtasks_.insert(task);
  microtaskQueue_->EnqueueMicrotask(isolate_, &Impl::runMicrotask, task);
}

void Impl::runMicrotask(void* data) {
  auto* task = static_cast<MicrotaskHolder*>(data);
  Impl& rt = *task->runtime;
  // Out of the set before the function runs: if that call is interrupted, drainMicrotasks deletes
  // what is left in the set, and this task must not be in it.
  rt.microtasks_.erase(task);
  v8::Isolate* isolate = rt.isolate_;
  v8::HandleScope handles(isolate);
  v8::Local<v8::Context> ctx = rt.context();
  v8::Context::Scope contextScope(ctx);
  // The local keeps the function alive once the task, and the global inside it, is deleted.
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
  // Removed before the throw, so each error is reported once, oldest first.
  pendingErrors_.pop_front();
  throw jsi::JSError(*this, std::move(error));
}

// Runs the queued microtasks, then throws the oldest stored error if there is one. With three
// failed tasks, three calls throw one error each and the fourth returns true.
bool Impl::drainMicrotasks(int) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  // Two queues: this one is the isolate's default, used by Node's context; the next line runs the
  // program's own.
  isolate_->PerformMicrotaskCheckpoint();
  microtaskQueue_->PerformCheckpoint(isolate_);
  if (tryCatch.HasTerminated() || isolate_->IsExecutionTerminating() || timedOut_ || outOfMemory_) {
    // An interrupted checkpoint drops the whole queue.
    for (MicrotaskHolder* task : microtasks_) delete task;
    microtasks_.clear();
    throwTermination();
  }
  throwIfOutOfMemory();
  throwPendingError();
  return true;
}

void Impl::watchTimeLimit(uint32_t milliseconds) {
  // Cleared before the watchdog is armed; the other way round, a very short limit could pass in
  // between and its mark be wiped out.
  timedOut_ = false;
  watchdog_.arm(milliseconds);
}

void Impl::unwatchTimeLimit() {
  // Both are cleared: a passed limit left marked would refuse every later call.
  const bool fired = watchdog_.disarm();
  terminationDeferred_ = false;
  // The exchange stands on the left of the ||, so timedOut_ is cleared even when `fired` alone
  // would decide.
  if (timedOut_.exchange(false) || fired) {
    // The limit passed after the call had finished: the interruption must not hit the next call.
    isolate_->CancelTerminateExecution();
  }
}

// fetch_sub gives the count before the subtraction, so 1 means that the outermost addon call is
// returning. With addons nested two deep, the inner return sees 2 and leaves the deferred
// termination to the outer one.
void Impl::leaveAddon() {
  if (addonCalls_.fetch_sub(1) == 1 && terminationDeferred_.exchange(false)) isolate_->TerminateExecution();
}

// Clears every kind of stop, running out of memory included. The watchdog is disarmed first, so
// that it does not mark a new time-out after the flags are cleared.
void Impl::endStop() {
  watchdog_.disarm();
  terminationDeferred_ = false;
  timedOut_ = false;
  outOfMemory_ = false;
  isolate_->CancelTerminateExecution();
}

size_t Impl::onNearHeapLimit(void* data, size_t current, size_t) {
  auto* rt = static_cast<Impl*>(data);
  rt->outOfMemory_ = true;
  rt->isolate_->TerminateExecution();
  // V8 ends the process if the limit is reached and not raised. The larger limit gives JavaScript
  // room to unwind: 64 MiB becomes at least 128 MiB.
  return current + std::max(current, kOutOfMemoryHeadroom);
}

// Gives the runtime whose program context this is, or null for another context such as Node's. A
// runtime is listed before its context exists, hence the test for an empty one.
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

// Follows the same rule as allowCodeFromStrings: a context that is no runtime's program context is
// allowed.
bool Impl::allowWasm(v8::Local<v8::Context> context, v8::Local<v8::String>) {
  Impl* rt = programOwning(context);
  return rt == nullptr || rt->config_.allowWebAssembly;
}

// Loads an addon through Node's process.dlopen and returns its exports. The first call also pays
// for setting up Node.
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
  // dlopen fills in a module object as require would. The exports are read back from the module
  // after the call, because an addon may replace that object and not just add to it.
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
  // info[0] is the escaped exception. Only stored here, it is thrown from the next pumpEventLoop
  // or drainMicrotasks that gets as far as its pending errors.
  rt->pendingErrors_.emplace_back(rt->isolate_, info[0]);
}

// Turns the loop once: with `wait` it blocks until something happens, without it only what is
// ready runs. The result tells whether the loop still has work, so a caller can go on pumping
// until it is false.
bool Impl::pumpEventLoop(bool wait) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  uv_run(&loop_, wait ? UV_RUN_ONCE : UV_RUN_NOWAIT);
  // Reactions to the addons' promises in Node's realm; Node checkpoints only inside its own callbacks.
  isolate_->PerformMicrotaskCheckpoint();
  if (tryCatch.HasTerminated() || isolate_->IsExecutionTerminating() || outOfMemory_) throwTermination();
  // Done before a stored error is thrown, so that native objects are released in that case too.
  releaseDead();
  throwPendingError();
  return uv_loop_alive(&loop_) != 0;
}

// Looks at a promise without running JavaScript or waiting. A value that is not a promise gives a
// default outcome.
PromiseOutcome Impl::inspectPromise(const jsi::Value& value) {
  LightScope scope(*this);
  v8::Local<v8::Value> v = toV8(value);
  if (!v->IsPromise()) return {};
  v8::Local<v8::Promise> promise = v.As<v8::Promise>();
  switch (promise->State()) {
    case v8::Promise::kPending:
      return {PromiseState::pending, jsi::Value()};
    case v8::Promise::kFulfilled:
      return {PromiseState::fulfilled, own(promise->Result())};
    case v8::Promise::kRejected:
      // The caller receives the reason right here, so V8 should no longer count the rejection as
      // unhandled.
      promise->MarkAsHandled();
      return {PromiseState::rejected, own(promise->Result())};
  }
  return {};
}

}  // namespace detail

std::unique_ptr<V8Runtime> V8Runtime::create(const V8RuntimeConfig& config) {
  return std::make_unique<detail::Impl>(config);
}

}  // namespace tavrin::js
