// __tavrinSkia.replay from any bytes, through a real runtime with WebGPU on Mesa's software adapter. The list is
// a Float32Array over the whole of its buffer or a view at an offset inside a larger one (now and then a view of
// another type); its ops carry any floats, infinities in transforms among them; its strings come from a set that
// holds paths, styles, paragraphs and filter descriptions, some of which cannot be drawn; its handles are filter
// objects with any numbers, canvases (the target itself now and then) or values that are neither. Every call
// returns or throws a JavaScript error, and the runtime stays usable.
#include <jsi/jsi.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "display/DisplayList.h"
#include "host/PlayerInstallers.h"
#include "host/ScriptHost.h"
#include "media/PngEncoder.h"
#include "runtime/JsThread.h"

namespace {

using namespace tavrin::player;
namespace jsi = facebook::jsi;

void require(bool condition) {
  if (!condition) std::abort();
}

constexpr std::array<PlayerBindingInstaller, 3> kInstallers = {{
    {"globals", &installPlayerGlobals},
    {"webgpu", &installWebGpu},
    {"skia", &installSkia},
}};

constexpr const char* kSetUp = R"JS(
  globalThis.ready = false;
  (async () => {
    const device = await (await navigator.gpu.requestAdapter()).requestDevice();
    const canvas = (width, height) => {
      const made = __tavrinCanvases.create(width, height);
      made.getContext('webgpu').configure({ device, format: 'rgba8unorm' });
      made.getContext('webgpu').getCurrentTexture();
      return made;
    };
    globalThis.target = canvas(16, 16);
    globalThis.other = canvas(3, 2);
    globalThis.ready = true;
  })();
)JS";

const char* const kStrings[] = {
    "M0 0 L12 3 Q 14 14 3 15 Z",
    "M 0 0 L 5",
    R"({"paint":{"kind":"color","color":[1,0,0,1]},"stroke":{"width":2,"dashes":[0,0]}})",
    R"({"paint":{"kind":"color","color":[0,1,0,1]},"stroke":{"width":3,"dashes":[2,1],"offset":1e30}})",
    R"({"paint":{"kind":"linear","points":[0,0,9,0],"colors":[[1,0,0,1],[0,0,1,1]],"positions":[0,1],"matrix":[0,0,0,0,0,0]}})",
    R"({"paint":{"kind":"radial","center":[5,5],"focal":[6,5],"radius":4,"colors":[[1,1,0,1]],"positions":[0],"matrix":[1e39,0,0,1,0,0]}})",
    R"({"paint":{"kind":"sweep","center":[8,8],"startAngle":45,"colors":[[1,0,0,1],[0,0,1,0.5]],"positions":[0.7,0.2]},"stroke":{"width":1,"nonScaling":true},"blendMode":13})",
    R"({"runs":[{"text":"Fuzz ✓","fontSize":12}],"maxLines":1,"ellipsis":"…"})",
    R"({"runs":[{"text":"W","fontSize":80000}]})",
    R"({"runs":[{"text":"a b","fontSize":1e30,"letterSpacing":1e30}]})",
    R"({"nodes":[{"kind":"source"},{"kind":"blur","input":0,"sigmaX":3,"sigmaY":1},{"kind":"image","key":"im"}],"output":1})",
    R"({"nodes":[{"kind":"dropShadow","dx":1e30,"dy":-1e30,"sigmaX":2,"sigmaY":2,"color":[0,0,0,1]}],"output":0})",
    "im",
    "",
};
constexpr std::size_t kStringCount = std::size(kStrings);

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  // Small whole numbers often, infinities now and then, any float sometimes.
  float number() {
    const std::uint8_t kind = byte();
    if (kind < 190) return float(int(kind % 40) - 8);
    if (kind < 200) return kind % 2 ? INFINITY : -INFINITY;
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits = bits << 8 | byte();
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

struct Rig {
  JsThread thread{JsThread::Options{}};
  std::unique_ptr<ScriptHost> host;

  void onJs(std::function<void()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    require(thread.post([done, fn = std::move(fn)] {
      fn();
      done->set_value();
    }));
    require(future.wait_for(std::chrono::seconds(60)) == std::future_status::ready);
  }

  Rig() {
    HostConfig config;
    config.timeLimitMs = 60000;
    config.installers = kInstallers;
    onJs([&] { host = std::make_unique<ScriptHost>(thread, config, [](const HostFailure&) {}, nullptr); });
    onJs([&] { require(!host->start()); });
    onJs([&] {
      require(!host->run([](jsi::Runtime& rt) {
        rt.evaluateJavaScript(std::make_shared<jsi::StringBuffer>(kSetUp), "set-up.js");
        const std::vector<std::uint8_t> pixels = {255, 0, 0, 255, 0, 0, 255, 128, 0, 255, 0, 255, 9, 9, 9, 9};
        const std::vector<std::uint8_t> png = tavrin::player::encodePng(2, 2, pixels.data(), pixels.size());
        jsi::ArrayBuffer buffer = arrayBuffer(rt, png.size());
        std::memcpy(buffer.data(rt), png.data(), png.size());
        skia(rt).getPropertyAsFunction(rt, "addImage").callWithThis(rt, skia(rt), "im", buffer);
      }));
    });
    bool ready = false;
    for (int tries = 0; tries < 60000 && !ready; ++tries)
      onJs([&] { require(!host->run([&](jsi::Runtime& rt) { ready = rt.global().getProperty(rt, "ready").getBool(); })); });
    require(ready);
  }

  static jsi::Object skia(jsi::Runtime& rt) { return rt.global().getPropertyAsObject(rt, "__tavrinSkia"); }
  static jsi::ArrayBuffer arrayBuffer(jsi::Runtime& rt, std::size_t size) {
    return rt.global()
        .getPropertyAsFunction(rt, "ArrayBuffer")
        .callAsConstructor(rt, double(size))
        .getObject(rt)
        .getArrayBuffer(rt);
  }
};

// The list's ops: any floats, or whole ops with their table counts, concat's sixteen numbers often infinite.
std::vector<float> opsFrom(Bytes& in, bool raw) {
  std::vector<float> ops;
  if (raw) {
    while (!in.empty() && ops.size() < 2048) ops.push_back(in.number());
    return ops;
  }
  while (!in.empty() && ops.size() < 2048) {
    const std::uint32_t opcode = in.byte() % 21;
    std::vector<float> args(tavrin::player::display::kLayouts[opcode].count);
    for (float& v : args) v = in.number();
    if (opcode == 16) {
      const std::uint32_t stops = in.byte() % 4;
      args[9] = float(stops);
      for (std::uint32_t i = 0; i < stops * 5; ++i) args.push_back(in.number());
    }
    // Strings and handles are named by small indexes most of the time, so that the op is drawn.
    if (opcode == 6 || opcode == 11 || opcode == 13 || opcode == 14 || opcode == 17 || opcode == 18 || opcode == 19 ||
        opcode == 20)
      args[0] = float(in.byte() % 10);
    if (opcode == 20) args[1] = float(in.byte() % 10);
    if (opcode == 7) args[2] = float(int(in.byte() % 6) - 1);
    if (opcode == 15) args[0] = float(in.byte() % 6);
    ops.push_back(float(opcode));
    ops.push_back(float(args.size()));
    ops.insert(ops.end(), args.begin(), args.end());
  }
  return ops;
}

jsi::Value handleFrom(jsi::Runtime& rt, Bytes& in) {
  const std::uint8_t kind = in.byte();
  switch (kind % 8) {
    case 0:
    case 1:
    case 2: {
      static const char* const kTypes[] = {"blur", "dropShadow", "colorMatrix"};
      jsi::Object filter(rt);
      filter.setProperty(rt, "type", kTypes[kind % 8]);
      for (const char* key : {"sigmaX", "sigmaY", "dx", "dy"})
        if (in.byte() % 4 != 0) filter.setProperty(rt, key, double(in.number()));
      jsi::Array colour(rt, in.byte() % 5);
      for (std::size_t i = 0; i < colour.size(rt); ++i) colour.setValueAtIndex(rt, i, double(in.number()));
      filter.setProperty(rt, "color", colour);
      jsi::Array matrix(rt, in.byte() % 3 == 0 ? 20 : in.byte() % 24);
      for (std::size_t i = 0; i < matrix.size(rt); ++i) matrix.setValueAtIndex(rt, i, double(in.number()));
      filter.setProperty(rt, "matrix", matrix);
      return filter;
    }
    case 3:
    case 4: return rt.global().getProperty(rt, "other");
    case 5: return kind > 250 ? rt.global().getProperty(rt, "target") : rt.global().getProperty(rt, "other");
    case 6: return jsi::Value(double(in.number()));
    default: return jsi::Value::null();
  }
}

// The list as the program hands it: a Float32Array over its whole buffer, a view inside a larger buffer, or
// a view of another type.
jsi::Value listFrom(jsi::Runtime& rt, const std::vector<float>& ops, std::uint8_t how) {
  const std::size_t before = how % 4 == 1 ? 1 + how / 4 % 8 : 0, after = how % 4 == 1 ? how / 32 : 0;
  jsi::ArrayBuffer buffer = Rig::arrayBuffer(rt, (before + ops.size() + after) * sizeof(float));
  if (!ops.empty()) std::memcpy(buffer.data(rt) + before * sizeof(float), ops.data(), ops.size() * sizeof(float));
  const char* type = how % 4 == 2 ? "Float64Array" : how % 4 == 3 ? "DataView" : "Float32Array";
  jsi::Function make = rt.global().getPropertyAsFunction(rt, type);
  if (how % 4 == 3) return make.callAsConstructor(rt, buffer);
  const std::size_t length = how % 4 == 2 ? ops.size() / 2 : ops.size();
  return make.callAsConstructor(rt, buffer, double(before * sizeof(float)), double(length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rig* rig = new Rig();
  Bytes in(data, size);
  const std::uint8_t header = in.byte();
  const std::uint8_t how = in.byte();
  std::vector<std::size_t> strings;
  for (int i = 0, n = in.byte() % 10; i < n; ++i) strings.push_back(in.byte() % kStringCount);
  const std::size_t handleBytes = std::size_t(in.byte() % 5) * 12;
  std::vector<std::uint8_t> handleSpec;
  for (std::size_t i = 0; i < handleBytes; ++i) handleSpec.push_back(in.byte());
  const std::vector<float> ops = opsFrom(in, header & 1);
  rig->onJs([&] {
    const HostResult failure = rig->host->run([&](jsi::Runtime& rt) {
      jsi::Array stringArray(rt, strings.size());
      for (std::size_t i = 0; i < strings.size(); ++i) stringArray.setValueAtIndex(rt, i, kStrings[strings[i]]);
      Bytes handleBytesIn(handleSpec.data(), handleSpec.size());
      jsi::Array handles(rt, handleSpec.size() / 12);
      for (std::size_t i = 0; i < handles.size(rt); ++i) handles.setValueAtIndex(rt, i, handleFrom(rt, handleBytesIn));
      jsi::Object skia = Rig::skia(rt);
      skia.getPropertyAsFunction(rt, "replay")
          .callWithThis(rt, skia, listFrom(rt, ops, how), stringArray, handles, rt.global().getProperty(rt, "target"));
    });
    // A thrown JavaScript error is an answer; anything else is a fault.
    require(!failure || failure->kind == HostFailureKind::error);
  });
  // The runtime still draws after whatever came before.
  rig->onJs([&] {
    require(!rig->host->run([](jsi::Runtime& rt) {
      jsi::Object skia = Rig::skia(rt);
      jsi::Object list = rt.global().getPropertyAsFunction(rt, "Float32Array").callAsConstructor(rt, 0).getObject(rt);
      skia.getPropertyAsFunction(rt, "replay").callWithThis(rt, skia, list, jsi::Array(rt, 0), jsi::Array(rt, 0),
                                                              rt.global().getProperty(rt, "target"));
    }));
  });
  // The runtime and its threads must be gone before any static they use is destroyed at exit, those made
  // while this input ran included: a handler registered now runs before their destructors.
  std::atexit([] {
    if (!rig->host) return;
    rig->onJs([] { rig->host.reset(); });
    rig->thread.stop();
  });
  return 0;
}
