// Native objects that JavaScript reaches are released when their JavaScript side is collected, and at
// teardown (where V8 runs no weak callbacks) the runtime releases the survivors itself.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "RuntimeFixture.h"
#include "tavrin/js/AnyThreadBuffer.h"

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

TEST(NativeLifetime, EachObjectReadsItsOwnStateWhicheverWasReadBefore) {
  std::atomic<int> live{0}, goneLive{0};
  auto rt = makeRuntime();
  jsi::Object a(*rt), b(*rt), none(*rt);
  const auto stateA = std::make_shared<CountedState>(live), stateB = std::make_shared<CountedState>(live);
  a.setNativeState(*rt, stateA);
  b.setNativeState(*rt, stateB);
  // Each read follows a read of some other object, or of the same one.
  const struct {
    const jsi::Object* object;
    std::shared_ptr<jsi::NativeState> expected;
  } reads[] = {{&a, stateA}, {&a, stateA}, {&b, stateB}, {&none, nullptr}, {&a, stateA}, {&none, nullptr}, {&b, stateB}};
  for (size_t i = 0; i < std::size(reads); ++i) {
    EXPECT_EQ(reads[i].object->getNativeState(*rt), reads[i].expected) << "read " << i;
    EXPECT_EQ(reads[i].object->hasNativeState(*rt), reads[i].expected != nullptr) << "read " << i;
  }
  // A copy of the object is the same object; a replaced state is read at once.
  EXPECT_EQ(jsi::Value(*rt, a).getObject(*rt).getNativeState(*rt), stateA);
  const auto replaced = std::make_shared<CountedState>(live);
  b.setNativeState(*rt, replaced);
  EXPECT_EQ(b.getNativeState(*rt), replaced);
  // The state read last, its object collected: objects made afterwards have none of it.
  {
    jsi::Object gone(*rt);
    gone.setNativeState(*rt, std::make_shared<CountedState>(goneLive));
    EXPECT_TRUE(gone.hasNativeState(*rt));
  }
  ASSERT_TRUE(collectUntil(*rt, [&] { return goneLive == 0; }));
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(jsi::Object(*rt).hasNativeState(*rt)) << "new object " << i;
  EXPECT_EQ(a.getNativeState(*rt), stateA);
  EXPECT_EQ(b.getNativeState(*rt), replaced);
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

// Large, never touched: the engine counts its bytes, the process gets no pages for it.
template <class Base>
struct UntouchedBuffer : Base, Counted {
  UntouchedBuffer(std::atomic<int>& live, size_t size) : Counted(live), bytes(new uint8_t[size]), length(size) {}
  size_t size() const override { return length; }
  uint8_t* data() override { return bytes.get(); }
  std::unique_ptr<uint8_t[]> bytes;
  size_t length;
};

// A buffer that any thread may destroy goes where the collector drops it, inside the call that made it
// garbage; any other waits for the owner thread's next call. One long call making buffer after buffer
// (a program reading pixels frame after frame) shows which.
TEST(NativeLifetime, OnlyBuffersThatAnyThreadMayDestroyGoBeforeTheCallEnds) {
  struct Row {
    const char* kind;
    bool anyThread;
  };
  for (const Row& row : {Row{"any thread", true}, Row{"owner thread", false}}) {
    SCOPED_TRACE(row.kind);
    std::atomic<int> live{0};
    int made = 0;
    auto rt = makeRuntime();
    rt->global().setProperty(
        *rt, "make",
        jsi::Function::createFromHostFunction(
            *rt, jsi::PropNameID::forAscii(*rt, "make"), 0,
            [&](jsi::Runtime& r, const jsi::Value&, const jsi::Value*, size_t) -> jsi::Value {
              ++made;
              constexpr size_t kSize = 4u << 20;
              if (row.anyThread) return jsi::ArrayBuffer(r, std::make_shared<UntouchedBuffer<AnyThreadBuffer>>(live, kSize));
              return jsi::ArrayBuffer(r, std::make_shared<UntouchedBuffer<jsi::MutableBuffer>>(live, kSize));
            }));
    rt->global().setProperty(*rt, "released",
                             jsi::Function::createFromHostFunction(
                                 *rt, jsi::PropNameID::forAscii(*rt, "released"), 0,
                                 [&](jsi::Runtime&, const jsi::Value&, const jsi::Value*, size_t) {
                                   return jsi::Value(made - live.load());
                                 }));
    const double during = run(*rt, R"(
      let during = 0;
      for (let i = 0; i < 2000 && during === 0; ++i) {
        new Uint8Array(make()).fill(1, 0, 16);
        during = released();
      }
      during)").getNumber();
    if (row.anyThread) EXPECT_GT(during, 0) << "after " << made << " buffers of 4 MiB";
    else EXPECT_EQ(during, 0);
    EXPECT_TRUE(collectUntil(*rt, [&] { return live == 0; }));
    EXPECT_EQ(rt->liveNativeObjects().externalBuffers, 0u);
  }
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

// A host callback may keep copies of what it was handed; they must stay the same values after it returns,
// through collections that move objects, whatever else was copied and dropped during the call.
TEST(NativeLifetime, CopiesKeptByCallbacksOutliveThem) {
  auto rt = makeRuntime();
  std::vector<jsi::Value> kept;
  auto keep = [&](const char* name, auto body) {
    rt->global().setProperty(
        *rt, name,
        jsi::Function::createFromHostFunction(*rt, jsi::PropNameID::forAscii(*rt, name), 1,
                                              [&, body](jsi::Runtime& r, const jsi::Value& self, const jsi::Value* args,
                                                        size_t count) { return body(r, self, args, count); }));
  };
  keep("keepThis", [&](jsi::Runtime& r, const jsi::Value& self, const jsi::Value*, size_t) {
    kept.emplace_back(r, self);
    return jsi::Value();
  });
  keep("keepArg", [&](jsi::Runtime& r, const jsi::Value&, const jsi::Value* args, size_t) {
    // Copies dropped at once, then a copy of a copy kept: the dropped ones' storage may be reused for it.
    for (int i = 0; i < 100; ++i) jsi::Value dropped(r, args[0]);
    const jsi::Value first(r, args[0]);
    kept.emplace_back(r, first);
    return jsi::Value(r, first);
  });
  keep("keepNested", [&](jsi::Runtime& r, const jsi::Value&, const jsi::Value* args, size_t) {
    // The inner callback returns (and keeps) a copy while this one still runs.
    const jsi::Value inner = r.global().getPropertyAsFunction(r, "keepArg").call(r, args[0]);
    kept.emplace_back(r, inner);
    return jsi::Value();
  });
  keep("keepAcrossInner", [&](jsi::Runtime& r, const jsi::Value&, const jsi::Value* args, size_t) {
    // A copy made before a nested host call ends, one made after it; the first is dropped in this call
    // and the second kept, so both ways out of the call are taken after the inner call settled copies.
    auto before = std::make_unique<jsi::Value>(r, args[0]);
    r.global().getPropertyAsFunction(r, "keepThis").call(r);
    const jsi::Value after(r, *before);
    before.reset();
    kept.emplace_back(r, after);
    return jsi::Value();
  });
  keep("dropElsewhere", [&](jsi::Runtime& r, const jsi::Value&, const jsi::Value* args, size_t) {
    auto copy = std::make_unique<jsi::Value>(r, args[0]);
    std::thread([&] { copy.reset(); }).join();
    return jsi::Value();
  });
  const jsi::Value result = run(*rt, R"(
    var objs = [{n: 0}, {n: 1}, {n: 2}, {n: 3}];
    keepThis.call(objs[0]);
    var same = keepArg(objs[1]) === objs[1];
    keepArg('a string of its own ' + objs.length);
    keepNested(objs[2]);
    keepAcrossInner(objs[3]);
    dropElsewhere(objs[3]);
    same;
  )");
  EXPECT_TRUE(result.getBool());
  for (int i = 0; i < 3; ++i) {
    run(*rt, "for (let i = 0; i < 20000; ++i) new Array(8);");
    rt->collectGarbage();
  }
  const jsi::Array objs = rt->global().getPropertyAsObject(*rt, "objs").getArray(*rt);
  // kept: this, objs[1], the string, objs[2] twice (inner, then outer), keepThis's receiver, objs[3].
  ASSERT_EQ(kept.size(), 7u);
  const std::pair<size_t, size_t> sameObject[] = {{0, 0}, {1, 1}, {3, 2}, {4, 2}, {6, 3}};
  for (const auto& [at, index] : sameObject) {
    SCOPED_TRACE(at);
    ASSERT_TRUE(kept[at].isObject());
    EXPECT_TRUE(jsi::Value::strictEquals(*rt, kept[at], objs.getValueAtIndex(*rt, index)));
    EXPECT_EQ(kept[at].getObject(*rt).getProperty(*rt, "n").getNumber(), double(index));
  }
  ASSERT_TRUE(kept[2].isString());
  EXPECT_EQ(kept[2].getString(*rt).utf8(*rt), "a string of its own 4");
}

TEST(NativeLifetime, NamesAndValuesKeptByHostObjectsOutliveTheirCalls) {
  struct Keeper : jsi::HostObject {
    std::vector<jsi::PropNameID> names;
    std::vector<jsi::Value> values;
    jsi::Value get(jsi::Runtime& rt, const jsi::PropNameID& name) override {
      names.push_back(jsi::PropNameID(rt, name));
      return jsi::Value();
    }
    void set(jsi::Runtime& rt, const jsi::PropNameID& name, const jsi::Value& value) override {
      names.push_back(jsi::PropNameID(rt, name));
      values.emplace_back(rt, value);
    }
  };
  auto rt = makeRuntime();
  auto keeper = std::make_shared<Keeper>();
  rt->global().setProperty(*rt, "host", jsi::Object::createFromHostObject(*rt, keeper));
  run(*rt, "var o = {n: 7}; host['made' + 'Here']; host.stored = o; host[3] = 'three';");
  run(*rt, "for (let i = 0; i < 20000; ++i) new Array(8);");
  rt->collectGarbage();
  ASSERT_EQ(keeper->names.size(), 3u);
  EXPECT_EQ(keeper->names[0].utf8(*rt), "madeHere");
  EXPECT_EQ(keeper->names[1].utf8(*rt), "stored");
  EXPECT_EQ(keeper->names[2].utf8(*rt), "3");
  ASSERT_EQ(keeper->values.size(), 2u);
  EXPECT_TRUE(jsi::Value::strictEquals(*rt, keeper->values[0], rt->global().getProperty(*rt, "o")));
  EXPECT_EQ(keeper->values[1].getString(*rt).utf8(*rt), "three");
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
