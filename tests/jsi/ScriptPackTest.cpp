// The script container: packed at build time, checked and evaluated at run time, every fault told apart.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "RuntimeFixture.h"
#include "packed_sample.pack.h"
#include "tavrin/js/ScriptPack.h"

namespace tavrin::js::testing {
namespace {

// Owns its bytes, so a pack built inside a test stays readable for as long as a shared pointer to
// the buffer exists.
class ByteBuffer : public jsi::Buffer {
 public:
  explicit ByteBuffer(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  size_t size() const override { return bytes_.size(); }
  const uint8_t* data() const override { return bytes_.data(); }

 private:
  std::vector<uint8_t> bytes_;
};

// Borrows its bytes without copying them: the memory behind the span must outlive the buffer and
// whoever shares it.
class SpanBuffer : public jsi::Buffer {
 public:
  explicit SpanBuffer(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  size_t size() const override { return bytes_.size(); }
  const uint8_t* data() const override { return bytes_.data(); }

 private:
  std::span<const uint8_t> bytes_;
};

// Makes each evaluation visible in the global object: the first gives 'ran 1' and the next in the
// same runtime 'ran 2', while an undefined counter shows that the script did not run.
constexpr const char* kSource = "var counter = (globalThis.counter || 0) + 1; 'ran ' + counter";

// The packing runtime is a temporary that is gone when this returns, so whatever loads the bytes
// is a different runtime with its own globals.
std::vector<uint8_t> packed() { return makeRuntime()->packScript(kSource, "counter.js"); }

TEST(ScriptPack, EmbeddedPackPassesTheChecksAndRuns) {
  auto rt = makeRuntime();
  ScriptPackLoad load = rt->loadScriptPack(std::make_shared<SpanBuffer>(tavrin::packed::packed_sample()), "sample.js");
  ASSERT_EQ(load.fault, ScriptPackFault::none) << load.reason;
  EXPECT_EQ(rt->evaluatePreparedJavaScript(load.script).getString(*rt).utf8(*rt), "packed script 6 \xe2\x80\x93 ok");
}

TEST(ScriptPack, APackMadeByOneRuntimeRunsInAnother) {
  auto bytes = std::make_shared<ByteBuffer>(packed());
  auto rt = makeRuntime();
  ScriptPackLoad load = rt->loadScriptPack(bytes, "counter.js");
  ASSERT_EQ(load.fault, ScriptPackFault::none) << load.reason;
  EXPECT_EQ(load.version, kScriptPackVersion);
  EXPECT_EQ(rt->evaluatePreparedJavaScript(load.script).getString(*rt).utf8(*rt), "ran 1");
  // One prepared script can be evaluated repeatedly; the counter left in the global object by the
  // previous run makes this one give 2.
  EXPECT_EQ(rt->evaluatePreparedJavaScript(load.script).getString(*rt).utf8(*rt), "ran 2");
  // evaluateJavaScript recognises a pack too.
  EXPECT_EQ(rt->evaluateJavaScript(bytes, "counter.js").getString(*rt).utf8(*rt), "ran 3");
}

// One way to spoil a pack: damage takes a valid pack by value and returns the bytes to load. The
// title becomes part of the test's name, so it must be unique and hold only letters, digits or
// underscores.
struct FaultCase {
  const char* title;
  std::function<std::vector<uint8_t>(std::vector<uint8_t>)> damage;
  ScriptPackFault fault;
  const char* reason;  // a part of the reason, when there is one
};

// Rewrites the cache and keeps the checksum right, so that only V8 can object.
std::vector<uint8_t> withCache(const std::vector<uint8_t>& pack, const std::function<void(std::vector<uint8_t>&)>& change) {
  const ScriptPackView view = readScriptPack(pack.data(), pack.size());
  // A copy, so that change may edit, resize or clear the cache without touching the pack it came
  // from.
  std::vector<uint8_t> cache(view.cache.begin(), view.cache.end());
  change(cache);
  // The engine string is carried over unchanged, so a rejection comes from the cache contents and
  // not from the engine mismatch that otherEngine sets up.
  return writeScriptPack(view.source, cache, view.engine);
}

class ScriptPackFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ScriptPackFaults, AreToldApartAndNothingRuns) {
  const FaultCase& c = GetParam();
  auto rt = makeRuntime();
  ScriptPackLoad load = rt->loadScriptPack(std::make_shared<ByteBuffer>(c.damage(packed())), "counter.js");
  EXPECT_EQ(load.fault, c.fault);
  // An empty expected reason is found at position 0 of any string, so cases that give "" check
  // only the kind of fault.
  EXPECT_NE(load.reason.find(c.reason), std::string::npos) << load.reason;
  EXPECT_EQ(load.script, nullptr);
  // Loading must not evaluate anything either: one run of kSource would have left counter at 1.
  EXPECT_TRUE(rt->global().getProperty(*rt, "counter").isUndefined());
}

// The cases move from the outside of the format inwards: magic, version, sizes, checksum, engine,
// then V8's own check of the cache. One byte too few or too many is a size fault, while a flipped
// byte keeps the length and is left to the checksum. For otherEngine, six bytes are copied so that
// the terminating zero follows the five characters of 9.9.9.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptPackFaults,
    ::testing::Values(
        FaultCase{"elevenBytes", [](auto) { return std::vector<uint8_t>(11, 'T'); }, ScriptPackFault::notAPack, ""},
        FaultCase{"noMagic", [](auto) { return std::vector<uint8_t>(200, 0x42); }, ScriptPackFault::notAPack, ""},
        FaultCase{"magicButShort", [](auto p) { p.resize(40); return p; }, ScriptPackFault::notAPack, ""},
        FaultCase{"otherVersion",
                  [](auto p) { p[8] = 2; return p; }, ScriptPackFault::wrongVersion, ""},
        FaultCase{"truncated", [](auto p) { p.pop_back(); return p; }, ScriptPackFault::damaged, "sizes"},
        FaultCase{"trailingBytes", [](auto p) { p.push_back(0); return p; }, ScriptPackFault::damaged, "sizes"},
        FaultCase{"sourceByteFlipped",
                  [](auto p) { p[sizeof(ScriptPackHeader) + 4] ^= 1; return p; }, ScriptPackFault::damaged, "checksum"},
        FaultCase{"cacheByteFlipped", [](auto p) { p[p.size() - 9] ^= 0x10; return p; }, ScriptPackFault::damaged,
                  "checksum"},
        FaultCase{"otherEngine",
                  [](auto p) { std::memcpy(p.data() + offsetof(ScriptPackHeader, engine), "9.9.9", 6); return p; },
                  ScriptPackFault::rejected, "made by V8 9.9.9"},
        FaultCase{"cacheFromOtherFlags",
                  [](auto p) { return withCache(p, [](auto& cache) { cache[12] ^= 0xff; }); }, ScriptPackFault::rejected,
                  "V8 rejected"},
        FaultCase{"emptyCache",
                  [](auto p) { return withCache(p, [](auto& cache) { cache.clear(); }); }, ScriptPackFault::rejected,
                  "V8 rejected"}),
    [](const auto& info) { return std::string(info.param.title); });

TEST(ScriptPack, TheFileVersionIsReportedForTheMessage) {
  auto pack = packed();
  // Byte 8 is the low byte of the version, so this makes it 7; the view must still report that
  // number although it refuses the pack.
  pack[8] = 7;
  const ScriptPackView view = readScriptPack(pack.data(), pack.size());
  EXPECT_EQ(view.fault, ScriptPackFault::wrongVersion);
  EXPECT_EQ(view.version, 7u);
}

TEST(ScriptPack, EvaluatingADamagedPackThrowsWithTheReason) {
  auto pack = packed();
  pack.pop_back();
  auto rt = makeRuntime();
  try {
    // Unlike loadScriptPack, which returns the fault, this call has only an exception to report it
    // with, so the reason must appear in the message.
    rt->evaluateJavaScript(std::make_shared<ByteBuffer>(pack), "counter.js");
    FAIL();
  } catch (const jsi::JSINativeException& e) {
    EXPECT_NE(std::string(e.what()).find("sizes do not fit"), std::string::npos) << e.what();
  }
}

TEST(ScriptPack, PackingASyntaxErrorFailsWithItsMessage) {
  auto rt = makeRuntime();
  try {
    // The source is compiled while packing, so a parse error surfaces here as a JSError carrying
    // V8's message, before any pack exists.
    rt->packScript("function (", "broken.js");
    FAIL();
  } catch (const jsi::JSError& e) {
    EXPECT_EQ(e.getMessage(), "Function statements require a function name");
  }
}

}  // namespace
}  // namespace tavrin::js::testing
