// Engine values built into JavaScript, and the lifetime of the buffers the builder hands over.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <thread>

#include "ValueCases.h"
#include "ValuesRuntime.h"

namespace tavrin::binding::testing {
namespace {

namespace ev = elem::js;

// Only for code that yields a string; getString fails on other kinds, so the callers join their
// keys or numbers first.
std::string jsText(ValuesRuntime& js, const std::string& code) {
  return js.eval(code).getString(js.runtime()).utf8(js.runtime());
}

TEST(JsiBuilder, EveryAlternativeArrivesAsItsJavaScriptValue) {
  ValuesRuntime js;
  jsi::Runtime& rt = js.runtime();
  // The "__proto__" key is the delicate one: plain assignment in JavaScript would change the
  // object's prototype, while here it must arrive as an ordinary own key.
  const ev::Value value = ev::Object{
      {"b", ev::Array{ev::Value(), ev::Value(ev::Null{}), true, -0.0, std::numeric_limits<double>::quiet_NaN()}},
      {"a", "h\xc3\xa9"},
      {"floats", ev::Float32Array{0.5f, -1.0f}},
      {"bytes", ev::Uint8Array{1, 2, 255}},
      {"fn", ev::Function([](const ev::Array&) { return ev::Value(); })},
      {"__proto__", ev::Object{{"polluted", true}}},
  };
  rt.global().setProperty(rt, "got", js.build(value));
  // The order is by bytes, in which the underscore (0x5f) comes before the lower-case letters
  // (from 0x61).
  EXPECT_EQ(jsText(js, "Object.keys(got).join()"), "__proto__,a,b,bytes,floats,fn");
  // "0 in got.b" tells a stored undefined from a hole in the array. A function has no counterpart
  // here, so it arrives as undefined, but its key is kept.
  const char* checks[] = {
      "Object.getPrototypeOf(got) === Object.prototype",
      "got.polluted === undefined && got.__proto__.polluted === true && ({}).polluted === undefined",
      "got.a === 'h\\u00e9'",
      "Array.isArray(got.b) && got.b.length === 5 && got.b[0] === undefined && 0 in got.b && got.b[1] === null",
      "got.b[2] === true && Object.is(got.b[3], -0) && Number.isNaN(got.b[4])",
      "got.floats instanceof Float32Array && got.floats.length === 2 && got.floats[0] === 0.5 && got.floats[1] === -1",
      "got.bytes instanceof Uint8Array && got.bytes.join() === '1,2,255'",
      "'fn' in got && got.fn === undefined",
  };
  for (const char* check : checks) EXPECT_TRUE(js.eval(check).getBool()) << check;
}

// The source lists b before a; the engine object sorts them, so the rebuilt one lists a first.
// Converting it again must give the same bits as the first time.
TEST(JsiBuilder, ConvertedValuesComeBackWithTheirBitsAndKeysInByteOrder) {
  ValuesRuntime js;
  jsi::Runtime& rt = js.runtime();
  const Outcome there = js.convert("{b: [-0, Infinity, -Infinity, NaN], a: new Float32Array([-0])}");
  ASSERT_TRUE(there.value) << there.error;
  rt.global().setProperty(rt, "back", js.build(*there.value));
  EXPECT_EQ(jsText(js, "Object.keys(back).join()"), "a,b");
  EXPECT_TRUE(js.eval("Object.is(back.b[0], -0) && back.b[1] === Infinity && back.b[2] === -Infinity && "
                      "Number.isNaN(back.b[3]) && Object.is(back.a[0], -0)")
                  .getBool());
  const Outcome again = js.convertValue(js.eval("back"));
  ASSERT_TRUE(again.value);
  EXPECT_TRUE(sameBits(*again.value, *there.value));
}

TEST(JsiBuilder, NumbersKeepTheirBitsOnTheWayIn) {
  ValuesRuntime js;
  jsi::Runtime& rt = js.runtime();
  // Three NaNs that differ in sign and payload, then -0 and both infinities. A conversion that
  // replaced NaNs by a standard one would lose the second and third patterns.
  const std::uint64_t patterns[] = {0x7ff8000000000000u, 0x7ff8000000000001u, 0xfff8000000000abcu,
                                    0x8000000000000000u, 0x7ff0000000000000u, 0xfff0000000000000u};
  for (std::uint64_t bits : patterns) {
    rt.global().setProperty(rt, "n", js.build(ev::Value(std::bit_cast<double>(bits))));
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
    EXPECT_EQ(jsText(js, "fx.bits(n)"), hex);
    // The way back is checked as well, so a change in either direction shows, and the text above
    // tells which of them it was.
    const Outcome back = js.convertValue(js.eval("n"));
    ASSERT_TRUE(back.value);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back.value->getNumber()), bits) << hex;
  }
}

// Handles stand for values held by the builder. Taking one moves the value out and leaves
// undefined behind, so a handle is good for one use, whether by take or as an element of an array.
TEST(JsiBuilder, TakeMovesAValueOutOnce) {
  ValuesRuntime js;
  jsi::Runtime& rt = js.runtime();
  const JsiTypes types(rt);
  JsiValueBuilder builder(types);
  const auto kept = builder.keep(jsi::String::createFromAscii(rt, "kept"));
  const auto number = builder.makeNumber(4);
  const auto array = builder.makeArray({number, number});
  EXPECT_EQ(builder.take(kept).getString(rt).utf8(rt), "kept");
  EXPECT_TRUE(builder.take(kept).isUndefined());
  // The array took its element's value; a handle repeated in the list gives undefined the second time.
  EXPECT_TRUE(builder.take(number).isUndefined());
  rt.global().setProperty(rt, "pair", builder.take(array));
  EXPECT_TRUE(js.eval("pair.length === 2 && pair[0] === 4 && pair[1] === undefined").getBool());
}

TEST(JsiBuilder, ByteVectorsAreHandedOverWithoutACopy) {
  ValuesRuntime js;
  jsi::Runtime& rt = js.runtime();
  const JsiTypes types(rt);
  JsiValueBuilder builder(types);
  std::vector<std::uint8_t> bytes = {9, 8, 7};
  // Noted before the move: moving a vector hands on its heap block, so the same address inside
  // JavaScript proves that nothing was copied.
  const std::uint8_t* where = bytes.data();
  const jsi::Value buffer = builder.take(builder.makeArrayBuffer(std::move(bytes)));
  jsi::ArrayBuffer arrayBuffer = buffer.getObject(rt).getArrayBuffer(rt);
  EXPECT_EQ(arrayBuffer.data(rt), where);
  EXPECT_EQ(arrayBuffer.size(rt), 3u);
}

// Collection may finish on V8's worker threads after the call returns.
template <class Done>
bool collectBuffersUntil(js::V8Runtime& rt, Done done) {
  // Tries up to 200 times with pauses of 5 ms, so a buffer that is never released fails the test
  // after about a second of waiting in place of hanging it.
  for (int i = 0; i < 200 && !done(); ++i) {
    rt.collectGarbage();
    if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

TEST(JsiBuilder, BuffersAreReleasedByCollectionAndAtTeardown) {
  // The count covers the whole process, so other tests' buffers may be in it; what follows is
  // measured against this start.
  const std::size_t before = OwnedBuffer::live();
  {
    // The inner scope ends the runtime before the last check, which makes teardown itself part of
    // the test.
    ValuesRuntime js;
    jsi::Runtime& rt = js.runtime();
    for (int i = 0; i < 50; ++i) {
      // The result is dropped at once, so both of its buffers are garbage from the start: 50
      // rounds make the 100 expected below.
      js.build(ev::Array{ev::Float32Array(1024, 0.5f), ev::Uint8Array(64, 1)});
    }
    EXPECT_EQ(OwnedBuffer::live(), before + 100);
    EXPECT_TRUE(collectBuffersUntil(js.runtime(), [&] { return OwnedBuffer::live() == before; }));
    EXPECT_EQ(js.runtime().liveNativeObjects().externalBuffers, 0u);

    // Held by a global, so this buffer must survive the collection with its samples readable; only
    // the end of the runtime may release it.
    rt.global().setProperty(rt, "kept", js.build(ev::Float32Array{1, 2, 3}));
    js.runtime().collectGarbage();
    EXPECT_EQ(OwnedBuffer::live(), before + 1);
    EXPECT_EQ(js.eval("kept[2]").getNumber(), 3.0);
  }
  // The buffer that was still reachable has gone with its runtime, without a collection being
  // asked for.
  EXPECT_EQ(OwnedBuffer::live(), before);
}

}  // namespace
}  // namespace tavrin::binding::testing
