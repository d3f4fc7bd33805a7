// The runtime context's side that needs dawn.node: event processing and the promise-returning methods.
#include <string>

#include "gpu/GpuErrors.h"
#include "gpu/RuntimeContext.h"

namespace rnwgpu::async {

void RuntimeContext::processEvents() {
  if (instance_) instance_.processEvents();
}

namespace {

struct AsyncMethod {
  const char* className;
  const char* method;
  bool answersError;  // fulfilled with one of dawn.node's error objects, or null
};

constexpr AsyncMethod kAsyncMethods[] = {
    {"GPUBuffer", "mapAsync", false},
    {"GPUDevice", "popErrorScope", true},
    {"GPUDevice", "createComputePipelineAsync", false},
    {"GPUDevice", "createRenderPipelineAsync", false},
    {"GPUQueue", "onSubmittedWorkDone", false},
    {"GPUShaderModule", "getCompilationInfo", false},
};

constexpr const char* kCancelled = "the operation was cancelled";
// dawn.node rejects with a DOMException whose message may be empty (a map of an invalid buffer).
constexpr const char* kRefusedWithoutReason = "the GPU device refused ";

// A rejection as the program's own Error, keeping the name dawn.node gave it ("OperationError", "AbortError").
void rejectAs(jsi::Runtime& rt, const jsi::Value& reason, std::string message, const char* method,
              const ResolveFunction& resolve, const RejectFunction& reject) {
  if (message.empty()) message = std::string(kRefusedWithoutReason) + method;
  jsi::Value name = reason.isObject() ? reason.getObject(rt).getProperty(rt, "name") : jsi::Value();
  if (!name.isString() || name.getString(rt).utf8(rt) == "Error") return reject(std::move(message));
  // Resolved with a promise rejected with the error: the program's promise takes on its rejection.
  resolve([name = name.getString(rt).utf8(rt), message = std::move(message)](jsi::Runtime& r) {
    jsi::Function errorClass = r.global().getPropertyAsFunction(r, "Error");
    jsi::Object error = errorClass.callAsConstructor(r, jsi::String::createFromUtf8(r, message)).getObject(r);
    error.setProperty(r, "name", jsi::String::createFromUtf8(r, name));
    jsi::Function promise = r.global().getPropertyAsFunction(r, "Promise");
    return promise.getPropertyAsFunction(r, "reject").callWithThis(r, promise, error);
  });
}

// Follows dawn.node's promise and settles the program's own through the mailbox. The object the call was made
// on lives until then: dawn.node would otherwise settle the promise of a buffer collected with its map
// outstanding inside the collection, where no promise may be settled. An error the answer carries becomes one
// of the program's error classes.
void followInto(jsi::Runtime& rt, const wgpu::Instance& instance, const jsi::Value& promise,
                std::shared_ptr<jsi::Value> self, const AsyncMethod& entry, ResolveFunction resolve,
                RejectFunction reject) {
  instance.watch(promise, wgpu::CallbackMode::AllowProcessEvents,
                 [self = std::move(self), method = entry.method, answersError = entry.answersError, runtime = &rt,
                  resolve = std::move(resolve),
                  reject = std::move(reject)](
                     wgpu::FutureOutcome outcome, jsi::Value value, std::string_view message) {
                   if (outcome == wgpu::FutureOutcome::Fulfilled) {
                     auto held = std::make_shared<jsi::Value>(std::move(value));
                     resolve([held, answersError](jsi::Runtime& rt) {
                       return answersError ? toGpuError(rt, *held) : jsi::Value(rt, *held);
                     });
                   } else if (outcome == wgpu::FutureOutcome::Cancelled) {
                     reject(kCancelled);
                   } else {
                     rejectAs(*runtime, value, std::string(message), method, resolve, reject);
                   }
                 });
}

}  // namespace

void installAsyncMethods(jsi::Runtime& runtime, const std::shared_ptr<RuntimeContext>& context) {
  if (!context || !context->instance()) return;
  jsi::Object globals = context->instance().globals();
  std::weak_ptr<RuntimeContext> weak = context;
  for (const AsyncMethod& entry : kAsyncMethods) {
    jsi::Value cls = globals.getProperty(runtime, entry.className);
    if (!cls.isObject()) continue;
    jsi::Value protoValue = cls.getObject(runtime).getProperty(runtime, "prototype");
    if (!protoValue.isObject()) continue;
    jsi::Object proto = protoValue.getObject(runtime);
    jsi::Value originalValue = proto.getProperty(runtime, entry.method);
    if (!originalValue.isObject() || !originalValue.getObject(runtime).isFunction(runtime)) continue;
    auto original = std::make_shared<jsi::Function>(originalValue.getObject(runtime).getFunction(runtime));
    auto wrapper = jsi::Function::createFromHostFunction(
        runtime, jsi::PropNameID::forAscii(runtime, entry.method), 0,
        [weak, original, &entry](jsi::Runtime& rt, const jsi::Value& self, const jsi::Value* args,
                                 size_t count) -> jsi::Value {
          // Argument errors stay synchronous, as dawn.node raises them.
          jsi::Value promise = self.isObject() ? original->callWithThis(rt, self.getObject(rt), args, count)
                                               : original->call(rt, args, count);
          auto context = weak.lock();
          if (!context) return promise;
          wgpu::Instance instance = context->instance();
          AsyncTaskHandle handle = context->postTask(
              [&](ResolveFunction resolve, RejectFunction reject) {
                followInto(rt, instance, promise, std::make_shared<jsi::Value>(rt, self), entry, std::move(resolve),
                           std::move(reject));
              },
              true);
          return toJsPromise(rt, std::move(handle));
        });
    proto.setProperty(runtime, entry.method, wrapper);
  }
}

}  // namespace rnwgpu::async
