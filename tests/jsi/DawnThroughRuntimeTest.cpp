// dawn.node, loaded by native code into a runtime of this layer, serves WebGPU to the program, which
// never sees Node: the installer's way of putting `navigator.gpu` in place.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "RuntimeFixture.h"
#include "TestPaths.h"

namespace tavrin::js::testing {
namespace {

// Runs one real compute pass from a script and reads the result back through globals. Native code
// loads the addon, puts its GPU object on a `navigator` global and starts the program, which
// returns at once with its work still pending. The test then turns the event loop and the
// microtask queue by hand until `outcome` changes. Success and failure both end up in that global,
// so an error ends the wait early and shows its message.
constexpr const char* kComputeProgram = R"JS(
globalThis.outcome = 'pending';
(async () => {
  const adapter = await navigator.gpu.requestAdapter({ featureLevel: 'compatibility' });
  if (!adapter) throw new Error('no adapter');
  globalThis.adapterName = adapter.info.description || adapter.info.device || adapter.info.vendor || '?';
  const device = await adapter.requestDevice();
  const STORAGE = 0x80, COPY_SRC = 0x4, COPY_DST = 0x8, MAP_READ = 0x1;
  const module = device.createShaderModule({ code: `
    @group(0) @binding(0) var<storage, read_write> d: array<f32>;
    @compute @workgroup_size(4) fn main(@builtin(global_invocation_id) i: vec3u) { d[i.x] = d[i.x] * 2.0; }` });
  const data = device.createBuffer({ size: 16, usage: STORAGE | COPY_SRC | COPY_DST });
  device.queue.writeBuffer(data, 0, new Float32Array([1, 2, 3, 4]));
  const readBack = device.createBuffer({ size: 16, usage: MAP_READ | COPY_DST });
  const pipeline = device.createComputePipeline({ layout: 'auto', compute: { module, entryPoint: 'main' } });
  const group = device.createBindGroup({ layout: pipeline.getBindGroupLayout(0),
                                         entries: [{ binding: 0, resource: { buffer: data } }] });
  const encoder = device.createCommandEncoder();
  const pass = encoder.beginComputePass();
  pass.setPipeline(pipeline); pass.setBindGroup(0, group); pass.dispatchWorkgroups(1); pass.end();
  encoder.copyBufferToBuffer(data, 0, readBack, 0, 16);
  device.queue.submit([encoder.finish()]);
  await readBack.mapAsync(MAP_READ);
  globalThis.outcome = Array.from(new Float32Array(readBack.getMappedRange())).join(',');
  readBack.unmap();
  device.destroy();
})().catch((e) => { globalThis.outcome = 'error: ' + e.message; });
)JS";

TEST(DawnThroughRuntime, AnswersRequestAdapterAndRunsAComputePass) {
  // Compute needs no display; the X platform of EGL fails now and then on a busy shared Xvfb.
  setenv("EGL_PLATFORM", "surfaceless", 1);
  // 256 MiB, written as 256 shifted left by 20 bits.
  auto rt = makeRuntime(256ull << 20);
  {
    // The inner block ends the native handles to the addon and the GPU object before the program
    // runs. From then on the `navigator` global keeps the object reachable.
    jsi::Object dawn = rt->loadNativeAddon(tavrin::test::testPath(TAVRIN_DAWN_NODE)).getObject(*rt);
    // `create` takes an array of option strings, each in the form key=value.
    jsi::Value gpu = dawn.getPropertyAsFunction(*rt, "create")
                         .call(*rt, jsi::Array::createWithElements(*rt, {jsi::String::createFromAscii(*rt, "backend=opengles")}));
    jsi::Object navigator(*rt);
    navigator.setProperty(*rt, "gpu", gpu);
    rt->global().setProperty(*rt, "navigator", navigator);
  }
  run(*rt, kComputeProgram);
  std::string outcome = "pending";
  // Both steps are needed on each turn: pumping the loop lets Node's side advance, but the
  // program's `await` continuations run only when the microtasks are drained. The sleep of 1 ms a
  // turn makes the wait at least 30 s before it gives up with `outcome` still pending.
  for (int i = 0; i < 30000 && outcome == "pending"; ++i) {
    rt->pumpEventLoop(false);
    rt->drainMicrotasks();
    outcome = rt->global().getProperty(*rt, "outcome").getString(*rt).utf8(*rt);
    if (outcome == "pending") std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One workgroup of four invocations doubles one float each, turning 1, 2, 3, 4 into 2, 4, 6, 8.
  // A rejected step would read "error: " and its message here.
  EXPECT_EQ(outcome, "2,4,6,8");
  EXPECT_FALSE(rt->global().getProperty(*rt, "adapterName").isUndefined());
  // `typeof` of an undeclared name gives "undefined" without throwing, so two missing names join
  // to this text.
  EXPECT_EQ(run(*rt, "typeof require + typeof process").getString(*rt).utf8(*rt), "undefinedundefined");
}

}  // namespace
}  // namespace tavrin::js::testing
