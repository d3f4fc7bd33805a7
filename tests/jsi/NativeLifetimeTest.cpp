// Native objects that JavaScript reaches are released when their JavaScript side is collected, and at
// teardown (where V8 runs no weak callbacks) the runtime releases the survivors itself.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "RuntimeFixture.h"

namespace tavrin::js::testing {
namespace {

// Collection of ArrayBuffer backing stores may finish on V8's worker threads after the collection.
template <class Done>
bool collectUntil(V8Runtime& rt, Done done) {
  for (int i = 0; i < 200 && !done(); ++i) {
    rt.collectGarbage();
    if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

TEST(NativeLifetime, NativeStateIsFreedWhenItsObjectIsCollected) {
  std::atomic<int> live{0};
  auto rt = makeRuntime();
  {
    for (int i = 0; i < 100; ++i) {
      jsi::Object holder(*rt);
      holder.setNativeState(*rt, std::make_shared<CountedState>(live));
    }
  }
  EXPECT_EQ(live, 100);
  EXPECT_TRUE(collectUntil(*rt, [&] { return live == 0; }));
  EXPECT_EQ(rt->liveNativeObjects().nativeStates, 0u);
}

TEST(NativeLifetime, ReplacedNativeStateIsFreedAtOnce) {
  std::atomic<int> live{0};
  auto rt = makeRuntime();
  jsi::Object holder(*rt);
  holder.setNativeState(*rt, std::make_shared<CountedState>(live));
  holder.setNativeState(*rt, std::make_shared<CountedState>(live));
  EXPECT_EQ(live, 1);
}

TEST(NativeLifetime, SurvivorsAreReleasedAtTeardown) {
  std::atomic<int> states{0}, hostObjects{0}, captures{0}, buffers{0};
  {
    auto rt = makeRuntime();
    jsi::Object keep(*rt);
    keep.setNativeState(*rt, std::make_shared<CountedState>(states));
    keep.setProperty(*rt, "host", jsi::Object::createFromHostObject(*rt, std::make_shared<CountedHostObject>(hostObjects)));
    auto capture = std::make_shared<Counted>(captures);
    keep.setProperty(*rt, "fn",
                     jsi::Function::createFromHostFunction(
                         *rt, jsi::PropNameID::forAscii(*rt, "fn"), 0,
                         [capture](jsi::Runtime&, const jsi::Value&, const jsi::Value*, size_t) { return jsi::Value(); }));
    capture.reset();
    keep.setProperty(*rt, "buffer", jsi::ArrayBuffer(*rt, std::make_shared<CountedBuffer>(buffers, 16)));
    rt->global().setProperty(*rt, "keep", keep);
    rt->collectGarbage();
    EXPECT_EQ(states, 1);
    EXPECT_EQ(hostObjects, 1);
    EXPECT_EQ(captures, 1);
    EXPECT_EQ(buffers, 1);
    const NativeObjectCounts counts = rt->liveNativeObjects();
    EXPECT_EQ(counts.nativeStates, 1u);
    EXPECT_EQ(counts.hostObjects, 1u);
    EXPECT_EQ(counts.hostFunctions, 1u);
    EXPECT_EQ(counts.externalBuffers, 1u);
  }
  EXPECT_EQ(states, 0);
  EXPECT_EQ(hostObjects, 0);
  EXPECT_EQ(captures, 0);
  EXPECT_EQ(buffers, 0);
}

TEST(NativeLifetime, ArrayBufferOverNativeMemoryIsFreedByCollection) {
  std::atomic<int> live{0};
  auto rt = makeRuntime();
  {
    auto buffer = std::make_shared<CountedBuffer>(live, 64);
    uint8_t* bytes = buffer->data();
    jsi::ArrayBuffer array(*rt, std::move(buffer));
    EXPECT_EQ(array.size(*rt), 64u);
    EXPECT_EQ(array.data(*rt), bytes);
    rt->global().setProperty(*rt, "shared", array);
    // JavaScript writes land in the native memory.
    run(*rt, "new Uint8Array(shared)[3] = 42; shared = undefined;");
    EXPECT_EQ(bytes[3], 42);
  }
  EXPECT_TRUE(collectUntil(*rt, [&] { return live == 0; }));
  EXPECT_EQ(rt->liveNativeObjects().externalBuffers, 0u);
}

TEST(NativeLifetime, EmptyArrayBufferOverNativeMemoryKeepsNothing) {
  std::atomic<int> live{0};
  auto rt = makeRuntime();
  {
    jsi::ArrayBuffer array(*rt, std::make_shared<CountedBuffer>(live, 0));
    EXPECT_EQ(array.size(*rt), 0u);
    rt->global().setProperty(*rt, "empty", array);
    EXPECT_EQ(run(*rt, "empty.byteLength + new Uint8Array(empty).length").asNumber(), 0);
  }
  // Nothing the engine holds refers to the native buffer, so it goes at once and nothing stays counted.
  EXPECT_EQ(live, 0);
  EXPECT_EQ(rt->liveNativeObjects().externalBuffers, 0u);
}

TEST(NativeLifetime, HostObjectsAndFunctionsAreFreedByCollection) {
  std::atomic<int> live{0};
  auto rt = makeRuntime();
  for (int i = 0; i < 50; ++i) {
    jsi::Object::createFromHostObject(*rt, std::make_shared<CountedHostObject>(live));
    auto capture = std::make_shared<Counted>(live);
    jsi::Function::createFromHostFunction(
        *rt, jsi::PropNameID::forAscii(*rt, "f"), 0,
        [capture](jsi::Runtime&, const jsi::Value&, const jsi::Value*, size_t) { return jsi::Value(); });
  }
  EXPECT_EQ(live, 100);
  EXPECT_TRUE(collectUntil(*rt, [&] { return live == 0; }));
  EXPECT_EQ(rt->liveNativeObjects().total(), 0u);
}

TEST(NativeLifetime, WeakObjectEmptiesAfterCollection) {
  auto rt = makeRuntime();
  jsi::WeakObject weak = [&] {
    jsi::Object object(*rt);
    jsi::WeakObject w(*rt, object);
    EXPECT_TRUE(w.lock(*rt).isObject());
    return w;
  }();
  EXPECT_TRUE(collectUntil(*rt, [&] { return weak.lock(*rt).isUndefined(); }));
}

TEST(NativeLifetime, ValuesDroppedOnAnotherThreadAreReleasedOnTheOwner) {
  auto rt = makeRuntime();
  auto value = std::make_unique<jsi::Value>(jsi::Object(*rt));
  std::thread([&] { value.reset(); }).join();
  // The next call on the owner thread releases it; nothing to observe but a clean run under ASan.
  EXPECT_EQ(run(*rt, "1 + 1").getNumber(), 2);
}

}  // namespace
}  // namespace tavrin::js::testing
