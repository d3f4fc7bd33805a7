// Every argument through which a program hands a binding bytes in place, attacked with views whose getters
// detach, shrink or replace the buffer while the binding reads them: each attack is told a clear error (or,
// for a view honestly detached, read as no bytes) and nothing reaches freed memory. The rows come from the
// bindings' own table, so an argument added there is attacked here the day it is added.
#include <gtest/gtest.h>

#include <string>

#include "HostHarness.h"
#include "SkiaRig.h"
#include "host/ByteArguments.h"
#include "media/PlayerExports.h"

namespace tavrin::player {
namespace {

// Views over a 65,536-byte WebGPU mapped range, which unmap() detaches, and the attacks on them. `Type` is the
// typed-array constructor the row takes.
constexpr const char* kAttacks = R"JS(
  globalThis.mapped = (Type) => {
    const gpu = gpuDevice.createBuffer({ size: 65536, usage: 2 | 4, mappedAtCreation: true });
    return { gpu, view: new Type(gpu.getMappedRange()) };
  };
  const lie = (view, getters) => {
    for (const [name, get] of Object.entries(getters)) Object.defineProperty(view, name, { get });
    return view;
  };
  globalThis.attacks = {
    byteLengthUnmaps: (Type) => {
      const { gpu, view } = mapped(Type);
      return lie(view, { byteLength() { gpu.unmap(); return 65536; } });
    },
    byteOffsetUnmaps: (Type) => {
      const { gpu, view } = mapped(Type);
      return lie(view, { byteOffset() { gpu.unmap(); return 0; }, byteLength: () => 65536 });
    },
    bufferUnmaps: (Type) => {
      const { gpu, view } = mapped(Type);
      const buffer = view.buffer;
      return lie(view, { buffer() { gpu.unmap(); return buffer; }, byteLength: () => 65536 });
    },
    bufferReplacedBySmallerOne: (Type) => lie(mapped(Type).view, { buffer: () => new ArrayBuffer(4) }),
    byteLengthPastTheBuffer: (Type) => lie(mapped(Type).view, { byteLength: () => 65540 }),
    byteOffsetAtTheEnd: (Type) => lie(mapped(Type).view, { byteOffset: () => 65536 }),
    bufferNotABuffer: (Type) => lie(mapped(Type).view, { buffer: () => ({ byteLength: 65536 }) }),
    detachedBeforeTheCall: (Type) => {
      const { gpu, view } = mapped(Type);
      gpu.unmap();
      return view;
    },
  };
  globalThis.told = (call) => {
    try {
      call();
      return 'answered';
    } catch (e) {
      return e.constructor.name + ': ' + e.message;
    }
  };
)JS";

// A thrown text as the program sees it: "Class: message", a text without a known class being a plain Error's.
std::string asThrown(const std::string& text) {
  for (const char* type : {"Error: ", "TypeError: ", "RangeError: ", "SyntaxError: "})
    if (text.rfind(type, 0) == 0) return text;
  return "Error: " + text;
}

const char* typeOf(const ByteArgument& argument) {
  return argument.form == ByteForm::uint8Array ? "Uint8Array" : "Float32Array";
}

std::string callWith(const ByteArgument& argument, const std::string& value) {
  std::string call = argument.call;
  call.replace(call.find('$'), 1, value);
  return call;
}

struct ByteAttacks : ::testing::Test {
  static inline testing::HostHarness* h = nullptr;
  static inline skiatest::TempFolder* folder = nullptr;

  static void SetUpTestSuite() {
    folder = new skiatest::TempFolder();
    HostConfig config;
    config.timeLimitMs = 60000;
    config.exports = std::make_shared<PlayerExports>(folder->path);
    h = new testing::HostHarness(config);
    ASSERT_FALSE(h->start());
    ASSERT_FALSE(h->run(skiatest::kRigHelpers));
    ASSERT_EQ(skiatest::runAsyncBody(*h, "await deviceOnce(); log.push('ok');"), "ok");
    ASSERT_FALSE(h->run(kAttacks));
    ASSERT_FALSE(h->run("globalThis.exportFolder = '" + folder->path + "';"));
  }
  static void TearDownTestSuite() {
    delete h;
    h = nullptr;
    delete folder;
    folder = nullptr;
  }

  static std::string told(const std::string& call) { return h->text("told(() => " + call + ")"); }
};

TEST_F(ByteAttacks, AReplayedListWhoseLengthGetterUnmapsItsRangeIsOutsideItsBuffer) {
  EXPECT_EQ(told("__tavrinSkia.replay(attacks.byteLengthUnmaps(Float32Array), [], [], null)"),
            "RangeError: a display list is outside its buffer");
  // The player goes on: the next replay reads its list and stops at the target.
  EXPECT_EQ(told("__tavrinSkia.replay(new Float32Array(4), [], [], null)"),
            "TypeError: a replay's target must be a player canvas");
}

TEST_F(ByteAttacks, EveryByteArgumentOfEveryBindingToldAClearErrorWhateverItsGettersDo) {
  struct Attack {
    const char* name;
    bool notABuffer;  // else the range leaves the buffer
  };
  const Attack attacks[] = {
      {"byteLengthUnmaps", false},      {"byteOffsetUnmaps", false},   {"bufferUnmaps", false},
      {"bufferReplacedBySmallerOne", false}, {"byteLengthPastTheBuffer", false}, {"byteOffsetAtTheEnd", false},
      {"bufferNotABuffer", true},
  };
  for (const ByteArgument& argument : kByteArguments) {
    // The video encoder's and decoder's inputs: this platform has neither, so no call reaches them.
    if (!*argument.call) continue;
    for (const Attack& attack : attacks) {
      const std::string value = std::string("attacks.") + attack.name + "(" + typeOf(argument) + ")";
      const std::string expected = attack.notABuffer ? asThrown(notBytesText(argument)) : asThrown(outsideText(argument));
      EXPECT_EQ(told(callWith(argument, value)), expected) << argument.name << ", " << attack.name;
    }
    // A view detached before the call holds no bytes, and reads as an empty view of its kind does.
    const std::string empty = std::string("new ") + typeOf(argument) + "(0)";
    EXPECT_EQ(told(callWith(argument, std::string("attacks.detachedBeforeTheCall(") + typeOf(argument) + ")")),
              told(callWith(argument, empty)))
        << argument.name;
  }
}

}  // namespace
}  // namespace tavrin::player
