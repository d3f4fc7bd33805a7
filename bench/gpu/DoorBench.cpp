#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

#include "gpu/PlayerGpu.h"
#include "tavrin/js/V8Runtime.h"

// What a call of a cheap dawn.node member costs through its door: `has` and `size` of a device's features.
// dawn.node's own functions are out of reach once the doors are in place, so an empty host function called
// the same way stands beside them: the difference is the door and dawn.node's work together.
namespace {

namespace jsi = facebook::jsi;

struct Features {
  std::unique_ptr<tavrin::js::V8Runtime> runtime = tavrin::js::V8Runtime::create(
      tavrin::js::V8RuntimeConfig::hardened("door-bench", 512ull << 20));
  std::shared_ptr<tavrin::player::PlayerGpu> gpu =
      std::make_shared<tavrin::player::PlayerGpu>(*runtime, false, nullptr, 0);
  wgpu::Device device;
  std::optional<jsi::Object> features;
  std::optional<jsi::Function> has, empty;
  std::optional<jsi::String> name;

  Features() {
    std::string error;
    device = gpu->createDevice({}, error);
    if (!device) return;
    jsi::Runtime& rt = *runtime;
    features = device.js().getProperty(rt, "features").asObject(rt);
    has = features->getPropertyAsFunction(rt, "has");
    empty = jsi::Function::createFromHostFunction(rt, jsi::PropNameID::forAscii(rt, "empty"), 1,
                                                  [](jsi::Runtime&, const jsi::Value&, const jsi::Value*, size_t) {
                                                    return jsi::Value(false);
                                                  });
    name = jsi::String::createFromAscii(rt, "float32-filterable");
  }
  static Features& get() {
    static Features* shared = new Features();
    return *shared;
  }
};

void call(benchmark::State& state, const std::optional<jsi::Function> Features::*fn) {
  Features& f = Features::get();
  if (!f.features) return state.SkipWithError("no device");
  for (auto _ : state) benchmark::DoNotOptimize((f.*fn)->callWithThis(*f.runtime, *f.features, *f.name).getBool());
}

void BM_methodThroughDoor(benchmark::State& state) { call(state, &Features::has); }
void BM_emptyHostFunction(benchmark::State& state) { call(state, &Features::empty); }

void BM_getterThroughDoor(benchmark::State& state) {
  Features& f = Features::get();
  if (!f.features) return state.SkipWithError("no device");
  for (auto _ : state) benchmark::DoNotOptimize(f.features->getProperty(*f.runtime, "size").getNumber());
}

// A small buffer made and dropped through the door that counts its bytes: what a program that makes many
// small buffers pays for the counting, beside dawn.node's own work.
void BM_createBufferThroughDoor(benchmark::State& state) {
  Features& f = Features::get();
  if (!f.features) return state.SkipWithError("no device");
  jsi::Runtime& rt = *f.runtime;
  jsi::Function create = f.device.js().getPropertyAsFunction(rt, "createBuffer");
  jsi::Object descriptor(rt);
  descriptor.setProperty(rt, "size", 256);
  descriptor.setProperty(rt, "usage", 8);  // COPY_DST
  for (auto _ : state) benchmark::DoNotOptimize(create.callWithThis(rt, f.device.js(), descriptor).isObject());
}

BENCHMARK(BM_methodThroughDoor);
BENCHMARK(BM_emptyHostFunction);
BENCHMARK(BM_getterThroughDoor);
BENCHMARK(BM_createBufferThroughDoor);

}  // namespace
