/*
 * Checks that a script which exhausts its heap ends only its own isolate and leaves the process
 * able to run another. Each run builds an isolate with a small heap, runs one script in it and
 * disposes of it, returning what happened as an Outcome. The near-limit callback reports through a
 * global flag, which each run clears before its script starts.
 */
#include <gtest/gtest.h>

#include <uv.h>

#include <atomic>
#include <string>

#include "NodeInit.h"

namespace {

struct Outcome {
  bool terminated = false;
  bool outOfMemory = false;
  std::string result;
};

std::atomic<bool> gNearLimit{false};

size_t onNearHeapLimit(void* data, size_t current, size_t) {
  auto* isolate = static_cast<v8::Isolate*>(data);
  gNearLimit = true;
  isolate->TerminateExecution();
  return current + (64u << 20);  // head-room so the termination can unwind
}

// Runs a script in a fresh isolate with an 8 MiB initial and 64 MiB maximum heap.
Outcome runInFreshIsolate(const char* source) {
  auto& platform = nodePlatform();
  std::unique_ptr<v8::ArrayBuffer::Allocator> allocator(v8::ArrayBuffer::Allocator::NewDefaultAllocator());
  v8::Isolate::CreateParams params;
  params.array_buffer_allocator = allocator.get();
  params.constraints.ConfigureDefaultsFromHeapSize(8u << 20, 64u << 20);
  v8::Isolate* isolate = v8::Isolate::Allocate();
  // The platform must know the isolate before Initialize, which already asks it for the isolate's
  // task runner.
  platform.RegisterIsolate(isolate, uv_default_loop());
  v8::Isolate::Initialize(isolate, params);
  isolate->AddNearHeapLimitCallback(onNearHeapLimit, isolate);
  gNearLimit = false;

  Outcome outcome;
  {
    v8::Isolate::Scope isolateScope(isolate);
    v8::HandleScope handles(isolate);
    v8::Local<v8::Context> context = v8::Context::New(isolate);
    v8::Context::Scope contextScope(context);
    v8::TryCatch tryCatch(isolate);
    auto script = v8::Script::Compile(context, v8::String::NewFromUtf8(isolate, source).ToLocalChecked());
    v8::MaybeLocal<v8::Value> value;
    if (!script.IsEmpty()) value = script.ToLocalChecked()->Run(context);
    // The termination is recorded in the TryCatch, so it is read before that scope closes.
    outcome.terminated = tryCatch.HasTerminated();
    if (!value.IsEmpty()) outcome.result = *v8::String::Utf8Value(isolate, value.ToLocalChecked());
  }
  outcome.outOfMemory = gNearLimit;
  platform.UnregisterIsolate(isolate);
  // The allocator is freed only when this function returns, after Dispose, because the heap
  // releases its array buffers through it.
  isolate->Dispose();
  return outcome;
}

// The sum of 0 to 999999 is 999999 * 1000000 / 2 = 499999500000, which a double holds exactly.
constexpr const char* kSum = "let s = 0; for (let i = 0; i < 1e6; i++) s += i; s";
constexpr const char* kUnbounded = "const a = []; while (true) a.push(new Array(1000).fill(1.5));";

TEST(V8, EvaluatesAScript) {
  const Outcome o = runInFreshIsolate(kSum);
  EXPECT_FALSE(o.terminated);
  EXPECT_EQ(o.result, "499999500000");
}

TEST(V8, OutOfMemoryEndsOneIsolateAndTheNextOneRuns) {
  const Outcome first = runInFreshIsolate(kUnbounded);
  EXPECT_TRUE(first.terminated);
  EXPECT_TRUE(first.outOfMemory);
  EXPECT_TRUE(first.result.empty());

  const Outcome second = runInFreshIsolate(kSum);
  EXPECT_FALSE(second.terminated);
  EXPECT_FALSE(second.outOfMemory);
  EXPECT_EQ(second.result, "499999500000");
}

}  // namespace
