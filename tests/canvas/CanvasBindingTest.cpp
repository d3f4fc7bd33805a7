// Player canvases and the "webgpu" install as the program sees them, without a GPU: what `create`, the side
// setters, `getContext`, `present` and `read` answer, the property layout, the globals, the release of a
// canvas's state on the JS thread and a restarted runtime's fresh WebGPU state.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "HostHarness.h"
#include "gpu/PlayerCanvasContext.h"
#include "gpu/PlayerWebGpu.h"
#include "host/PlayerInstallers.h"
#include "tavrin/js/V8Runtime.h"

namespace tavrin::player {
namespace {

using testing::evaluate;
using testing::HostHarness;

// Tables of two and of three entries go into the same config field, which therefore refers to a
// table rather than owning one. Static storage keeps the table valid for as long as a host uses
// it.
constexpr std::array<PlayerBindingInstaller, 2> kCanvasInstallers = {{
    {"globals", &installPlayerGlobals},
    {"webgpu", &installWebGpu},
}};

HostConfig canvasConfig(PresentFunction present = {}) {
  HostConfig config;
  config.timeLimitMs = 5000;
  config.installers = kCanvasInstallers;
  config.present = std::move(present);
  return config;
}

// The expression's value, or the thrown error as "<constructor>|<message>".
std::string outcome(HostHarness& h, const std::string& expression) {
  // The arrow function turns a throw into a plain string, so values and errors are compared alike.
  // The errors expected below are of class Error with the type name inside the message, hence
  // texts such as "Error|TypeError: ...".
  return h.text("(() => { try { return " + expression +
                "; } catch (e) { return e.constructor.name + '|' + e.message; } })()");
}

TEST(CanvasCreate, ReadsTheWidthThenTheHeightAsWholePixels) {
  const char* kType = "Error|TypeError: a canvas needs a width and a height";
  const char* kRange = "Error|RangeError: a canvas side must be a whole number of pixels";
  // The width is judged completely before the height, so (NaN, 'x') is a range error and ('x',
  // NaN) a type error. Fractions are cut, 10.7 to 10, and the largest side is 4294967295, the top
  // of 32 bits. A string is refused here, although the side setters convert one.
  const struct {
    const char* arguments;
    std::string expected;
  } cases[] = {
      {"0, 0", "0x0"},           {"-0, 5", "0x5"},     {"10.7, 3.2", "10x3"}, {"4294967295, 1", "4294967295x1"},
      {"4294967296, 1", kRange}, {"NaN, 1", kRange},   {"-1, 1", kRange},     {"Infinity, 1", kRange},
      {"1, -Infinity", kRange},  {"640", kType},       {"", kType},           {"'5', 5", kType},
      {"5, null", kType},        {"NaN, 'x'", kRange},  // the width is reported first
      {"'x', NaN", kType},
  };
  HostHarness h(canvasConfig());
  ASSERT_FALSE(h.start());
  for (const auto& c : cases) {
    EXPECT_EQ(
        outcome(h, std::string("((c) => c.width + 'x' + c.height)(__tavrinCanvases.create(") + c.arguments + "))"),
        c.expected)
        << c.arguments;
  }
}

TEST(CanvasSides, SettersStoreTheWholePartClampedAndBadValuesAsZero) {
  // A setter converts its value to a number first, which is why '12', true and [7] store 12, 1 and
  // 7. Finite values are then cut and clamped, so 1e12 stores 4294967295, but Infinity is not
  // clamped: it counts as bad and stores 0.
  const struct {
    const char* value;
    const char* stored;
  } cases[] = {
      {"10.9", "10"}, {"-5", "0"},       {"NaN", "0"}, {"'abc'", "0"}, {"1e12", "4294967295"},
      {"'12'", "12"}, {"Infinity", "0"}, {"-0", "0"},  {"true", "1"},  {"4294967295.5", "4294967295"},
      {"null", "0"},  {"[7]", "7"},
  };
  HostHarness h(canvasConfig());
  ASSERT_FALSE(h.start());
  ASSERT_FALSE(h.run("globalThis.c = __tavrinCanvases.create(3, 4);"));
  for (const char* side : {"width", "height"}) {
    for (const auto& c : cases) {
      // No row expects 3 or 4, so a setter that did nothing cannot pass, not even where 0 is
      // expected.
      ASSERT_FALSE(h.run("c.width = 3; c.height = 4;"));
      // The value of an assignment expression is its right side, here 10.9, so the side is read
      // again to get what was stored.
      EXPECT_EQ(h.text(std::string("(c.") + side + " = " + c.value + ", c." + side + ")"), c.stored)
          << side << " = " << c.value;
    }
    // A setter called without an argument converts undefined.
    EXPECT_EQ(h.text(std::string("(Object.getOwnPropertyDescriptor(c, '") + side + "').set.call(c), c." + side + ")"),
              "0");
  }
}

TEST(CanvasObjects, PropertiesFunctionsAndGlobalsHaveTheirLayout) {
  HostHarness h(canvasConfig());
  ASSERT_FALSE(h.start());
  // describe writes a property as one line: its kind, each function's name and parameter count,
  // then the flags that are set. An accessor has no writable flag, so a lone [enumerable] on a
  // side means that a script can neither redefine nor delete it.
  ASSERT_FALSE(h.run(R"JS(
    globalThis.c = __tavrinCanvases.create(8, 8);
    globalThis.ctx = c.getContext('webgpu');
    globalThis.describe = (object, name) => {
      const d = Object.getOwnPropertyDescriptor(object, name);
      if (!d) return 'missing';
      const flags = ['enumerable', 'configurable', 'writable'].filter((f) => d[f]).join(' ');
      const fn = (f) => f.name + '/' + f.length;
      if (d.get) return 'accessor ' + fn(d.get) + ' ' + fn(d.set) + ' [' + flags + ']';
      return (typeof d.value === 'function' ? 'function ' + fn(d.value) : typeof d.value) + ' [' + flags + ']';
    };
  )JS"));
  // "object []" marks the links between canvas and context: with no flag set, a script cannot
  // replace or delete them, and Object.keys skips them. The globals lack only the enumerable flag,
  // so a script may replace them.
  const struct {
    const char* object;
    const char* name;
    const char* expected;
  } cases[] = {
      {"c", "width", "accessor width/0 width/1 [enumerable]"},
      {"c", "height", "accessor height/0 height/1 [enumerable]"},
      {"c", "getContext", "function getContext/1 [enumerable configurable writable]"},
      {"c", "__tavrinContext", "object []"},
      {"ctx", "configure", "function configure/1 [enumerable configurable writable]"},
      {"ctx", "unconfigure", "function unconfigure/0 [enumerable configurable writable]"},
      {"ctx", "getCurrentTexture", "function getCurrentTexture/0 [enumerable configurable writable]"},
      {"ctx", "getConfiguration", "function getConfiguration/0 [enumerable configurable writable]"},
      {"ctx", "canvas", "object []"},
      {"__tavrinCanvases", "create", "function create/2 [enumerable configurable writable]"},
      {"__tavrinCanvases", "present", "function present/1 [enumerable configurable writable]"},
      {"__tavrinCanvases", "read", "function read/1 [enumerable configurable writable]"},
      {"globalThis", "navigator", "object [configurable writable]"},
      {"globalThis", "GPUBufferUsage", "object [configurable writable]"},
      {"globalThis", "GPUMapMode", "object [configurable writable]"},
      {"globalThis", "GPUShaderStage", "object [configurable writable]"},
      {"globalThis", "GPUTextureUsage", "object [configurable writable]"},
      {"globalThis", "__tavrinCanvases", "object [configurable writable]"},
      {"navigator", "gpu", "object [enumerable configurable writable]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(h.text(std::string("describe(") + c.object + ", '" + c.name + "')"), c.expected)
        << c.object << "." << c.name;
  EXPECT_EQ(h.text("Object.keys(c).join(',') + ' ' + Object.keys(ctx).join(',')"),
            "width,height,getContext configure,unconfigure,getCurrentTexture,getConfiguration");
  EXPECT_EQ(h.text("[c.__tavrinContext === ctx, ctx.canvas === c].join(',')"), "true,true");
  EXPECT_EQ(h.text("['navigator', 'GPUBufferUsage', 'GPUMapMode', 'GPUShaderStage', 'GPUTextureUsage',"
                   " '__tavrinCanvases'].filter((n) => Object.keys(globalThis).includes(n)).join(',')"),
            "");
  EXPECT_EQ(h.text("Object.keys(navigator).join(',')"), "gpu");
  // Within a group each constant is a single bit of its own, so usages can be combined: COPY_DST
  // with VERTEX is 8 + 32 = 40.
  EXPECT_EQ(h.text("[GPUBufferUsage, GPUMapMode, GPUShaderStage, GPUTextureUsage]"
                   ".map((n) => Object.entries(n).map(([k, v]) => k + '=' + v).join(' ')).join(' | ')"),
            "MAP_READ=1 MAP_WRITE=2 COPY_SRC=4 COPY_DST=8 INDEX=16 VERTEX=32 UNIFORM=64 STORAGE=128 INDIRECT=256 "
            "QUERY_RESOLVE=512 | READ=1 WRITE=2 | VERTEX=1 FRAGMENT=2 COMPUTE=4 | COPY_SRC=1 COPY_DST=2 "
            "TEXTURE_BINDING=4 STORAGE_BINDING=8 RENDER_ATTACHMENT=16");
}

// Plants a navigator for the "webgpu" installer to find. It has no native state to keep, so it
// returns null, and the start must still succeed.
std::shared_ptr<void> installEarlierNavigator(jsi::Runtime& rt, const PlayerBindingContext&) {
  evaluate(rt, "globalThis.navigator = { userAgent: 'earlier' };");
  return nullptr;
}

TEST(CanvasInstall, ReplacesAnEarlierNavigatorWithOneHoldingOnlyTheGpu) {
  // The order carries the test: "earlier" must run before "webgpu", or there would be no navigator
  // to replace.
  static const std::array<PlayerBindingInstaller, 3> table = {{
      {"globals", &installPlayerGlobals},
      {"earlier", &installEarlierNavigator},
      {"webgpu", &installWebGpu},
  }};
  HostConfig config = canvasConfig();
  config.installers = table;
  HostHarness h(config);
  ASSERT_FALSE(h.start());
  // getOwnPropertyNames also lists non-enumerable properties, so a userAgent left over from the
  // earlier object would show either way.
  EXPECT_EQ(h.text("Object.getOwnPropertyNames(navigator).join(',') + ' ' + typeof navigator.gpu.requestAdapter"),
            "gpu function");
}

TEST(CanvasContext, GetContextAnswersOnlyWebgpuAndAlwaysTheSameObject) {
  HostHarness h(canvasConfig());
  ASSERT_FALSE(h.start());
  ASSERT_FALSE(h.run("globalThis.c = __tavrinCanvases.create(2, 2);"));
  // The name must be exactly the string 'webgpu': other letter case gives null, and so does an
  // array that would convert to the same text.
  const struct {
    const char* call;
    const char* expected;
  } cases[] = {
      {"c.getContext('2d')", "null"},
      {"c.getContext()", "null"},
      {"c.getContext('WebGPU')", "null"},
      {"c.getContext(['webgpu'])", "null"},
      {"c.getContext.call({}, 'webgpu')", "undefined"},  // `this` is asked, not the canvas it came from
      {"c.getContext('webgpu') === c.getContext('webgpu')", "true"},
      {"c.getContext('webgpu') === c.__tavrinContext", "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.text(c.call), c.expected) << c.call;

  h.onJs([&] {
    ASSERT_FALSE(h.host->run([](jsi::Runtime& rt) {
      const std::shared_ptr<PlayerCanvasState> canvas = readPlayerCanvas(rt, evaluate(rt, "c"));
      ASSERT_TRUE(canvas);
      EXPECT_EQ(canvas->width, 2u);
      // None of these values is a canvas: the context, a plain object with the right property
      // names, an object with other native state and a number each give null instead of throwing.
      EXPECT_FALSE(readPlayerCanvas(rt, evaluate(rt, "c.getContext('webgpu')")));
      EXPECT_FALSE(readPlayerCanvas(rt, evaluate(rt, "({ width: 2, height: 2 })")));
      EXPECT_FALSE(readPlayerCanvas(rt, evaluate(rt, "navigator.gpu")));  // native state of another kind
      EXPECT_FALSE(readPlayerCanvas(rt, jsi::Value(2)));
      EXPECT_NE(readPlayerCanvas(rt, evaluate(rt, "__tavrinCanvases.create(1, 1)"))->id, canvas->id);
    }));
  });
}

TEST(CanvasContext, AnUnconfiguredContextRefusesOrAnswersNothing) {
  HostHarness h(canvasConfig());
  ASSERT_FALSE(h.start());
  ASSERT_FALSE(h.run("globalThis.c = __tavrinCanvases.create(2, 2); globalThis.ctx = c.getContext('webgpu');"));
  // The rows share one context and none of them configures it. configure first asks for an object,
  // then converts the device, so a missing device and an empty object fail with the same text. For
  // read, a canvas with nothing to read gives null, while a value that is not a canvas throws.
  const struct {
    const char* call;
    const char* expected;
  } cases[] = {
      {"ctx.getCurrentTexture()", "Error|InvalidStateError: the canvas context is not configured"},
      {"ctx.getConfiguration()", "null"},
      {"ctx.configure()", "Error|TypeError: configure needs a configuration"},
      {"ctx.configure('bgra8unorm')", "Error|TypeError: configure needs a configuration"},
      {"ctx.configure({ format: 'bgra8unorm' })", "Error|Exception in HostFunction: Failed to convert GPUDevice"},
      {"ctx.configure({ device: {}, format: 'bgra8unorm' })",
       "Error|Exception in HostFunction: Failed to convert GPUDevice"},
      {"(ctx.unconfigure(), ctx.getConfiguration())", "null"},
      {"__tavrinCanvases.read(c)", "null"},
      {"__tavrinCanvases.read(ctx)", "Error|TypeError: only a player canvas can be read back"},
      {"__tavrinCanvases.read()", "Error|TypeError: only a player canvas can be read back"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(h, c.call), c.expected) << c.call;
}

TEST(CanvasPresent, RefusesWhatIsNotACanvasAndMapsTheHooksAnswer) {
  // The hook captures these by reference. They are declared before the harness, so they outlive
  // it.
  int calls = 0;
  int answer = 0;
  bool sawCanvas = false;
  HostHarness h(canvasConfig([&](jsi::Runtime& rt, const jsi::Value& value) {
    ++calls;
    sawCanvas = readPlayerCanvas(rt, value) != nullptr;
    return static_cast<PresentResult>(answer);
  }));
  ASSERT_FALSE(h.start());
  ASSERT_FALSE(h.run("globalThis.c = __tavrinCanvases.create(2, 2);"));
  const char* kRefused = "Error|TypeError: only a player canvas can be presented";
  for (const char* call : {"__tavrinCanvases.present({})", "__tavrinCanvases.present()",
                           "__tavrinCanvases.present(c.getContext('webgpu'))"})
    EXPECT_EQ(outcome(h, call), kRefused) << call;
  EXPECT_EQ(calls, 0);
  // 0 and 1 have answers of their own, while 2 and the unknown 7 share "unshown". The cast in the
  // hook is what lets a number like 7 through.
  const std::pair<int, const char*> answers[] = {{0, "presented"}, {1, "skipped"}, {2, "unshown"}, {7, "unshown"}};
  for (const auto& [value, text] : answers) {
    answer = value;
    EXPECT_EQ(h.text("__tavrinCanvases.present(c)"), text) << value;
  }
  EXPECT_EQ(calls, 4);
  EXPECT_TRUE(sawCanvas);

  // Without a hook the canvas check still comes first: a plain object is refused, and a real
  // canvas gets "unshown".
  HostHarness unhooked(canvasConfig());
  ASSERT_FALSE(unhooked.start());
  EXPECT_EQ(outcome(unhooked, "__tavrinCanvases.present({})"), kRefused);
  EXPECT_EQ(unhooked.text("__tavrinCanvases.present(__tavrinCanvases.create(1, 1))"), "unshown");
}

TEST(CanvasRelease, AStateDroppedOnAnotherThreadDiesOnTheJsThread) {
  HostHarness h(canvasConfig());
  ASSERT_FALSE(h.start());
  std::shared_ptr<PlayerCanvasState> held;
  std::weak_ptr<rnwgpu::GPUTexture> texture;
  h.onJs([&] {
    ASSERT_FALSE(h.host->run([&](jsi::Runtime& rt) {
      held = readPlayerCanvas(rt, evaluate(rt, "__tavrinCanvases.create(4, 4)"));
      // A binding object the state owns tells when the state itself goes, and on which thread.
      held->currentTexture = std::make_shared<rnwgpu::GPUTexture>(wgpu::Texture(), "");
      texture = held->currentTexture;
      // The canvas object is unreachable once evaluate has returned. Collecting it now gives up
      // its reference to the state, so that held is the last one and dropping it really starts a
      // release.
      static_cast<js::V8Runtime&>(rt).collectGarbage();
    }));
  });
  ASSERT_TRUE(held);
  uint64_t queuedBefore = 0;
  uint64_t releasedBefore = 0;
  WebGpuReleaseStats before;
  // The other thread drops the state while the JS thread is busy with a unit of work, so no drain can run
  // between the drop and the checks.
  h.onJs([&] {
    queuedBefore = h.host->releases()->queued();
    releasedBefore = h.host->releases()->released();
    before = readWebGpuReleaseStats();
    // Moving held into the lambda leaves the thread with the last reference, and mutable lets the
    // lambda reset it. The join makes sure the drop is over before the checks run.
    std::thread([state = std::move(held)]() mutable { state.reset(); }).join();
    // The other thread only handed the last reference over.
    EXPECT_FALSE(texture.expired());
    EXPECT_EQ(h.host->releases()->queued(), queuedBefore + 1);
  });
  // The drain after that unit released it.
  EXPECT_TRUE(texture.expired());
  EXPECT_EQ(h.host->releases()->released(), releasedBefore + 1);
  const WebGpuReleaseStats after = readWebGpuReleaseStats();
  // The one additional destroyed object is the texture, and the unchanged off-thread count shows
  // that it died on the JS thread.
  EXPECT_EQ(after.objectsDestroyed, before.objectsDestroyed + 1);
  EXPECT_EQ(after.objectsDestroyedOffJsThread, before.objectsDestroyedOffJsThread);
}

TEST(CanvasRelease, ARestartedRuntimeGetsNewWebGpuStateAndTheOldOneIsFreed) {
  HostHarness h(canvasConfig());
  std::weak_ptr<PlayerWebGpu> first;
  std::weak_ptr<PlayerGpu> firstGpu;
  // Start, stop and restart happen in one unit on the JS thread. The strong pointer found lasts
  // through the restart, so the weak pointers are checked only after this lambda has returned.
  h.onJs([&] {
    ASSERT_FALSE(h.host->start());
    const std::shared_ptr<PlayerWebGpu> found = findPlayerWebGpu(*h.host->runtime());
    ASSERT_TRUE(found && found->gpu && found->pump);
    first = found;
    firstGpu = found->gpu;
    // Leaves native functions and objects reachable from the old runtime's global, so the stop has
    // to free the state despite script references that were never cleared.
    evaluate(*h.host->runtime(), "globalThis.kept = [__tavrinCanvases.read, navigator.gpu];");
    h.host->stop();
    ASSERT_FALSE(h.host->start());
  });
  EXPECT_TRUE(first.expired());
  EXPECT_TRUE(firstGpu.expired());
  h.onJs([&] {
    const std::shared_ptr<PlayerWebGpu> second = findPlayerWebGpu(*h.host->runtime());
    EXPECT_TRUE(second);
  });
  // A runtime the installer never ran in finds nothing.
  auto bare = js::V8Runtime::create();
  EXPECT_FALSE(findPlayerWebGpu(*bare));
}

TEST(CanvasNumbers, UsageIsCutToItsLow32BitsLikeToUint32) {
  const double inf = std::numeric_limits<double>::infinity();
  // The number is cut toward zero, then taken modulo 4294967296: -4294967297 becomes 4294967295,
  // and 4294967297.9 becomes 1. NaN and the infinities give 0. 1e300 gives 0 because a double that
  // large is a multiple of 2^32, and the last literal is stored as 2^53, which is one as well.
  const std::pair<double, uint32_t> cases[] = {
      {16, 16},
      {-1, 4294967295u},
      {4294967296.0, 0},
      {4294967297.9, 1},
      {-4294967297.0, 4294967295u},
      {-0.5, 0},
      {1e300, 0},
      {std::nan(""), 0},
      {inf, 0},
      {-inf, 0},
      {2147483648.5, 2147483648u},
      {9007199254740993.0, 0},
  };
  for (const auto& [number, expected] : cases) EXPECT_EQ(toUint32(number), expected) << number;
}

}  // namespace
}  // namespace tavrin::player
