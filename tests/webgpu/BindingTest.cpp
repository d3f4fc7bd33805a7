// The binding's GPU, adapters and devices over the player's provider, on Mesa's software adapter: one live
// device, loss and uncaptured errors reaching the program, and the import and queue methods' refusals.
// One runtime serves the suite; every device costs time.
#include <gtest/gtest.h>

#include "GpuTestLoop.h"
#include "gpu/GpuBinding.h"
#include "gpu/PlayerGpu.h"

namespace tavrin::player::gputest {
namespace {

using rnwgpu::GPU;

// Shares one loop, one runtime and one provider among its tests, so the live device, the counters
// and the warnings carry over from test to test. Tests therefore compare counters with a value
// read at their start. Scripts go through run(), which drives the loop until no task is left and
// returns what the script logged.
struct BindingSuite : ::testing::Test {
  static inline GpuTestLoop* loop = nullptr;
  // Filled by the provider's warning callback. A test that checks it clears it first, since
  // earlier tests may have added lines.
  static inline std::vector<std::string>* warnings = nullptr;
  static inline std::shared_ptr<PlayerGpu> gpu;

  static void SetUpTestSuite() {
    // The order matters: the provider is built on the loop's runtime, its callback writes to the
    // warnings vector, and the loop starts on the provider's instance.
    loop = new GpuTestLoop();
    warnings = new std::vector<std::string>();
    gpu = std::make_shared<PlayerGpu>(*loop->runtime, false,
                                      [](std::string_view level, std::string_view message) {
                                        warnings->push_back(std::string(level) + ": " + std::string(message));
                                      },
                                      0);
    loop->start(gpu->instance());
    jsi::Runtime& rt = *loop->runtime;
    rnwgpu::async::installAsyncMethods(rt, loop->context);
    jsi::Object navigator(rt);
    // Installs the wrapper as navigator.gpu, so the scripts reach the binding the way a program
    // would.
    navigator.setProperty(rt, "gpu", GPU::create(rt, std::make_shared<GPU>(gpu)));
    rt.global().setProperty(rt, "navigator", navigator);
    // The helper destroys one device on each call, either the live one or one made for the
    // purpose. Tests that count losses have to include it.
    loop->eval(R"JS(
      globalThis.log = [];
      // The live device is destroyed first, so that the next request makes a new one.
      globalThis.freshDevice = async (descriptor) => {
        const adapter = await navigator.gpu.requestAdapter();
        (await adapter.requestDevice()).destroy();
        return adapter.requestDevice(descriptor);
      };
    )JS");
  }
  // Resetting gpu drops the suite's own reference; the script's GPU object was handed the same
  // provider and goes with the runtime. The warnings go last because the callback could still
  // write to them while the loop is torn down.
  static void TearDownTestSuite() {
    gpu.reset();
    delete loop;
    delete warnings;
  }

  // Runs an async body as one task and then every task it leads to.
  std::string run(const std::string& body) {
    loop->eval("log = []");
    // Wraps the body in an async function so that it may use await. A throw or rejection becomes a
    // log line starting with "error: ". The done flag is cleared first, or the value left by the
    // previous run would hide a body that never finishes.
    loop->task("globalThis.done = false; (async () => {" + body +
               "})().catch((e) => log.push('error: ' + e.message)).finally(() => { done = true; });");
    // Follow-ups keep coming while a promise is owed: a body that never ends stops here.
    for (int tasks = 0; tasks < 100000 && loop->next(); ++tasks) {
    }
    // A non-fatal check, since GoogleTest's fatal assertions need a function that returns void. On
    // failure it prints the log gathered so far, which shows how far the body came.
    EXPECT_EQ(loop->text("String(done)"), "true") << loop->text("log.join('\\n')");
    return loop->text("log.join('\\n')");
  }
};

// Requests share the live device, whichever adapter they come from, and the options of a later
// request do not change it. The second request asks for float32-blendable but gets the device made
// without it. Once that device is destroyed, the same feature is honoured, and the 5 in the
// feature list, which is not a string, does no harm.
TEST_F(BindingSuite, OneLiveDeviceAnswersEveryRequestUntilItIsDestroyed) {
  uint64_t created = gpu->stats().devicesCreated;
  EXPECT_EQ(run(R"JS(
    const adapter = await navigator.gpu.requestAdapter();
    const lowPower = await navigator.gpu.requestAdapter({ powerPreference: 'low-power' });
    log.push('same kind ' + (adapter.info.description === lowPower.info.description));
    const old = await adapter.requestDevice();
    old.destroy();
    const [first, second] = await Promise.all([adapter.requestDevice(),
        lowPower.requestDevice({ label: 'other', requiredFeatures: ['float32-blendable'] })]);
    log.push('one device ' + (first === second) + ' ' + first.features.has('float32-blendable'));
    first.destroy();
    const next = await adapter.requestDevice({ requiredFeatures: [5, 'float32-blendable'] });
    log.push('new device ' + (next !== first) + ' ' + next.features.has('float32-blendable'));
  )JS"),
            "same kind true\none device true false\nnew device true true");
  // The three are old, the device shared by first and second, and next. The sum needs a start
  // without a live device, since old would otherwise be an existing one.
  EXPECT_EQ(gpu->stats().devicesCreated, created + 3);
}

// The refusal is a synchronous throw and not a rejected promise: the script does not await the
// call, so its catch block would miss a rejection.
TEST_F(BindingSuite, TheRemovedFeatureNameThrowsAndRequestsNothing) {
  uint64_t created = gpu->stats().devicesCreated;
  EXPECT_EQ(run(R"JS(
    const adapter = await navigator.gpu.requestAdapter();
    try { adapter.requestDevice({ requiredFeatures: ['rnwebgpu/native-texture'] }); log.push('no throw'); }
    catch (e) { log.push(e.message); }
  )JS"),
            "Exception in HostFunction: requestDevice: the 'rnwebgpu/native-texture' feature has been removed. Native "
            "frame import is enabled by default whenever the adapter supports it; drop the name from "
            "requiredFeatures.");
  EXPECT_EQ(gpu->stats().devicesCreated, created);
}

// A provider whose device requests fail without a text.
struct SilentlyFailingProvider final : rnwgpu::GpuProvider {
  // Supplies a working instance and adapter, so that a request gets as far as creating the device
  // and fails there. It must be set before the provider is used.
  std::shared_ptr<PlayerGpu> real;
  wgpu::Instance instance() override { return real->instance(); }
  wgpu::Adapter adapter() override { return real->adapter(); }
  // With no live device to hand out, the request has to go on to createDevice.
  std::shared_ptr<rnwgpu::GPUDevice> liveDevice() override { return nullptr; }
  // Returns a null device and leaves the error string untouched, which is the case without a text.
  wgpu::Device createDevice(const wgpu::DeviceDescriptor&, std::string&) override { return {}; }
  void adoptDevice(std::shared_ptr<rnwgpu::GPUDevice>) override {}
};

// The provider gives no reason, so the promise must reject with the binding's fallback message.
// The "error: " in front comes from run().
TEST_F(BindingSuite, AFailureWithoutTextRejectsWithTheBindingsOwn) {
  jsi::Runtime& rt = *loop->runtime;
  auto provider = std::make_shared<SilentlyFailingProvider>();
  provider->real = gpu;
  // Uses a global of its own, so navigator.gpu keeps the working provider for the other tests.
  rt.global().setProperty(rt, "failingGpu", GPU::create(rt, std::make_shared<GPU>(provider)));
  EXPECT_EQ(run("await (await failingGpu.requestAdapter()).requestDevice();"), "error: Failed to request device");
}

// Destroys one device and forces the loss of another. The settled flag is read straight after
// destroy(), still in the same task, and must be false. The await then resumes in a later task
// with the reason and message. Reading device.lost twice must give the same promise, or a program
// could wait on one that never settles.
TEST_F(BindingSuite, LostPromisesSettleInALaterTaskWithTheFirstLoss) {
  // The baseline holds whether or not an earlier test left a device alive, because freshDevice
  // destroys exactly one in both cases.
  uint64_t lostBefore = gpu->stats().devicesLost;
  warnings->clear();
  EXPECT_EQ(run(R"JS(
    const device = await freshDevice();
    const lost = device.lost;
    log.push('same promise ' + (lost === device.lost));
    let settled = false;
    lost.then((info) => { settled = true; });
    device.destroy();
    log.push('settled at once ' + settled);
    const info = await lost;
    log.push([info.__brand, info.reason, info.message].join(' '));
    const forced = await freshDevice();
    forced.forceLossForTesting();
    const late = await forced.lost;
    log.push([late.reason, late.message].join(' '));
  )JS"),
            "same promise true\nsettled at once false\nGPUDeviceLostInfo destroyed device was destroyed\n"
            "unknown forceLossForTesting invoked from JS");
  // The forced loss counts and warns once; the three destroyed devices (two by freshDevice) count without
  // a warning, and the destruction after the forced loss is not counted again.
  EXPECT_EQ(*warnings, std::vector<std::string>{"warn: the GPU device was lost (unknown): forceLossForTesting invoked from JS"});
  EXPECT_EQ(gpu->stats().devicesLost, lostBefore + 4);
}

// Two invalid buffers give two errors, and each error runs through the list in order: first,
// throwing, twice, twice. That makes six recorded events. A listener added twice is called twice,
// one that throws does not stop those after it, a removed one stays silent, and a call without a
// listener is ignored.
TEST_F(BindingSuite, UncapturedErrorsReachEveryListenerInOrderInLaterTasks) {
  // The capture has to begin before the script runs, since the binding writes its error lines
  // while the tasks run.
  testing::internal::CaptureStderr();
  // A buffer with usage 0 fails validation, which is a cheap way to raise an error that nothing
  // captures. The events go to a global list of their own because they arrive after the body has
  // logged its line. Keeping the device in errorDevice stops garbage collection from taking it
  // before they are delivered.
  EXPECT_EQ(run(R"JS(
    const device = await freshDevice();
    globalThis.events = [];
    const first = (e) => events.push('first ' + e.type + ' ' + e.error.__brand + ' ' + (typeof e.error.message));
    const throwing = () => { throw new Error('listener broke'); };
    const twice = (e) => events.push('twice ' + e.error.__brand);
    const removed = () => events.push('removed');
    device.addEventListener('uncapturederror', first);
    device.addEventListener('uncapturederror', throwing);
    device.addEventListener('uncapturederror', twice);
    device.addEventListener('uncapturederror', twice);
    device.addEventListener('uncapturederror', removed);
    device.removeEventListener('uncapturederror', removed);
    device.addEventListener('uncapturederror');
    device.createBuffer({ size: 4, usage: 0 });
    device.createBuffer({ size: 8, usage: 0 });
    log.push('in the task ' + events.length);
    globalThis.errorDevice = device;
  )JS"),
            "in the task 0");
  std::string err = testing::internal::GetCapturedStderr();
  // The events are grouped by error, not by listener: all listeners hear of the first buffer
  // before any hears of the second.
  EXPECT_EQ(loop->text("events.join('|')"),
            "first uncapturederror GPUValidationError string|twice GPUValidationError|twice GPUValidationError|"
            "first uncapturederror GPUValidationError string|twice GPUValidationError|twice GPUValidationError");
  // The exception from the listener ends up on standard error, along with the validation errors,
  // which are written even though listeners exist.
  EXPECT_NE(err.find("Error in uncapturederror listener: "), std::string::npos) << err;
  EXPECT_NE(err.find("listener broke"), std::string::npos) << err;
  EXPECT_NE(err.find("Validation: "), std::string::npos) << err;
}

// Without a listener the error neither rejects anything nor reaches the script, so the log stays
// empty. The absence of the word "listener" shows that no listener failure was reported either.
TEST_F(BindingSuite, AnErrorWithoutListenersIsOnlyWrittenToStandardError) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(run("const device = await freshDevice(); device.createBuffer({ size: 4, usage: 0 });"), "");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Validation: "), std::string::npos) << err;
  EXPECT_EQ(err.find("listener"), std::string::npos) << err;
}

// Each attempt logs one line, so the results line up with the expected list by position. For
// drawElementImageToTexture the lines also show the order of the checks: the source dictionary,
// its source member, whether that resolves to a view, and then the destination. A source of 'view'
// with a destination fails on the view, while 7 without a destination passes the view check and
// fails on the destination.
TEST_F(BindingSuite, ImportsAndQueueCopiesRefuseWithTheirTexts) {
  const std::string prefix = "Exception in HostFunction: ";
  std::string out = run(R"JS(
    const device = await freshDevice();
    const attempt = (f) => { try { f(); log.push('no throw'); } catch (e) { log.push(e.message); } };
    attempt(() => device.importExternalTexture({}));
    attempt(() => device.importExternalTexture({ source: {} }));
    const queue = device.queue;
    attempt(() => queue.copyExternalImageToTexture({ source: {} }, { texture: null }, [1, 1]));
    attempt(() => queue.drawElementImageToTexture());
    attempt(() => queue.drawElementImageToTexture({}, {}));
    attempt(() => queue.drawElementImageToTexture({ source: 'view' }, {}));
    attempt(() => queue.drawElementImageToTexture({ source: 7 }));
    attempt(() => queue.drawElementImageToTexture({ source: 7 }, {}));
    attempt(() => queue.drawElementImageToTexture({ source: { current: { __nativeTag: 7 } } }, {}));
    attempt(() => queue.drawElementImageToTexture({ source: { current: { current: { __nativeTag: 7 } } } }, {}));
    attempt(() => queue.drawElementImageToTexture({ source: { current: { current: 7 } } }, {}));
  )JS");
  const std::string view =
      "drawElementImageToTexture: `source` must be a React Native view (a host component ref, its instance, or the "
      "tag returned by findNodeHandle)";
  // This text marks arguments that passed: the view tag was resolved and the destination accepted,
  // and just the installed module is lacking.
  const std::string notInstalled = "drawElementImageToTexture: react-native-webgpu is not installed";
  // Missing and unusable sources share one text, hence the repeated first entry. The last three
  // rows differ in nesting: an object with __nativeTag counts below one current but not below two,
  // whereas a plain number below two still does.
  std::vector<std::string> expected = {
      "GPUExternalTexture::Create(): descriptor.source (VideoFrame) is required",
      "GPUExternalTexture::Create(): descriptor.source (VideoFrame) is required",
      "copyExternalImageToTexture: the source must be an ImageBitmap or a NativeVideoFrame",
      "drawElementImageToTexture: expected a source dictionary",
      "drawElementImageToTexture: `source.source` is required",
      view,
      "drawElementImageToTexture: expected a destination dictionary",
      notInstalled,
      notInstalled,
      view,
      notInstalled,
  };
  std::string joined;
  // Puts the host function prefix on each line and a newline between lines, matching the join in
  // run().
  for (const auto& line : expected) joined += (joined.empty() ? "" : "\n") + prefix + line;
  EXPECT_EQ(out, joined);
}

TEST(WebGpuViewTags, NumbersAtAnyDepthAndNativeTagsUpToTheSecondLevel) {
  auto runtime = js::V8Runtime::create(js::V8RuntimeConfig::hardened("tags", 64ull << 20));
  // The sources wrap object literals in parentheses; without them a leading brace would be parsed
  // as a block.
  struct Row {
    const char* source;
    int expected;  // -1: not a view
  } rows[] = {
      {"7.9", 7},
      {"({ __nativeTag: 3 })", 3},
      {"({ current: { __nativeTag: 7 } })", 7},
      {"({ current: { current: { __nativeTag: 7 } } })", -1},
      {"({ current: { current: 7 } })", 7},
      {"'7'", -1},
      {"({})", -1},
  };
  for (const Row& row : rows) {
    jsi::Value source = runtime->evaluateJavaScript(std::make_shared<jsi::StringBuffer>(row.source), "t.js");
    auto tag = rnwgpu::resolveViewTag(*runtime, source);
    // An absent tag is mapped to -1 so that both outcomes fit one comparison.
    EXPECT_EQ(tag ? *tag : -1, row.expected) << row.source;
  }
}

// Works on a wrapper around a null device, so no adapter is needed: each import either refuses its
// arguments or ends without a usable result.
TEST(WebGpuImports, SharedFencesAndTextureMemoryRefuseWithTheirTexts) {
  rnwgpu::GPUDevice device(wgpu::Device(), nullptr, "");
  // Turns the outcome into text. Both branches return std::string because the lambda's return type
  // is deduced and has to agree.
  auto fenceError = [&](const rnwgpu::SharedFenceDescriptor* descriptor) {
    try {
      device.importSharedFence(descriptor);
      return std::string("imported");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  const std::string nullHandle = "GPUDevice::importSharedFence(): handle must be a non-null native handle";
  // The numbers 5 and 9 stand in for handles and need only be non-zero. The sync_fd entry differs
  // from the accepted name by its underscore alone, which shows that names are matched exactly.
  rnwgpu::SharedFenceDescriptor zero{"sync-fd", 0, ""}, underscore{"sync_fd", 5, ""}, known{"sync-fd", 5, "f"},
      semaphore{"vk-semaphore-opaque-fd", 9, ""};
  EXPECT_EQ(fenceError(nullptr), nullHandle);
  EXPECT_EQ(fenceError(&zero), nullHandle) << "the handle is checked before the type";
  EXPECT_EQ(fenceError(&underscore),
            "GPUDevice::importSharedFence(): unsupported fence type 'sync_fd' (expected 'mtl-shared-event', 'sync-fd' "
            "or 'vk-semaphore-opaque-fd')");
  // Reached with a known type and a non-zero handle: the arguments pass, and the import itself
  // then yields null on this device.
  const std::string importNull =
      "GPUDevice::importSharedFence(): ImportSharedFence returned null - is the matching 'shared-fence-*' feature "
      "enabled on the device?";
  EXPECT_EQ(fenceError(&known), importNull);
  EXPECT_EQ(fenceError(&semaphore), importNull);

  // A handle of 0 is refused like a missing descriptor, while 42 gets past that check and meets
  // the platform refusal instead.
  rnwgpu::SharedTextureMemoryDescriptor noHandle{0, ""}, handle{42, ""};
  auto memoryError = [&](const rnwgpu::SharedTextureMemoryDescriptor* descriptor) {
    try {
      device.importSharedTextureMemory(descriptor);
      return std::string("imported");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  const std::string nullPointer = "GPUDevice::importSharedTextureMemory(): handle must be a non-null native pointer";
  EXPECT_EQ(memoryError(nullptr), nullPointer);
  EXPECT_EQ(memoryError(&noHandle), nullPointer);
  EXPECT_EQ(memoryError(&handle), "GPUDevice::importSharedTextureMemory(): unsupported platform");
}

// Four native reasons fold into two strings: Destroyed keeps its own, and the other three read
// "unknown". The value is read through the JS property, so the wrapper's getter is covered as
// well.
TEST(WebGpuLostInfo, AReasonOutsideTheStandardsTwoReadsUnknown) {
  auto runtime = js::V8Runtime::create(js::V8RuntimeConfig::hardened("reasons", 64ull << 20));
  jsi::Runtime& rt = *runtime;
  struct Row {
    wgpu::DeviceLostReason reason;
    const char* text;
  } rows[] = {
      {wgpu::DeviceLostReason::Unknown, "unknown"},
      {wgpu::DeviceLostReason::Destroyed, "destroyed"},
      {wgpu::DeviceLostReason::CallbackCancelled, "unknown"},
      {wgpu::DeviceLostReason::FailedCreation, "unknown"},
  };
  for (const Row& row : rows) {
    jsi::Value info = rnwgpu::GPUDeviceLostInfo::create(rt, std::make_shared<rnwgpu::GPUDeviceLostInfo>(row.reason, "m"));
    EXPECT_EQ(info.getObject(rt).getProperty(rt, "reason").getString(rt).utf8(rt), row.text);
  }
}

}  // namespace
}  // namespace tavrin::player::gputest
