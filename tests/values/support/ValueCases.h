/*
 * Holds one table of JavaScript expressions paired with equal plain values, and what converting
 * each must give: an engine value, an error message, or just success. The table starts with cases
 * spelled out by hand, then adds the refused kinds and pairs of cases that sit exactly at the
 * memory budget and one byte past it. Helpers build the nested inputs and the messages, so the
 * paths and limits in the expected text follow one pattern. sameBits compares results more
 * strictly than ordinary equality does for numbers and samples.
 */
#pragma once

// The cases that every ValueAccessor must convert alike: each names a JavaScript expression and the
// plain value that stands for it, with the engine value or the message expected.

#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <elem/Value.h>

#include "PlainValues.h"
#include "binding/EngineValues.h"

namespace tavrin::binding::testing {

namespace ev = elem::js;

struct ValueCase {
  std::string name;
  std::string js;                      // an expression
  // Called only when the case runs, because some of these values hold strings of nearly 64 MiB.
  std::function<PlainValue()> plain;   // the same value in C++
  // Empty for refusals and also for conversions too bulky to spell out. The error text alone then
  // decides the case.
  std::optional<ev::Value> expected;   // the engine value, when it converts and the table spells it out
  // An empty string means that the conversion must succeed.
  std::string error;                   // the message, when it is refused
};

// The path is where the offending value sits below the root, so value[3][3].gain is the gain
// property of element 3 of element 3.
inline std::string notTakenMessage(const std::string& path) {
  return path +
         " is not a value the engine takes: an engine value is undefined, null, a boolean, a number, a string, a "
         "Float32Array, an array or a plain object";
}
inline std::string deeperMessage(const std::string& path) { return path + " nests deeper than 32 levels"; }
inline std::string budgetMessage(const std::string& path) { return path + " takes the value past 67108864 bytes"; }

// Equal, with numbers and samples compared bit for bit (so -0 differs from 0 and NaN equals itself).
inline bool sameBits(const ev::Value& a, const ev::Value& b) {
  // Differing tags end the comparison here, so the getters below are called on both sides with the
  // tag they need.
  if (a.tag() != b.tag()) return false;
  switch (a.tag()) {
    case ev::Tag::Number: {
      // memcmp needs addresses, so the numbers are copied to locals. Two NaNs match only if their
      // payloads match too.
      const double x = a.getNumber(), y = b.getNumber();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case ev::Tag::Float32Array: {
      const auto& x = a.getFloat32Array();
      const auto& y = b.getFloat32Array();
      // The sizes are compared first so that memcmp stays inside both arrays. Empty arrays skip
      // it, as their data pointers may be null.
      return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0);
    }
    case ev::Tag::Array: {
      const auto& x = a.getArray();
      const auto& y = b.getArray();
      if (x.size() != y.size()) return false;
      // Recursion rather than == on the arrays keeps the bitwise rule for numbers at any depth.
      for (size_t i = 0; i < x.size(); ++i)
        if (!sameBits(x[i], y[i])) return false;
      return true;
    }
    case ev::Tag::Object: {
      const auto& x = a.getObject();
      const auto& y = b.getObject();
      if (x.size() != y.size()) return false;
      // Both objects are walked in step, so equal members must also come in the same iteration
      // order. The equal sizes keep j valid for as long as i is.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !sameBits(i->second, j->second)) return false;
      return true;
    }
    // The other tags, such as strings and booleans, have no bits that equality would miss.
    default: return a == b;
  }
}

// `levels` levels: the innermost value 1 inside levels - 1 arrays.
inline std::string nestedJs(int levels) {
  // Three levels give [[1]]. At least one level is required: levels - 1 is cast to an unsigned
  // count, so 0 would ask for a huge string.
  std::string open(static_cast<size_t>(levels - 1), '[');
  std::string close(static_cast<size_t>(levels - 1), ']');
  return open + "1" + close;
}
inline PlainValue nestedPlain(int levels) {
  PlainValue v = PlainValue::num(1);
  // Starting at 1 counts the number itself as a level, which matches nestedJs: 32 levels are 31
  // arrays around the 1.
  for (int i = 1; i < levels; ++i) v = PlainValue::array({v});
  return v;
}
// Names the value reached by taking the first element depth times: a depth of 2 gives value[0][0].
// A value of 33 levels has 32 arrays, so its innermost 1 is at depth 32.
inline std::string indexPath(const std::string& root, int depth) {
  std::string path = root;
  for (int i = 0; i < depth; ++i) path += "[0]";
  return path;
}

inline constexpr double kInf = std::numeric_limits<double>::infinity();

inline std::vector<ValueCase> valueCases() {
  using P = PlainValue;
  // Expressions that use fx need a runtime where that global is defined. The huge sparse array
  // fails on its length: at 8 bytes an element, 8388608 elements fill the whole budget of
  // 67108864, and the array's own 8 bytes go past it.
  std::vector<ValueCase> cases = {
      {"Undefined", "undefined", [] { return P::undefined(); }, ev::Value(), ""},
      {"Null", "null", [] { return P::null(); }, ev::Value(ev::Null{}), ""},
      {"True", "true", [] { return P::boolean(true); }, ev::Value(true), ""},
      {"Number", "1.5", [] { return P::num(1.5); }, ev::Value(1.5), ""},
      {"NegativeZeroKeepsItsSign", "-0", [] { return P::num(-0.0); }, ev::Value(-0.0), ""},
      {"NaN", "NaN", [] { return P::num(std::numeric_limits<double>::quiet_NaN()); },
       ev::Value(std::numeric_limits<double>::quiet_NaN()), ""},
      {"Infinity", "Infinity", [] { return P::num(kInf); }, ev::Value(kInf), ""},
      {"MinusInfinity", "-Infinity", [] { return P::num(-kInf); }, ev::Value(-kInf), ""},
      {"StringAsUtf8", "'h\\u00e9'", [] { return P::str("h\xc3\xa9"); }, ev::Value("h\xc3\xa9"), ""},
      {"HolesAreUndefined", "[1, , 3]", [] { return P::array({P::num(1), P::undefined(), P::num(3)}); },
       ev::Value(ev::Array{1, ev::Value(), 3}), ""},
      {"SparseArrayOfHoles", "new Array(3)", [] { return P::sparse(3); },
       ev::Value(ev::Array{ev::Value(), ev::Value(), ev::Value()}), ""},
      {"ObjectKeysInByteOrder", "{b: 1, a: 'x'}",
       [] { return P::object({{"b", P::num(1)}, {"a", P::str("x")}}); },
       ev::Value(ev::Object{{"a", ev::Value("x")}, {"b", ev::Value(1)}}), ""},
      {"NullPrototypeIsPlain", "Object.assign(Object.create(null), {k: null})",
       [] { return P::object({{"k", P::null()}}); }, ev::Value(ev::Object{{"k", ev::Value(ev::Null{})}}), ""},
      {"Float32Array", "new Float32Array([0.5, -2])", [] { return P::float32({0.5f, -2.0f}); },
       ev::Value(ev::Float32Array{0.5f, -2.0f}), ""},
      {"Float32ArraySubclass", "new fx.SubFloat32([1, 2])", [] { return P::float32({1.0f, 2.0f}); },
       ev::Value(ev::Float32Array{1.0f, 2.0f}), ""},
      {"EmptyFloat32Array", "new Float32Array(0)", [] { return P::float32({}); }, ev::Value(ev::Float32Array{}), ""},
      {"Batch", "[[0, 1, 'sin'], [3, 1, 'gain', {gain: [0.5, new Float32Array([0.25])]}]]",
       [] {
         return P::array({P::array({P::num(0), P::num(1), P::str("sin")}),
                          P::array({P::num(3), P::num(1), P::str("gain"),
                                    P::object({{"gain", P::array({P::num(0.5), P::float32({0.25f})})}})})});
       },
       ev::Value(ev::Array{ev::Array{0, 1, "sin"},
                           ev::Array{3, 1, "gain", ev::Object{{"gain", ev::Array{0.5, ev::Float32Array{0.25f}}}}}}),
       ""},
      {"RefusalNamesItsPath", "[0, 0, 0, [0, 0, 0, {gain: new Float64Array(1)}]]",
       [] {
         // The Float64Array is placed three steps down, so the message must join two indexes and a
         // property name into one path.
         return P::array({P::num(0), P::num(0), P::num(0),
                          P::array({P::num(0), P::num(0), P::num(0), P::object({{"gain", P::float64({0})}})})});
       },
       std::nullopt, notTakenMessage("value[3][3].gain")},
      {"Level32Converts", nestedJs(32), [] { return nestedPlain(32); }, std::nullopt, ""},
      {"Level33Fails", nestedJs(33), [] { return nestedPlain(33); }, std::nullopt, deeperMessage(indexPath("value", 32))},
      {"HugeSparseArrayFailsAtOnce", "new Array(8388608)", [] { return P::sparse(8388608); }, std::nullopt,
       budgetMessage("value")},
  };

  // Kinds the engine does not take.
  const std::vector<std::pair<std::string, std::function<P()>>> refused = {
      {"new Float64Array(2)", [] { return P::float64({0, 0}); }},
      {"new Uint8Array(2)", [] { return P::byteArray({0, 0}); }},
      {"new ArrayBuffer(4)", [] { return P::byteArray({0, 0, 0, 0}); }},
      {"new Int16Array(2)", [] { return P::other(); }},
      {"new DataView(new ArrayBuffer(2))", [] { return P::other(); }},
      {"function () {}", [] { return P::other(); }},
      {"Symbol('s')", [] { return P::other(); }},
      {"10n", [] { return P::other(); }},
      {"new Map()", [] { return P::other(); }},
      {"new fx.Plain()", [] { return P::other(); }},
      {"new Date(0)", [] { return P::other(); }},
  };
  // The names are numbered by position, Refused0 to Refused10, so an entry put in the middle
  // renames those after it. Each value is the root itself, which is why the path is plain value.
  for (size_t i = 0; i < refused.size(); ++i) {
    cases.push_back({"Refused" + std::to_string(i), refused[i].first, refused[i].second, std::nullopt,
                     notTakenMessage("value")});
  }

  // What one value costs, shown against the budget: a filler string leaves exactly its cost, then one
  // byte less. Costs: [] 8, three numbers 8 + 24, "abc" 11, four floats 8 + 16, {ab: 1} 8 + 2 + 8.
  struct Cost {
    std::string name, js;
    std::function<P()> plain;
    // The full cost of the value with all it contains, as the converter counts it. The filler
    // length is worked out from this, so a change in the cost rules must be made here too.
    std::uint64_t bytes;
    // The path named when the budget runs out. Three numbers are reported at their array,
    // value[1], but an object's number at its property, value[1].ab.
    std::string failPath;
  };
  const std::vector<Cost> costs = {
      {"EmptyArray", "[]", [] { return P::array({}); }, 8, "value[1]"},
      {"ThreeNumbers", "[1, 2, 3]", [] { return P::array({P::num(1), P::num(2), P::num(3)}); }, 32, "value[1]"},
      {"String", "'abc'", [] { return P::str("abc"); }, 11, "value[1]"},
      {"Float32Array", "new Float32Array(4)", [] { return P::float32({0, 0, 0, 0}); }, 24, "value[1]"},
      {"Object", "({ab: 1})", [] { return P::object({{"ab", P::num(1)}}); }, 18, "value[1].ab"},
  };
  for (const Cost& cost : costs) {
    // Zero fills the budget to the last byte and must pass; one more byte in the filler must fail.
    // Together they pin the cost from both sides.
    for (std::uint64_t extra : {0, 1}) {
      // The array 8, the filler 8 + its length, the value its cost.
      const std::uint64_t filler = kValueBudgetBytes - 16 - cost.bytes + extra;
      // For [] the filler is 67108864 - 16 - 8 = 67108840 bytes, and 8 + 8 + 67108840 + 8 gives
      // the budget again. The JavaScript form uses repeat, which keeps the source short.
      cases.push_back({"Cost" + cost.name + (extra ? "OneByteOver" : "Exactly"),
                       "['x'.repeat(" + std::to_string(filler) + "), " + cost.js + "]",
                       [filler, plain = cost.plain] {
                         return P::array({P::str(std::string(filler, 'x')), plain()});
                       },
                       std::nullopt, extra ? budgetMessage(cost.failPath) : ""});
    }
  }
  return cases;
}

}  // namespace tavrin::binding::testing
