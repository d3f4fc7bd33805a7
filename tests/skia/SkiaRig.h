// What the 2D binding's suites share: a host with the WebGPU and drawing installers, JavaScript helpers for a
// device, canvases, their pixels and the outcome of a call, and test-only functions that hand the program
// files and solid PNG images.
#pragma once

#include <gtest/gtest.h>
#include <jsi/jsi.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "HostHarness.h"
#include "media/PngEncoder.h"

namespace tavrin::player::skiatest {

namespace jsi = facebook::jsi;

// Gives the suites JavaScript helpers as source text and C++ helpers that feed files and images to
// the program. A test runs kRigHelpers and defineFileHelpers in each new runtime, since both only
// set globals there, and then passes a body that uses them to runAsyncBody, which polls until it
// settles and returns its log. The JavaScript side keeps one GPU device per runtime, requested at
// first use and shared by the canvases canvasWith makes. solidPng serves both sides, directly in
// C++ and as __solidPng in JavaScript.
constexpr const char* kRigHelpers = R"JS(
  globalThis.gpuDevice = null;
  globalThis.deviceOnce = async () => {
    if (gpuDevice === null) gpuDevice = await (await navigator.gpu.requestAdapter()).requestDevice();
    return gpuDevice;
  };
  // A configured canvas that has its current texture.
  globalThis.canvasWith = async (width, height, format = 'rgba8unorm') => {
    const canvas = __tavrinCanvases.create(width, height);
    canvas.getContext('webgpu').configure({ device: await deviceOnce(), format });
    canvas.getContext('webgpu').getCurrentTexture();
    return canvas;
  };
  globalThis.clearTo = (canvas, [r, g, b, a]) => {
    const context = canvas.getContext('webgpu');
    const device = context.getConfiguration().device;
    const encoder = device.createCommandEncoder();
    const pass = encoder.beginRenderPass({ colorAttachments: [{ view: context.getCurrentTexture().createView(),
        loadOp: 'clear', storeOp: 'store', clearValue: { r, g, b, a } }] });
    pass.end();
    device.queue.submit([encoder.finish()]);
  };
  // The distinct pixels of a canvas in order of first appearance.
  globalThis.pixels = (canvas) => {
    const bytes = new Uint8Array(__tavrinCanvases.read(canvas));
    const seen = [];
    for (let i = 0; i < bytes.length; i += 4) {
      const pixel = bytes.slice(i, i + 4).join(',');
      if (!seen.includes(pixel)) seen.push(pixel);
    }
    return seen.join(' ');
  };
  // 'undefined', the value as JSON, or the thrown error as "<constructor>|<message>".
  globalThis.outcome = (call) => {
    try {
      const value = call();
      return value === undefined ? 'undefined' : JSON.stringify(value);
    } catch (e) {
      return e.constructor.name + '|' + e.message;
    }
  };
  globalThis.ops = (...values) => new Float32Array(values);
)JS";

// Fills a tightly packed RGBA buffer and encodes it: 6 by 6 makes 36 pixels, 144 bytes. The pixel
// count is computed in 32 bits, so width * height must fit in that.
inline std::vector<std::uint8_t> solidPng(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> rgba) {
  std::vector<std::uint8_t> pixels;
  for (std::uint32_t i = 0; i < width * height; ++i) pixels.insert(pixels.end(), rgba.begin(), rgba.end());
  return encodePng(width, height, pixels.data(), pixels.size());
}

// The runtime allocates the buffer through its own ArrayBuffer constructor and the bytes are
// copied in, so the vector may go as soon as this returns.
inline jsi::Value arrayBufferOf(jsi::Runtime& rt, const std::vector<std::uint8_t>& bytes) {
  jsi::Object made =
      rt.global().getPropertyAsFunction(rt, "ArrayBuffer").callAsConstructor(rt, double(bytes.size())).getObject(rt);
  // An empty vector may give a null data(), which memcpy must not receive even for zero bytes.
  if (!bytes.empty()) std::memcpy(made.getArrayBuffer(rt).data(rt), bytes.data(), bytes.size());
  return jsi::Value(rt, made);
}

// __readFile(path) → an ArrayBuffer of the file's bytes; __solidPng(width, height, [r, g, b, a]) → a PNG's bytes.
inline void defineFileHelpers(jsi::Runtime& rt) {
  // The parameter count only sets the function's length in JavaScript. The bodies don't look at
  // how many arguments came, so scripts must pass all of them, with the right types.
  const auto define = [&](const char* name, unsigned params, jsi::HostFunctionType body) {
    rt.global().setProperty(
        rt, name, jsi::Function::createFromHostFunction(rt, jsi::PropNameID::forAscii(rt, name), params, body));
  };
  // A file that can't be opened gives an empty ArrayBuffer rather than an exception, because the
  // stream iterator is at its end from the start.
  define("__readFile", 1, [](jsi::Runtime& rt, const jsi::Value&, const jsi::Value* args, size_t) {
    std::ifstream in(args[0].getString(rt).utf8(rt), std::ios::binary);
    return arrayBufferOf(rt, std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));
  });
  define("__solidPng", 3, [](jsi::Runtime& rt, const jsi::Value&, const jsi::Value* args, size_t) {
    jsi::Array colour = args[2].getObject(rt).getArray(rt);
    std::array<std::uint8_t, 4> rgba{};
    // Each channel is cast to a byte, so the script must give four numbers from 0 to 255.
    for (size_t i = 0; i < 4; ++i) rgba[i] = std::uint8_t(colour.getValueAtIndex(rt, i).getNumber());
    return arrayBufferOf(rt, solidPng(std::uint32_t(args[0].getNumber()), std::uint32_t(args[1].getNumber()), rgba));
  });
}

// Runs an async body as one task and every task it leads to; answers the lines it logged.
inline std::string runAsyncBody(testing::HostHarness& h, const std::string& body) {
  // The async wrapper lets the body use await. A throw is logged as an "error: " line and done is
  // set either way, so a failing body shows up in the answer instead of running into the deadline.
  // log and done are globals reset here, so only one body may run at a time. The closing brace
  // follows the body directly, so a body can't end in a // comment without a line break.
  EXPECT_FALSE(h.run("globalThis.log = []; globalThis.done = false; (async () => {" + body +
                     "})().catch((e) => log.push('error: ' + e.message)).finally(() => { done = true; });"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The loop needs no body, as asking the host for done is the work of each pass.
  while (h.text("done") != "true" && std::chrono::steady_clock::now() < deadline) {
  }
  // Past the deadline this fails the test, but the lines logged so far are still returned and show
  // how far the body got.
  EXPECT_EQ(h.text("done"), "true");
  return h.text("log.join('\\n')");
}

// A private folder, removed with what it holds.
struct TempFolder {
  TempFolder() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/tavrin-skia-XXXXXX";
    const char* made = mkdtemp(name);
    EXPECT_NE(made, nullptr);
    // made points into the local array, so the name is copied. On failure the path stays empty, as
    // a std::string can't be built from null.
    path = made ? made : "";
  }
  ~TempFolder() {
    // The overload with an error code reports failure without throwing, which in a destructor
    // would end the process. An empty path means that no folder was made, so there is nothing to
    // remove.
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    const std::string file = path + "/" + name;
    // The stream is a temporary, closed at the end of this statement, so the bytes are flushed
    // before the caller gets the path.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return file;
  }
  std::string path;
};

}  // namespace tavrin::player::skiatest
