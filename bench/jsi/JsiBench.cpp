// ns per operation through our jsi::Runtime, each beside the same operation on V8's own API. The host call
// and the host-object read also run in rounds that alternate with the raw ones in the same process: their
// "over_raw" is the median of the rounds' ratios, so a shared core's slow spells fall on both sides alike.
#include <benchmark/benchmark.h>
#include <uv.h>
#include <v8.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../support/AlternateRounds.h"
#include "EngineProcess.h"
#include "tavrin/js/V8Runtime.h"

namespace {

namespace jsi = facebook::jsi;
using tavrin::js::V8Runtime;

// Most benchmarks enter JavaScript once per iteration and loop there, so the cost of that entry is
// spread over 1,000 operations.
constexpr int kCallsPerIteration = 1000;

// Reports the time of one operation: the rate counter multiplies `operations` by the iterations
// and divides by the time, and the inversion turns this into seconds per operation. With 1,000
// operations in an iteration of 5 µs the rate is 2e8 a second, and the counter is 5e-9, shown as
// 5n.
void perOperation(benchmark::State& state, int operations) {
  state.counters["per_op"] = benchmark::Counter(double(operations), benchmark::Counter::kIsIterationInvariantRate |
                                                                        benchmark::Counter::kInvert);
}

// Calls per alternating round: long enough that reading the thread's clock (a system call here) is lost in it.
constexpr int kCallsPerRound = 10000;

// A maker rather than the loop itself: it closes over the function under test and returns the
// loop, so the timed call passes only a count. The sum is returned so that the results of the
// calls are used. The layer and raw V8 run this same text, which keeps the JavaScript side equal.
constexpr const char* kCallLoop =
    "(function (f) { return function (n) { let s = 0; for (let i = 0; i < n; i++) s += f(i); return s; }; })";
constexpr const char* kGetLoop =
    "(function (o) { return function (n) { let s = 0; for (let i = 0; i < n; i++) s += o.x; return s; }; })";

// ---- the layer -----------------------------------------------------------------------------------------

struct Layer {
  std::unique_ptr<V8Runtime> rt = V8Runtime::create();
  // Evaluates the maker, calls it with the target and returns the inner loop function. The result
  // belongs to `rt` and must not outlive it.
  jsi::Function loopOver(const char* maker, const jsi::Value& target) {
    auto make = rt->evaluateJavaScript(std::make_shared<jsi::StringBuffer>(maker), "bench.js").getObject(*rt).getFunction(*rt);
    return make.call(*rt, target).getObject(*rt).getFunction(*rt);
  }
};

// One runtime for all layer benchmarks, never deleted, so functions made from it cannot outlive
// it. The callers reach it before their timed loop, which keeps its creation out of the figures.
Layer& layer() {
  static Layer* l = new Layer;
  return *l;
}

// The host function reads a number and returns a number, so both conversions are part of each
// call; `rawCallLoop` does the same arithmetic through V8's callback.
jsi::Function layerCallLoop() {
  auto& rt = *layer().rt;
  auto f = jsi::Function::createFromHostFunction(
      rt, jsi::PropNameID::forAscii(rt, "f"), 1,
      [](jsi::Runtime&, const jsi::Value&, const jsi::Value* args, size_t) { return jsi::Value(args[0].getNumber() + 1); });
  return layer().loopOver(kCallLoop, jsi::Value(rt, f));
}

void LayerHostFunctionCall(benchmark::State& state) {
  auto& rt = *layer().rt;
  jsi::Function loop = layerCallLoop();
  for (auto _ : state) benchmark::DoNotOptimize(loop.call(rt, kCallsPerIteration));
  perOperation(state, kCallsPerIteration);
}

void LayerHostFunctionCallWithObject(benchmark::State& state) {
  auto& rt = *layer().rt;
  auto f = jsi::Function::createFromHostFunction(
      rt, jsi::PropNameID::forAscii(rt, "f"), 1,
      [](jsi::Runtime&, const jsi::Value& self, const jsi::Value*, size_t) { return jsi::Value(self.isObject() ? 1 : 0); });
  // The function is called as `o.f(i)`, not as a bare `f(i)`, so that each call has an object as
  // its receiver and the layer must pass it on as `self`.
  auto loop = layer().rt->evaluateJavaScript(std::make_shared<jsi::StringBuffer>(
      "(function (f) { const o = { f }; return function (n) { let s = 0; for (let i = 0; i < n; i++) s += o.f(i); return s; }; })"),
      "bench.js").getObject(rt).getFunction(rt).call(rt, f).getObject(rt).getFunction(rt);
  for (auto _ : state) benchmark::DoNotOptimize(loop.call(rt, kCallsPerIteration));
  perOperation(state, kCallsPerIteration);
}

// Answers 1 whatever the name, so the time goes into reaching `get` and not into a lookup. The
// interceptor in `rawGetLoop` answers alike.
struct ConstantHost : jsi::HostObject {
  jsi::Value get(jsi::Runtime&, const jsi::PropNameID&) override { return jsi::Value(1); }
};

jsi::Function layerGetLoop() {
  auto& rt = *layer().rt;
  auto host = jsi::Object::createFromHostObject(rt, std::make_shared<ConstantHost>());
  return layer().loopOver(kGetLoop, jsi::Value(rt, host));
}

void LayerHostObjectGet(benchmark::State& state) {
  auto& rt = *layer().rt;
  jsi::Function loop = layerGetLoop();
  for (auto _ : state) benchmark::DoNotOptimize(loop.call(rt, kCallsPerIteration));
  perOperation(state, kCallsPerIteration);
}

void LayerArrayBufferAccess(benchmark::State& state) {
  auto& rt = *layer().rt;
  jsi::ArrayBuffer buffer = rt.evaluateJavaScript(std::make_shared<jsi::StringBuffer>("new ArrayBuffer(256)"), "bench.js")
                                .getObject(rt)
                                .getArrayBuffer(rt);
  uint64_t sum = 0;
  for (auto _ : state) {
    // The loop is in C++, since the accessors under test are C++ calls. `i & 255` keeps the index
    // inside the 256 bytes: 255 stays 255 and 256 becomes 0.
    for (int i = 0; i < kCallsPerIteration; ++i) sum += buffer.data(rt)[i & 255] + buffer.size(rt);
  }
  benchmark::DoNotOptimize(sum);
  perOperation(state, kCallsPerIteration);
}

void LayerCallIntoJavaScript(benchmark::State& state) {
  auto& rt = *layer().rt;
  auto f = rt.evaluateJavaScript(std::make_shared<jsi::StringBuffer>("(x => x + 1)"), "bench.js").getObject(rt).getFunction(rt);
  double sum = 0;
  // Here the crossing from C++ into JavaScript is itself the operation, so an iteration is one
  // call and `perOperation` gets 1.
  for (auto _ : state) sum += f.call(rt, 1).getNumber();
  benchmark::DoNotOptimize(sum);
  perOperation(state, 1);
}

// ---- V8 directly ---------------------------------------------------------------------------------------

struct Raw {
  Raw() {
    layer();  // the process set-up, and the same Locker discipline the layer requires
    allocator.reset(v8::ArrayBuffer::Allocator::NewDefaultAllocator());
    v8::Isolate::CreateParams params;
    params.array_buffer_allocator = allocator.get();
    uv_loop_init(&loop);
    // The isolate is allocated, registered with the platform and only then initialised, because V8
    // may ask the platform for this isolate's task runner during `Initialize`. The loop must be
    // initialised before its address is handed over.
    isolate = v8::Isolate::Allocate();
    tavrin::js::enginePlatform().RegisterIsolate(isolate, &loop);
    v8::Isolate::Initialize(isolate, params);
    // The lock is held by a member and the isolate stays entered after the constructor, so the raw
    // benchmarks need only open handle and context scopes on this thread.
    locker = std::make_unique<v8::Locker>(isolate);
    isolate->Enter();
    v8::HandleScope handles(isolate);
    // A `Global`, because local handles end with the scope above when the constructor returns.
    context.Reset(isolate, v8::Context::New(isolate));
  }
  // The caller must have a `HandleScope` open, in which the returned handle lives, and the context
  // entered. `ToLocalChecked` ends the process if the script fails to compile or throws.
  v8::Local<v8::Function> loopOver(const char* maker, v8::Local<v8::Value> target) {
    v8::Local<v8::Context> ctx = context.Get(isolate);
    auto script = v8::Script::Compile(ctx, v8::String::NewFromUtf8(isolate, maker).ToLocalChecked()).ToLocalChecked();
    auto make = script->Run(ctx).ToLocalChecked().As<v8::Function>();
    return make->Call(ctx, v8::Undefined(isolate), 1, &target).ToLocalChecked().As<v8::Function>();
  }
  // `array_buffer_allocator` is a bare pointer to this object, so it has to live as long as the
  // isolate.
  std::unique_ptr<v8::ArrayBuffer::Allocator> allocator;
  uv_loop_t loop;
  v8::Isolate* isolate;
  std::unique_ptr<v8::Locker> locker;
  v8::Global<v8::Context> context;
};

Raw& raw() {
  static Raw* r = new Raw;
  return *r;
}

v8::Local<v8::Function> rawCallLoop(Raw& r, v8::Local<v8::Context> ctx) {
  auto callback = [](const v8::FunctionCallbackInfo<v8::Value>& info) {
    info.GetReturnValue().Set(info[0].As<v8::Number>()->Value() + 1);
  };
  auto f = v8::FunctionTemplate::New(r.isolate, callback)->GetFunction(ctx).ToLocalChecked();
  return r.loopOver(kCallLoop, f);
}

v8::Local<v8::Function> rawGetLoop(Raw& r, v8::Local<v8::Context> ctx) {
  auto templ = v8::ObjectTemplate::New(r.isolate);
  // Setting a return value tells V8 that the read has been answered, so it looks no further for
  // `x`.
  templ->SetHandler(v8::NamedPropertyHandlerConfiguration(
      [](v8::Local<v8::Name>, const v8::PropertyCallbackInfo<v8::Value>& info) { info.GetReturnValue().Set(1); }));
  return r.loopOver(kGetLoop, templ->NewInstance(ctx).ToLocalChecked());
}

void rawLoopCall(Raw& r, v8::Local<v8::Context> ctx, v8::Local<v8::Function> loop, v8::Local<v8::Value> calls) {
  // Frees the result's handle after every call; without it the handles would pile up in the
  // benchmark's outer scope for the whole run.
  v8::HandleScope inner(r.isolate);
  benchmark::DoNotOptimize(loop->Call(ctx, v8::Undefined(r.isolate), 1, &calls));
}

void RawFunctionTemplateCall(benchmark::State& state) {
  Raw& r = raw();
  v8::HandleScope handles(r.isolate);
  v8::Local<v8::Context> ctx = r.context.Get(r.isolate);
  v8::Context::Scope scope(ctx);
  auto loop = rawCallLoop(r, ctx);
  v8::Local<v8::Value> n = v8::Integer::New(r.isolate, kCallsPerIteration);
  for (auto _ : state) rawLoopCall(r, ctx, loop, n);
  perOperation(state, kCallsPerIteration);
}

void RawNamedInterceptorGet(benchmark::State& state) {
  Raw& r = raw();
  v8::HandleScope handles(r.isolate);
  v8::Local<v8::Context> ctx = r.context.Get(r.isolate);
  v8::Context::Scope scope(ctx);
  auto loop = rawGetLoop(r, ctx);
  v8::Local<v8::Value> n = v8::Integer::New(r.isolate, kCallsPerIteration);
  for (auto _ : state) rawLoopCall(r, ctx, loop, n);
  perOperation(state, kCallsPerIteration);
}

void RawArrayBufferAccess(benchmark::State& state) {
  Raw& r = raw();
  v8::HandleScope handles(r.isolate);
  v8::Local<v8::Context> ctx = r.context.Get(r.isolate);
  v8::Context::Scope scope(ctx);
  // Kept in a `Global` and turned into a local handle at each access, so the figure covers
  // reaching the buffer from a long-lived handle as well as reading its data and length.
  v8::Global<v8::ArrayBuffer> buffer(r.isolate, v8::ArrayBuffer::New(r.isolate, 256));
  uint64_t sum = 0;
  for (auto _ : state) {
    for (int i = 0; i < kCallsPerIteration; ++i) {
      v8::HandleScope inner(r.isolate);
      v8::Local<v8::ArrayBuffer> local = buffer.Get(r.isolate);
      sum += static_cast<uint8_t*>(local->Data())[i & 255] + local->ByteLength();
    }
  }
  benchmark::DoNotOptimize(sum);
  perOperation(state, kCallsPerIteration);
}

void RawCallIntoJavaScript(benchmark::State& state) {
  Raw& r = raw();
  v8::HandleScope handles(r.isolate);
  v8::Local<v8::Context> ctx = r.context.Get(r.isolate);
  v8::Context::Scope scope(ctx);
  auto f = v8::Script::Compile(ctx, v8::String::NewFromUtf8Literal(r.isolate, "(x => x + 1)"))
               .ToLocalChecked()->Run(ctx).ToLocalChecked().As<v8::Function>();
  double sum = 0;
  for (auto _ : state) {
    // The scope, the `TryCatch` and the argument are made anew for every call and are meant to be
    // timed with it.
    v8::HandleScope inner(r.isolate);
    v8::TryCatch tryCatch(r.isolate);
    v8::Local<v8::Value> arg = v8::Number::New(r.isolate, 1);
    sum += f->Call(ctx, v8::Undefined(r.isolate), 1, &arg).ToLocalChecked().As<v8::Number>()->Value();
  }
  benchmark::DoNotOptimize(sum);
  perOperation(state, 1);
}

// ---- side by side ---------------------------------------------------------------------------------------

// The raw loop and the layer's loop over one operation in alternating rounds: the layer's ns per call and the
// median of the rounds' layer-over-raw ratios.
void overRaw(benchmark::State& state, v8::Local<v8::Function> (*makeRawLoop)(Raw&, v8::Local<v8::Context>),
             jsi::Function (*makeLayerLoop)()) {
  // The outer scope must span all the rounds, since `rawLoop`, `ctx` and `n` are local handles
  // used in each of them.
  Raw& r = raw();
  v8::HandleScope handles(r.isolate);
  v8::Local<v8::Context> ctx = r.context.Get(r.isolate);
  v8::Context::Scope scope(ctx);
  auto rawLoop = makeRawLoop(r, ctx);
  v8::Local<v8::Value> n = v8::Integer::New(r.isolate, kCallsPerRound);
  jsi::Function layerLoop = makeLayerLoop();
  auto& rt = *layer().rt;
  // The order of the two lambdas matters: the raw loop is the base and the layer's loop is the one
  // measured against it. Swapped, `over_raw` would be inverted.
  const tavrin::bench::Rounds rounds = tavrin::bench::alternateRounds(
      state, [&] { rawLoopCall(r, ctx, rawLoop, n); },
      [&] { benchmark::DoNotOptimize(layerLoop.call(rt, kCallsPerRound)); });
  // Without completed rounds there is nothing to report, so the counters stay unset.
  if (!rounds.ran) return;
  const double calls = double(state.iterations()) * kCallsPerRound;
  state.counters["over_raw"] = rounds.medianRatio;
  // These are plain numbers in nanoseconds, unlike the counter from `perOperation`, which is in
  // seconds. With 200 iterations there are 2,000,000 calls on each side; 0.1 s over them gives 50.
  state.counters["per_op"] = rounds.measuredSeconds / calls * 1e9;
  state.counters["raw_per_op"] = rounds.baseSeconds / calls * 1e9;
}

// Each pair must use the same loop text and equivalent callbacks, or the ratio would compare
// different work.
void HostFunctionCallOverRaw(benchmark::State& state) { overRaw(state, rawCallLoop, layerCallLoop); }
void HostObjectGetOverRaw(benchmark::State& state) { overRaw(state, rawGetLoop, layerGetLoop); }

BENCHMARK(RawFunctionTemplateCall);
BENCHMARK(RawNamedInterceptorGet);
BENCHMARK(RawArrayBufferAccess);
BENCHMARK(RawCallIntoJavaScript);
BENCHMARK(LayerHostFunctionCall);
BENCHMARK(LayerHostFunctionCallWithObject);
BENCHMARK(LayerHostObjectGet);
BENCHMARK(LayerArrayBufferAccess);
BENCHMARK(LayerCallIntoJavaScript);
BENCHMARK(HostFunctionCallOverRaw);
BENCHMARK(HostObjectGetOverRaw);

}  // namespace
