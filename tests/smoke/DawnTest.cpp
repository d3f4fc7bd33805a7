/*
 * Runs a WebGPU compute shader from JavaScript inside an embedded Node environment and checks the
 * numbers it reads back. The environment variables are set first, then the environment is created,
 * the script started and the event loop spun so that its promises can settle. Script and test
 * share one global string, __outcome, which goes from 'pending' to either the joined floats or an
 * error message.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "NodeInit.h"
#include "TestPaths.h"

namespace {

// Loads dawn.node into an embedded Node environment and doubles four floats in a compute pass.
constexpr const char* kComputeScript = R"JS(
const { createRequire } = require('module');
const dawn = createRequire(process.cwd() + '/')(process.env.TAVRIN_DAWN_NODE);
globalThis.__outcome = 'pending';
(async () => {
  const gpu = dawn.create(['backend=opengles']);
  const adapter = await gpu.requestAdapter({ featureLevel: 'compatibility' });
  if (!adapter) throw new Error('no adapter');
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
  globalThis.__outcome = Array.from(new Float32Array(readBack.getMappedRange())).join(',');
  device.destroy();
})().catch((e) => { globalThis.__outcome = 'error: ' + e.message; });
)JS";

TEST(Dawn, ComputePassDoublesFourFloatsOnTheSoftwareGpu) {
  // The script reads this variable through process.env, so it must be set before the script runs;
  // the final 1 replaces a value already there.
  setenv("TAVRIN_DAWN_NODE", tavrin::test::testPath(TAVRIN_DAWN_NODE).c_str(), 1);
  // Compute needs no display; the X platform of EGL fails now and then on a busy shared Xvfb.
  setenv("EGL_PLATFORM", "surfaceless", 1);

  auto& platform = nodePlatform();
  std::vector<std::string> errors;
  const std::vector<std::string> args{"tavrin-smoke"}, execArgs;
  auto setup = node::CommonEnvironmentSetup::Create(&platform, &errors, args, execArgs);
  ASSERT_TRUE(setup) << (errors.empty() ? "" : errors.front());

  std::string outcome;
  {
    v8::Isolate* isolate = setup->isolate();
    v8::Locker locker(isolate);
    v8::Isolate::Scope isolateScope(isolate);
    v8::HandleScope handles(isolate);
    v8::Context::Scope contextScope(setup->context());
    // `require` exists only inside the bootstrap function Node hands the main script.
    const std::string main = std::string("globalThis.require = require;") + kComputeScript;
    // An empty result means the script threw while starting. A failure inside its async function
    // does not show here: the catch at its end puts the message in __outcome.
    ASSERT_FALSE(node::LoadEnvironment(setup->env(), main.c_str()).IsEmpty());
    // The adapter, the device and the mapped buffer arrive through promises that need the loop to
    // turn. Read before this, __outcome could still be 'pending'.
    node::SpinEventLoop(setup->env()).FromMaybe(1);
    auto value = setup->context()->Global()->Get(setup->context(), v8::String::NewFromUtf8Literal(isolate, "__outcome"));
    outcome = *v8::String::Utf8Value(isolate, value.ToLocalChecked());
    // The environment is stopped while its isolate is still locked and entered, before setup is
    // destroyed.
    node::Stop(setup->env());
  }
  // One workgroup of 4 invocations covers indices 0 to 3, so 1,2,3,4 becomes 2,4,6,8. An error
  // message fails here too and is printed.
  EXPECT_EQ(outcome, "2,4,6,8");
}

}  // namespace
