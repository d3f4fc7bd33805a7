// The JSI accessor against a real runtime: classification, key order, errors that pass through, and
// typed-array views that lie about themselves.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "ValueCases.h"
#include "ValuesRuntime.h"

namespace tavrin::binding::testing {
namespace {

TEST(JsiAccessor, ClassifiesEveryKindOfValue) {
  struct Row {
    const char* js;
    ValueKind kind;
  };
  // A proxy counts as what it wraps: one over an array stays an array even when it claims the
  // prototype of Float32Array, and one over a function is refused like a function. Subclasses of
  // the accepted typed arrays count as their base. A plain object is one whose prototype is
  // Object.prototype or null, which lets Math in but keeps out Map, Date, class instances and
  // Object.create({}).
  const Row rows[] = {
      {"undefined", ValueKind::Undefined},
      {"null", ValueKind::Null},
      {"false", ValueKind::Boolean},
      {"NaN", ValueKind::Number},
      {"''", ValueKind::String},
      {"[]", ValueKind::Array},
      {"new (class extends Array {})()", ValueKind::Array},
      {"new Proxy([1, 2], {})", ValueKind::Array},
      {"new Proxy([], {getPrototypeOf() { return Float32Array.prototype; }})", ValueKind::Array},
      {"new Float32Array(1)", ValueKind::Float32Array},
      {"new fx.SubFloat32(1)", ValueKind::Float32Array},
      {"new Float64Array(1)", ValueKind::Float64Array},
      {"new Uint8Array(1)", ValueKind::Bytes},
      {"new (class extends Uint8Array {})(1)", ValueKind::Bytes},
      {"new ArrayBuffer(1)", ValueKind::Bytes},
      {"({})", ValueKind::Object},
      {"Object.create(null)", ValueKind::Object},
      {"new Proxy({}, {})", ValueKind::Object},
      {"Math", ValueKind::Object},
      {"new Uint8ClampedArray(1)", ValueKind::Other},
      {"new Int16Array(1)", ValueKind::Other},
      {"new DataView(new ArrayBuffer(1))", ValueKind::Other},
      {"() => 1", ValueKind::Other},
      {"new Proxy(function () {}, {})", ValueKind::Other},
      {"Symbol()", ValueKind::Other},
      {"1n", ValueKind::Other},
      {"new Map()", ValueKind::Other},
      {"new Date(0)", ValueKind::Other},
      {"new fx.Plain()", ValueKind::Other},
      {"Object.create({})", ValueKind::Other},
  };
  ValuesRuntime js;
  const JsiTypes types(js.runtime());
  for (const Row& row : rows) {
    // The parentheses make the source an expression; without them a leading brace or the word
    // class would start a statement.
    const jsi::Value value = js.eval(std::string("(") + row.js + ")");
    EXPECT_EQ(JsiValueAccessor(types, value).getKind(), row.kind) << row.js;
  }
}

// The expected order isn't written down but taken from the engine's own for-in loop over the same
// object, so the accessor is held to what JavaScript code would see.
TEST(JsiAccessor, KeysComeInForInOrderWithInheritedOnesAndShadowing) {
  ValuesRuntime js;
  // Two enumerable keys on Object.prototype become visible in objects that inherit from it. They
  // are configurable so that they can be deleted at the end.
  js.eval(R"(
    fx.forIn = function (o) { const keys = []; for (const k in o) keys.push(k); return keys.join(','); };
    Object.defineProperty(Object.prototype, 'zInherited', {value: 1, enumerable: true, configurable: true});
    Object.defineProperty(Object.prototype, 'shadowed', {value: 1, enumerable: true, configurable: true});
  )");
  // The first object gives 2, 10, b, a and then the inherited keys, since integer keys come first
  // in ascending order. In the second, an own key that isn't enumerable hides the inherited one of
  // the same name, so neither is listed. The fourth has no prototype and inherits nothing.
  const char* objects[] = {
      "{b: 1, a: 2, 10: 3, 2: 4}",
      "Object.defineProperty({a: 1}, 'shadowed', {value: 2, enumerable: false})",
      "{zInherited: 5, c: 1}",
      "Object.assign(Object.create(null), {y: 1, x: 2})",
      "new Proxy({q: 1, p: 2}, {})",
  };
  const JsiTypes types(js.runtime());
  for (const char* source : objects) {
    const jsi::Value object = js.eval(std::string("(") + source + ")");
    const JsiValueAccessor accessor(types, object);
    ASSERT_EQ(accessor.getKind(), ValueKind::Object) << source;
    std::string keys;
    for (const std::string& key : accessor.getKeys()) keys += (keys.empty() ? "" : ",") + key;
    // Storing the object as a global lets the loop run over this very object and not over a second
    // one made from the same source.
    js.runtime().global().setProperty(js.runtime(), "subject", object);
    EXPECT_EQ(keys, js.eval("fx.forIn(subject)").getString(js.runtime()).utf8(js.runtime())) << source;
  }
  // The inherited key is converted like an own one.
  const Outcome got = js.convert("{b: 1}");
  ASSERT_TRUE(got.value) << got.error;
  // An engine object keeps its keys sorted, so this compares which keys and values arrived, not
  // their order.
  EXPECT_EQ(*got.value, elem::js::Value(elem::js::Object{{"b", 1}, {"shadowed", 1}, {"zInherited", 1}}));
  js.eval("delete Object.prototype.zInherited; delete Object.prototype.shadowed;");
}

// An error thrown by the page's own code must reach the caller as the same JavaScript object. A
// BindingError in its place would pass the handler by and fail the test.
TEST(JsiAccessor, ErrorsRaisedWhileReadingPassThroughUnchanged) {
  ValuesRuntime js;
  js.eval("fx.thrown = new TypeError('from the getter'); fx.thrown.tag = 7;");
  // Each source throws at a different step: a property getter, an element proxy's traps, the
  // prototype lookup while classifying, a getter one level down, and the buffer of a typed array.
  const char* sources[] = {
      "{a: 1, get b() { throw fx.thrown; }}",
      "[1, new Proxy([], {get() { throw fx.thrown; }})]",
      "new Proxy({}, {getPrototypeOf() { throw fx.thrown; }})",
      "{inner: {get x() { throw fx.thrown; }}}",
      "fx.spoof([1], {buffer() { throw fx.thrown; }})",
  };
  jsi::Runtime& rt = js.runtime();
  for (const char* source : sources) {
    // Evaluated outside the try block, because making the value runs none of the throwing code;
    // only reading it does.
    const jsi::Value value = js.eval(std::string("(") + source + ")");
    try {
      js.convertValue(value);
      ADD_FAILURE() << "converted: " << source;
    } catch (const jsi::JSError& e) {
      const jsi::Value thrown = js.eval("fx.thrown");
      // Strict equality on objects compares identity, so a copy with the same message would not
      // pass.
      EXPECT_TRUE(jsi::Value::strictEquals(rt, e.value(), thrown)) << source << ": " << e.getMessage();
    }
  }
}

TEST(JsiAccessor, AHugeArrayProxyFailsBeforeAnyElementIsRead) {
  ValuesRuntime js;
  jsi::Runtime& rt = js.runtime();
  // The short array is the control: its three counted reads show that the proxy does count, so
  // that the zero for the huge one means something.
  for (const auto& [length, error] : std::vector<std::pair<int, std::string>>{
           {8388608, budgetMessage("batch")}, {3, ""}}) {
    // Assigned without a declaration, so the name becomes a global that the later calls to eval
    // can find.
    js.eval("counted = fx.counted(" + std::to_string(length) + ")");
    const Outcome got = js.convertValue(js.eval("counted.proxy"), "batch");
    EXPECT_EQ(got.error, error);
    const double reads = js.eval("counted.seen.reads").getNumber();
    EXPECT_EQ(reads, error.empty() ? length : 0) << length;
    (void)rt;
  }
}

// Compared as bit patterns, since a plain comparison would miss a lost sign on -0 and could not
// confirm a NaN. The JavaScript side works out its own text with fx.bits, so the two are
// independent.
TEST(JsiAccessor, NumbersKeepTheirBits) {
  ValuesRuntime js;
  jsi::Runtime& rt = js.runtime();
  const char* sources[] = {"NaN", "fx.payloadNaN()", "Infinity", "-Infinity", "-0", "5e-324"};
  for (const char* source : sources) {
    const Outcome got = js.convert(source);
    ASSERT_TRUE(got.value) << source;
    const auto bits = std::bit_cast<std::uint64_t>(got.value->getNumber());
    // Sixteen hex digits and the terminator. The zero padding matters for small patterns: 5e-324
    // is a single 1 after fifteen zeros.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
    EXPECT_EQ(hex, js.eval(std::string("fx.bits(") + source + ")").getString(rt).utf8(rt)) << source;
  }
}

// Script can override what a typed array reports about itself, so the reported length, offset and
// buffer are checked against the real buffer before memory is read.
TEST(JsiAccessor, LyingViewsNeverReachOutsideTheirBuffer) {
  struct Row {
    const char* name;
    const char* js;
    std::string error;
    std::vector<float> samples;  // when it converts
  };
  const std::string past = "a typed array's view reaches past its buffer";
  // Two samples take 8 bytes. A reported length of 8 would need 32, and an offset of 4 would end
  // at byte 12, so both are refused. An absurd length meets the budget before the view is checked,
  // while NaN and negative numbers count as zero. An unaligned offset is allowed when it fits:
  // from byte 1 of the 12-byte buffer, the second sample is made of the bytes 00 e0 40 00, which
  // read in little-endian order give 0x0040e000.
  const std::vector<Row> rows = {
      {"LengthPastTheBuffer", "fx.spoof([1, 2], {length: () => 8})", past, {}},
      {"HugeLength", "fx.spoof([1, 2], {length: () => 1e300})", budgetMessage("value"), {}},
      {"InfiniteLength", "fx.spoof([1, 2], {length: () => Infinity})", budgetMessage("value"), {}},
      {"NaNLengthIsZero", "fx.spoof([1, 2], {length: () => NaN})", "", {}},
      {"NegativeLengthIsZero", "fx.spoof([1, 2], {length: () => -5})", "", {}},
      {"LengthChangesBetweenReads",
       "(() => { let n = 1; return fx.spoof([1, 2], {length: () => n++}); })()",
       "a typed array changed length while it was read", {}},
      {"OffsetPastTheBuffer", "fx.spoof([1, 2], {byteOffset: () => 8})", past, {}},
      {"OffsetLeavesTooLittle", "fx.spoof([1, 2], {byteOffset: () => 4})", past, {}},
      {"HugeOffset", "fx.spoof([1, 2], {byteOffset: () => 1e300})", past, {}},
      {"NegativeOffsetIsZero", "fx.spoof([1, 2], {byteOffset: () => -4})", "", {1, 2}},
      {"UnalignedOffsetInside", "fx.spoof([1, 2], {byteOffset: () => 1, buffer: () => new Float32Array([0, 7, 9]).buffer})",
       "", {std::bit_cast<float>(0x00000000u), std::bit_cast<float>(0x0040e000u)}},
      {"SmallerBuffer", "fx.spoof([1, 2], {buffer: () => new ArrayBuffer(4)})", past, {}},
      {"NotABuffer", "fx.spoof([1, 2], {buffer: () => ({byteLength: 1024})})", past, {}},
      {"AnotherBufferInside", "fx.spoof([1, 2], {buffer: () => new Float32Array([5, 6, 7]).buffer})", "", {5, 6}},
  };
  ValuesRuntime js;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome got = js.convert(row.js);
    EXPECT_EQ(got.error, row.error);
    if (row.error.empty() && got.value) {
      // The comparison by bits also suits the unaligned row, whose second sample is a tiny
      // denormal number.
      EXPECT_TRUE(sameBits(*got.value, elem::js::Value(row.samples)));
    }
  }
}

// Views that start inside a larger buffer show whether the offset is honoured: ignoring it would
// still copy valid numbers, but the wrong ones.
TEST(JsiAccessor, TypedCopiesReadAndWriteThroughTheView) {
  ValuesRuntime js;
  jsi::Runtime& rt = js.runtime();
  const JsiTypes types(rt);
  // The view starts at byte 8, two floats into the store, and so covers the samples 2 and 3. The
  // doubles skip one element and the bytes skip one byte. The last value claims three samples over
  // a buffer that holds two.
  js.eval(R"(
    store = new Float32Array([0, 1, 2, 3, 4, 5]);
    view = new fx.SubFloat32(store.buffer, 8, 2);
    doubles = new Float64Array(new Float64Array([9, 8, 7]).buffer, 8, 2);
    bytes = new Uint8Array(new Uint8Array([1, 2, 3, 4]).buffer, 1, 2);
    raw = new Uint8Array([5, 6, 7]).buffer;
    lying = fx.spoof([1, 2], {length: () => 3});
  )");
  const jsi::Value view = js.eval("view");
  const JsiValueAccessor views(types, view);
  float floats[2];
  views.copyFloat32(floats, 2);
  EXPECT_EQ(floats[0], 2.0f);
  EXPECT_EQ(floats[1], 3.0f);
  const float written[2] = {-1.0f, -2.0f};
  // Writing goes through to the shared buffer, so the change is looked for in the store and not in
  // the view; the samples on either side must stay as they were.
  views.writeFloat32(written, 2);
  EXPECT_EQ(js.eval("Array.from(store).join()").getString(rt).utf8(rt), "0,1,-1,-2,4,5");

  const jsi::Value doubles = js.eval("doubles");
  double d[2];
  JsiValueAccessor(types, doubles).copyFloat64(d, 2);
  EXPECT_EQ(d[0], 8.0);
  EXPECT_EQ(d[1], 7.0);

  // Room for three, because the raw buffer read further down uses all of it while the byte view
  // fills only two.
  std::uint8_t b[3];
  const jsi::Value bytes = js.eval("bytes");
  JsiValueAccessor(types, bytes).copyBytes(b, 2);
  EXPECT_EQ(b[0], 2);
  EXPECT_EQ(b[1], 3);
  const jsi::Value raw = js.eval("raw");
  const JsiValueAccessor raws(types, raw);
  // A bare ArrayBuffer has no element type, so its length is its size in bytes.
  EXPECT_EQ(raws.getLength(), 3u);
  raws.copyBytes(b, 3);
  EXPECT_EQ(b[2], 7);

  struct Failure {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  const jsi::Value lying = js.eval("lying");
  const JsiValueAccessor lies(types, lying);
  float room[4] = {};
  // The count passed in must equal the length at that moment, smaller counts included, because the
  // caller sized its memory from an earlier read. In the last row the count agrees with the
  // claimed three samples, so only the check against the buffer can refuse it: 12 bytes wanted, 8
  // there.
  const Failure failures[] = {
      {"copy of another count", [&] { views.copyFloat32(room, 1); }, "a typed array changed length while it was read"},
      {"write of another count", [&] { views.writeFloat32(room, 3); }, "a typed array changed length while it was written"},
      {"bytes of another count", [&] { raws.copyBytes(b, 2); }, "a byte array changed length while it was read"},
      {"write past the buffer", [&] { lies.writeFloat32(room, 3); }, "a typed array's view reaches past its buffer"},
  };
  for (const Failure& f : failures) {
    try {
      f.call();
      ADD_FAILURE() << f.name << ": no error";
    } catch (const BindingError& e) {
      // Compared inside the loop with the row's name, so one wrong message doesn't hide the rows
      // after it.
      EXPECT_STREQ(e.what(), f.message) << f.name;
    }
  }
  // The refused write of three samples left the store untouched: it was turned down before the
  // first sample was written.
  EXPECT_EQ(js.eval("Array.from(store).join()").getString(rt).utf8(rt), "0,1,-1,-2,4,5");
}

}  // namespace
}  // namespace tavrin::binding::testing
