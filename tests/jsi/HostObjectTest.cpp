// What the bindings rely on beyond JSI's own suite: host objects' property order, errors that pass
// through unchanged, host functions' name and length, C++ exceptions turned into JavaScript errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "RuntimeFixture.h"

namespace tavrin::js::testing {
namespace {

// Puts native objects and functions on the global object, lets scripts use them and checks what
// each side sees. Property reads and key listings go from JavaScript to the host object's own
// methods, and calls arrive with the receiver, the arguments and their count. Errors are followed
// in both directions and compared by identity, so wrapping or copying one on the way would be
// noticed. The last part covers errors thrown by script getters and strings carried between UTF-16
// and UTF-8.
class NamedHostObject : public jsi::HostObject {
 public:
  explicit NamedHostObject(std::vector<std::string> names) : names_(std::move(names)) {}
  jsi::Value get(jsi::Runtime& rt, const jsi::PropNameID& name) override {
    const std::string key = name.utf8(rt);
    // A name the host does not have gives undefined and not an error, just as a missing property
    // does in JavaScript.
    if (std::find(names_.begin(), names_.end(), key) == names_.end()) return jsi::Value();
    return jsi::String::createFromUtf8(rt, "value of " + key);
  }
  // Hands over the names as they were given, repeats included, so dropping the repeats is left to
  // the runtime.
  std::vector<jsi::PropNameID> getPropertyNames(jsi::Runtime& rt) override {
    std::vector<jsi::PropNameID> out;
    for (const auto& n : names_) out.push_back(jsi::PropNameID::forUtf8(rt, n));
    return out;
  }

 private:
  std::vector<std::string> names_;
};

// Names for a host object and the keys a script should list. The title serves as the test's name
// suffix.
struct OrderCase {
  const char* title;
  std::vector<std::string> names;
  const char* expected;  // joined with ','
};

class HostObjectOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(HostObjectOrder, KeysAndForInListNamesInTheHostsOrderOnce) {
  auto rt = makeRuntime();
  rt->global().setProperty(*rt, "host", jsi::Object::createFromHostObject(*rt, std::make_shared<NamedHostObject>(GetParam().names)));
  // `Object.keys` and `for...in` are checked separately, as a script can list the keys either way
  // and both must agree.
  EXPECT_EQ(run(*rt, "Object.keys(host).join(',')").getString(*rt).utf8(*rt), GetParam().expected);
  EXPECT_EQ(run(*rt, "(() => { const out = []; for (const k in host) out.push(k); return out.join(','); })()")
                .getString(*rt)
                .utf8(*rt),
            GetParam().expected);
  // The JSON text begins with a bracket and a quote, so the first value starts at index 2. With no
  // names the text is just the two brackets and nothing is found. This proves that the listed keys
  // can also be read.
  EXPECT_EQ(run(*rt, "JSON.stringify(Object.keys(host).map(k => host[k]))").getString(*rt).utf8(*rt).find("value of"),
            GetParam().names.empty() ? std::string::npos : 2u);
}

// A repeated name keeps the place of its first appearance: b, a, b, c, a becomes b, a, c. The
// unsorted row would fail if the keys were put in alphabetical order.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostObjectOrder,
    ::testing::Values(OrderCase{"alphabetic", {"applyInstructions", "clock", "dispose"}, "applyInstructions,clock,dispose"},
                      OrderCase{"unsorted", {"zeta", "alpha", "mid"}, "zeta,alpha,mid"},
                      OrderCase{"repeated", {"b", "a", "b", "c", "a"}, "b,a,c"},
                      OrderCase{"empty", {}, ""}),
    [](const auto& info) { return std::string(info.param.title); });

TEST(HostObject, UnknownPropertiesReadAsUndefinedEvenWhenThePrototypeHasThem) {
  auto rt = makeRuntime();
  rt->global().setProperty(*rt, "host", jsi::Object::createFromHostObject(*rt, std::make_shared<NamedHostObject>(std::vector<std::string>{"clock"})));
  // `toString` would normally be found on Object.prototype, but the host's answer of undefined is
  // final. `Clock` shows that names are matched with their case.
  EXPECT_TRUE(run(*rt, "host.toString === undefined && host.Clock === undefined && host.clock === 'value of clock'").getBool());
}

TEST(HostObject, GettersErrorReachesJavaScriptUnchanged) {
  struct Throwing : jsi::HostObject {
    jsi::Value get(jsi::Runtime& rt, const jsi::PropNameID&) override {
      // Throws the very value held in the global `marker`, so the script can compare what it
      // catches by identity.
      throw jsi::JSError(rt, rt.global().getProperty(rt, "marker"));
    }
  };
  auto rt = makeRuntime();
  run(*rt, "globalThis.marker = new RangeError('from the host');");
  rt->global().setProperty(*rt, "host", jsi::Object::createFromHostObject(*rt, std::make_shared<Throwing>()));
  EXPECT_TRUE(run(*rt, "(() => { try { host.x; return false; } catch (e) { return e === marker; } })()").getBool());
  // And out again to native code, with message and stack.
  try {
    // Nothing in this script catches the error, so it passes from the host through JavaScript and
    // back to native code. It must still carry the same value at the end.
    run(*rt, "host.x");
    FAIL() << "expected a JSError";
  } catch (const jsi::JSError& e) {
    EXPECT_EQ(e.getMessage(), "from the host");
    EXPECT_TRUE(jsi::Value::strictEquals(*rt, e.value(), rt->global().getProperty(*rt, "marker")));
  }
}

TEST(HostObject, NativeExceptionsBecomeErrorsWithTheirText) {
  struct Throwing : jsi::HostObject {
    jsi::Value get(jsi::Runtime&, const jsi::PropNameID&) override { throw std::runtime_error("no such thing"); }
    // An int has no message to pass on, so the check on this path asks only for some Error.
    void set(jsi::Runtime&, const jsi::PropNameID&, const jsi::Value&) override { throw 42; }
  };
  auto rt = makeRuntime();
  rt->global().setProperty(*rt, "host", jsi::Object::createFromHostObject(*rt, std::make_shared<Throwing>()));
  // The text names the method and the property before the exception's own message, which tells the
  // script's author which read failed.
  EXPECT_EQ(run(*rt, "(() => { try { host.thing; } catch (e) { return e instanceof Error && e.message; } })()")
                .getString(*rt)
                .utf8(*rt),
            "Exception in HostObject::get for prop 'thing': no such thing");
  EXPECT_TRUE(run(*rt, "(() => { try { host.thing = 1; } catch (e) { return e instanceof Error; } })()").getBool());
}

TEST(HostFunction, HasItsNameAndLengthAndSeesItsArguments) {
  auto rt = makeRuntime();
  // The 3 sets only the `length` a script sees. It does not cap the arguments: the call below
  // passes ten and the host adds up all of them, 55.
  auto sum = jsi::Function::createFromHostFunction(
      *rt, jsi::PropNameID::forAscii(*rt, "sum"), 3,
      [](jsi::Runtime&, const jsi::Value&, const jsi::Value* args, size_t count) {
        double total = 0;
        for (size_t i = 0; i < count; ++i) total += args[i].isNumber() ? args[i].getNumber() : 0;
        return jsi::Value(total);
      });
  rt->global().setProperty(*rt, "sum", sum);
  EXPECT_TRUE(run(*rt, "sum.name === 'sum' && sum.length === 3").getBool());
  EXPECT_EQ(run(*rt, "sum(1, 2, 3, 4, 5, 6, 7, 8, 9, 10)").getNumber(), 55);
  // With no arguments the count is 0, so the loop never touches `args`.
  EXPECT_EQ(run(*rt, "sum()").getNumber(), 0);
}

// Every count of arguments, from none to past what a call keeps on its stack, each of every kind, with the
// receiver: the host sees each where JavaScript put it.
TEST(HostFunction, SeesEachArgumentAndTheReceiverAtEveryCount) {
  auto rt = makeRuntime();
  auto describe = jsi::Function::createFromHostFunction(
      *rt, jsi::PropNameID::forAscii(*rt, "describe"), 0,
      [](jsi::Runtime& rt, const jsi::Value& self, const jsi::Value* args, size_t count) {
        // The text starts with the receiver's tag, so a lost or wrong `this` shows up even when
        // there are no arguments.
        std::string text = self.getObject(rt).getProperty(rt, "tag").getString(rt).utf8(rt);
        for (size_t i = 0; i < count; ++i) {
          const jsi::Value& a = args[i];
          char number[32];
          // 17 significant digits are enough to tell any two doubles apart, and the format keeps
          // the sign of negative zero. The numbers in the pool print as JavaScript writes them:
          // 2.5 as "2.5" and 2 ** 31 as "2147483648".
          if (a.isNumber()) std::snprintf(number, sizeof number, "%.17g", a.getNumber());
          // `number` is filled only for numeric arguments, so it is read only in that branch.
          text += a.isNumber()      ? std::string(" n:") + number
                  : a.isString()    ? " s:" + a.getString(rt).utf8(rt)
                  : a.isObject()    ? " o:" + std::to_string(int(a.getObject(rt).getProperty(rt, "k").getNumber()))
                  : a.isBool()      ? std::string(a.getBool() ? " true" : " false")
                  : a.isNull()      ? std::string(" null")
                  : a.isUndefined() ? std::string(" undefined")
                                    : std::string(" ?");
        }
        return jsi::String::createFromUtf8(rt, text);
      });
  rt->global().setProperty(*rt, "describe", describe);
  // The pool has 12 values, so n runs from 0 to 12 and makes 13 calls; n = 3 should give "r3 n:7
  // n:2.5 s:x". `Object.is` is needed because `String(-0)` is "0" in JavaScript. The value 2 ** 31
  // is one past the largest 32-bit signed integer. The script returns the first count that goes
  // wrong with the text seen, so a failure points at its place.
  const jsi::Value mismatch = run(*rt, R"((() => {
    const pool = [7, 2.5, 'x', { k: 3 }, undefined, true, null, -0, 2 ** 31, -4, 'y', { k: 9 }];
    const expected = (tag, args) => [tag, ...args.map(a =>
        typeof a === 'number' ? 'n:' + (Object.is(a, -0) ? '-0' : String(a))
        : typeof a === 'string' ? 's:' + a
        : a === null ? 'null'
        : typeof a === 'object' ? 'o:' + a.k
        : String(a))].join(' ');
    for (let n = 0; n <= pool.length; ++n) {
      const receiver = { tag: 'r' + n };
      const args = pool.slice(0, n);
      const seen = describe.apply(receiver, args);
      if (seen !== expected(receiver.tag, args)) return n + ': ' + seen;
    }
    return '';
  })())");
  EXPECT_EQ(mismatch.getString(*rt).utf8(*rt), "");
}

TEST(HostFunction, ArgumentsOutliveTheCallOnlyAsCopies) {
  auto rt = makeRuntime();
  // Shared between the test and the host function, so the copy made during the call can be read
  // after it.
  auto kept = std::make_shared<jsi::Value>();
  rt->global().setProperty(*rt, "keep",
                           jsi::Function::createFromHostFunction(
                               *rt, jsi::PropNameID::forAscii(*rt, "keep"), 1,
                               [kept](jsi::Runtime& rt, const jsi::Value&, const jsi::Value* args, size_t) {
                                 *kept = jsi::Value(rt, args[0]);
                                 return jsi::Value();
                               }));
  run(*rt, "keep({ answer: 42 })");
  // The script kept no reference to its object, so after this collection only the native copy can
  // have kept it alive.
  rt->collectGarbage();
  // The copy is emptied after this check while the runtime still exists. The host function shares
  // the holder, so clearing it does not have to wait until that function goes.
  EXPECT_EQ(kept->getObject(*rt).getProperty(*rt, "answer").getNumber(), 42);
  *kept = jsi::Value();
}

// Each host function is found again from its own function object, among many, and only from it; host
// functions are not constructors.
TEST(HostFunction, IsFoundFromItsFunctionAndIsNoConstructor) {
  auto rt = makeRuntime();
  std::vector<jsi::Function> made;
  // Each function returns its own index, so finding the wrong one among the twenty would give
  // another number.
  for (int i = 0; i < 20; ++i) {
    made.push_back(jsi::Function::createFromHostFunction(
        *rt, jsi::PropNameID::forAscii(*rt, "f"), 0,
        [i](jsi::Runtime&, const jsi::Value&, const jsi::Value*, size_t) { return jsi::Value(i); }));
  }
  rt->global().setProperty(*rt, "f7", made[7]);
  // Fetched again from the global object, so the lookup works from the JavaScript function and not
  // from the handle it was created with.
  jsi::Function again = rt->global().getPropertyAsFunction(*rt, "f7");
  ASSERT_TRUE(again.isHostFunction(*rt));
  EXPECT_EQ(again.getHostFunction(*rt)(*rt, jsi::Value(), nullptr, 0).getNumber(), 7);
  EXPECT_FALSE(run(*rt, "(function plain() {})").getObject(*rt).getFunction(*rt).isHostFunction(*rt));
  // Binding makes a new function object. It calls the host function but is not one itself, so it
  // must not be taken for one.
  EXPECT_FALSE(run(*rt, "f7.bind(null)").getObject(*rt).getFunction(*rt).isHostFunction(*rt));
  EXPECT_TRUE(run(*rt, "(() => { try { new f7(); return false; } catch (e) { return e instanceof TypeError; } })()")
                  .getBool());
  // Like other functions that cannot be constructed, it has no `prototype` property, and the
  // failed `new` has not spoilt the plain call.
  EXPECT_TRUE(run(*rt, "!('prototype' in f7) && f7() === 7").getBool());
}

TEST(HostFunction, CallsBackIntoJavaScriptAndErrorsComeBackOut) {
  auto rt = makeRuntime();
  rt->global().setProperty(*rt, "callBack",
                           jsi::Function::createFromHostFunction(
                               *rt, jsi::PropNameID::forAscii(*rt, "callBack"), 1,
                               [](jsi::Runtime& rt, const jsi::Value&, const jsi::Value* args, size_t) {
                                 return args[0].getObject(rt).getFunction(rt).call(rt, 20);
                               }));
  EXPECT_EQ(run(*rt, "callBack(x => x + 1)").getNumber(), 21);
  // The callback's error passes through native code that does not catch it. The script must get
  // back the same object, not a copy with the same text.
  EXPECT_TRUE(run(*rt, "(() => { const e = new Error('inner'); try { callBack(() => { throw e; }); } catch (c) { return c === e; } })()").getBool());
}

}  // namespace
}  // namespace tavrin::js::testing

namespace tavrin::js::testing {
namespace {

TEST(Errors, AJavaScriptGettersErrorReachesNativeCodeUnchanged) {
  auto rt = makeRuntime();
  // The script stores `marker` and evaluates to the object with the getter. The thrown value is a
  // plain object, so it would be lost if only real Errors were carried across.
  jsi::Object object = run(*rt,
                           "globalThis.marker = { reason: 'not an Error' };"
                           "({ get broken() { throw marker; } })")
                           .getObject(*rt);
  try {
    // The read runs the getter, so a plain property access from native code can throw and needs
    // the same care as a call.
    object.getProperty(*rt, "broken");
    FAIL() << "expected a JSError";
  } catch (const jsi::JSError& e) {
    EXPECT_TRUE(jsi::Value::strictEquals(*rt, e.value(), rt->global().getProperty(*rt, "marker")));
  }
}

// A text in UTF-16 units and the bytes it should read as in UTF-8. The title names the case in the
// test list.
struct Utf16Case {
  const char* title;
  std::u16string text;
  std::string utf8;
};

class Strings : public ::testing::TestWithParam<Utf16Case> {};

TEST_P(Strings, RoundTripThroughUtf16AndReadAsUtf8) {
  auto rt = makeRuntime();
  const Utf16Case& c = GetParam();
  jsi::String string = jsi::String::createFromUtf16(*rt, c.text);
  // UTF-16 comes back unit for unit, even for half of a surrogate pair. UTF-8 cannot hold such a
  // half, so there it reads as the replacement character.
  EXPECT_EQ(string.utf16(*rt), c.text);
  EXPECT_EQ(string.utf8(*rt), c.utf8);
  jsi::PropNameID name = jsi::PropNameID::forUtf16(*rt, c.text);
  EXPECT_EQ(name.utf16(*rt), c.text);
  // Going back from UTF-8 must give an equal string unless the text holds the replacement
  // character, as the unit it stands for can no longer be recovered. So "a", a lone surrogate and
  // "z" is let off this check alone.
  EXPECT_TRUE(jsi::String::strictEquals(*rt, jsi::String::createFromUtf8(*rt, c.utf8), string) ||
              c.utf8.find("\xef\xbf\xbd") != std::string::npos);
}

// The rows cover one, two and four bytes per character: the accented letters take two each, and
// the surrogate pair is a single character of four. The lone surrogate turns into the three bytes
// of the replacement character.
INSTANTIATE_TEST_SUITE_P(
    Cases, Strings,
    ::testing::Values(Utf16Case{"ascii", u"engine", "engine"},
                      Utf16Case{"latin1", u"d\u00e9j\u00e0", "d\xc3\xa9j\xc3\xa0"},
                      Utf16Case{"astral", u"\xd83d\xdc4b!", "\xf0\x9f\x91\x8b!"},
                      Utf16Case{"loneSurrogate", u"a\xd800z", "a\xef\xbf\xbdz"},
                      Utf16Case{"empty", u"", ""}),
    [](const auto& info) { return std::string(info.param.title); });

}  // namespace
}  // namespace tavrin::js::testing
