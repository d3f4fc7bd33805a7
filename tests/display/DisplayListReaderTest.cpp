// The display list as the binding copies it out of JavaScript: the op stream, the strings and the handles,
// every message of the conversion, the filter objects, canvases as targets, and the argument readers.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <sstream>

#include "HostHarness.h"
#include "display/DisplayListReader.h"
#include "display/SkiaArguments.h"
#include "gpu/PlayerCanvasContext.h"
#include "host/ByteArguments.h"
#include "host/PlayerInstallers.h"

namespace tavrin::player::display {
namespace {

using player::testing::evaluate;
using player::testing::HostHarness;

// Runs the display list conversion from real JavaScript. Each test but the last builds its own
// ListHarness, whose constructor starts a host and defines native functions for the script to
// call. Those functions turn the converted tables or bytes back into text, and outcome() hands
// back that text or the thrown error, so a table row is just a script expression beside one
// expected string. The last test calls toFloat32 directly and needs no host.
constexpr std::array<PlayerBindingInstaller, 2> kListInstallers = {{
    {"globals", &installPlayerGlobals},
    {"webgpu", &installWebGpu},
}};

// Flattens a handle to one line so that rows can compare it as text. The filter's kind prints as a
// number: the rows expect 0 for blur, 1 for dropShadow and 2 for colorMatrix.
std::string describeHandle(const DisplayHandle& handle) {
  std::ostringstream out;
  if (const auto* filter = std::get_if<DisplayFilter>(&handle)) {
    out << "filter " << filter->kind << " " << filter->sigmaX << "," << filter->sigmaY << " " << filter->dx << ","
        << filter->dy << " [" << filter->color[0] << "," << filter->color[1] << "," << filter->color[2] << ","
        << filter->color[3] << "]";
    // Only the first and last matrix entries are printed, enough to show that entries 0 and 19
    // landed in their places: a matrix of 1 to 20 gives m0=1 m19=20.
    if (filter->kind == DisplayFilter::ColorMatrix) out << " m0=" << filter->matrix[0] << " m19=" << filter->matrix[19];
  } else if (const auto* target = std::get_if<DisplayTarget>(&handle)) {
    // A texture shows only as present or absent, because the textures made by __texture wrap no
    // real GPU object.
    out << "target " << target->width << "x" << target->height << (target->texture ? " textured" : "");
  }
  return out.str();
}

// A harness whose program can call __readList(list, strings, handles) and __bytes(value), which answer
// what the conversion read, or throw what it threw; and __texture(canvas), which gives a canvas a
// configured device and a current texture as getCurrentTexture would.
struct ListHarness {
  HostHarness h{[] {
    HostConfig config;
    config.timeLimitMs = 5000;
    config.installers = kListInstallers;
    return config;
  }()};

  // The functions must be defined on the JS side through onJs and run, before a test evaluates its
  // first expression. define holds rt by reference and is used only while this block runs; the
  // host functions outlive it, so they capture nothing and use the runtime passed to them.
  ListHarness() {
    EXPECT_FALSE(h.start());
    h.onJs([&] {
      EXPECT_FALSE(h.host->run([](jsi::Runtime& rt) {
        const auto define = [&](const char* name, unsigned params, jsi::HostFunctionType body) {
          rt.global().setProperty(
              rt, name, jsi::Function::createFromHostFunction(rt, jsi::PropNameID::forAscii(rt, name), params, body));
        };
        // The argument count is ignored, so a script must pass all three arguments, writing
        // undefined out where it means a missing table.
        define("__readList", 3, [](jsi::Runtime& rt, const jsi::Value&, const jsi::Value* args, size_t) {
          const DisplayListTables tables = readDisplayList(rt, args[0], args[1], args[2]);
          std::ostringstream out;
          out << "ops";
          // The space goes before each value, so an empty table adds nothing after its label, and
          // an empty string in the strings table still shows as one extra space.
          for (float value : tables.ops) out << " " << value;
          out << "; strings";
          for (const std::string& text : tables.strings) out << " " << text;
          out << "; handles";
          for (const DisplayHandle& handle : tables.handles) out << " (" << describeHandle(handle) << ")";
          return jsi::String::createFromUtf8(rt, out.str());
        });
        define("__bytes", 1, [](jsi::Runtime& rt, const jsi::Value&, const jsi::Value* args, size_t) {
          // The name given here, "some bytes", opens the error messages the rows expect. With
          // zeroUnlessNumber, an offset or length that is not a number is taken as 0.
          constexpr ByteArgument kSomeBytes{BytesArgument::displayList, "some bytes", ByteForm::bufferOrView,
                                            ByteCounts::zeroUnlessNumber, "", ""};
          const ByteView bytes = readBytes(rt, args[0], kSomeBytes);
          std::string out;
          for (std::size_t i = 0; i < bytes.size; ++i) out += std::to_string(bytes.data[i]) + (i + 1 < bytes.size ? "," : "");
          return jsi::String::createFromUtf8(rt, out);
        });
        define("__texture", 1, [](jsi::Runtime& rt, const jsi::Value&, const jsi::Value* args, size_t) {
          // The handle must refer to the canvas state the reader later looks at, since the fields
          // set here are what make drawn count as textured. Default-constructed wgpu objects are
          // null handles, so no GPU is needed, but nothing may draw with them.
          auto canvas = readPlayerCanvas(rt, args[0]);
          canvas->configured = true;
          canvas->device = std::make_shared<rnwgpu::GPUDevice>(wgpu::Device(), nullptr, "");
          canvas->currentTexture = std::make_shared<rnwgpu::GPUTexture>(wgpu::Texture(), "");
          return jsi::Value::undefined();
        });
      }));
    });
  }

  // The expression's value, or the thrown error as "<constructor>|<message>".
  std::string outcome(const std::string& expression) {
    // The text is placed after return, so it must be a single expression. An InvalidStateError
    // arrives as a plain Error with that name inside its message, hence "Error|InvalidStateError:
    // ...".
    return h.text("(() => { try { return " + expression +
                  "; } catch (e) { return e.constructor.name + '|' + e.message; } })()");
  }
};

// Rows with several faults fix the order of the checks: (null, 5, undefined) reports the list, and
// with a good list (5, undefined) reports the strings. Views keep their bounds, so subarray(1, 3)
// of 1, 2, 3, 4 reads 2 3. A good filter ahead of the bare canvas does not save the list.
TEST(DisplayListReading, TheThreeTablesAreCheckedInOrderWithTheirMessages) {
  ListHarness list;
  // The rows rely on both globals, so a failure here ends the test. bare never gets a texture,
  // which makes it the canvas that is refused.
  ASSERT_FALSE(list.h.run("globalThis.bare = __tavrinCanvases.create(4, 3);"
                          "globalThis.drawn = __tavrinCanvases.create(5, 2); __texture(drawn);"));
  struct Row {
    const char* call;
    std::string expected;
  } rows[] = {
      {"__readList(new Float32Array([0, 0, 1, 0]), [], [])", "ops 0 0 1 0; strings; handles"},
      {"__readList(new Float32Array(0), [], [])", "ops; strings; handles"},
      {"__readList(new Float32Array([2, 2, NaN, Infinity]), [], [])", "ops 2 2 nan inf; strings; handles"},
      {"__readList(new Float32Array([1, 2, 3, 4]).subarray(1, 3), [], [])", "ops 2 3; strings; handles"},
      {"__readList(new Float32Array(new ArrayBuffer(8), 4), [], [])", "ops 0; strings; handles"},
      {"__readList(new Float32Array(2), ['M0 0', '{}', ''], [])", "ops 0 0; strings M0 0 {} ; handles"},
      {"__readList([0, 0], [], [])", "TypeError|a display list must be a Float32Array"},
      {"__readList(new Float64Array(2), [], [])", "TypeError|a display list must be a Float32Array"},
      {"__readList(new Uint8Array(8), [], [])", "TypeError|a display list must be a Float32Array"},
      {"__readList(null, [], [])", "TypeError|a display list must be a Float32Array"},
      {"__readList(new Float32Array(2), 'M0 0', [])", "TypeError|a display list's strings must be an array"},
      {"__readList(new Float32Array(2), ['a', 5], [])", "TypeError|each string of a display list must be a string"},
      {"__readList(new Float32Array(2), [], undefined)", "TypeError|a display list's handles must be an array"},
      {"__readList(null, 5, undefined)", "TypeError|a display list must be a Float32Array"},
      {"__readList(new Float32Array(2), 5, undefined)", "TypeError|a display list's strings must be an array"},
      {"__readList(new Float32Array(2), [], [5])", "TypeError|a display list handle is a player canvas or a filter"},
      {"__readList(new Float32Array(2), [], [null])", "TypeError|a display list handle is a player canvas or a filter"},
      {"__readList(new Float32Array(2), [], [drawn])", "ops 0 0; strings; handles (target 5x2 textured)"},
      {"__readList(new Float32Array(2), [], [bare])",
       "Error|InvalidStateError: a drawn target has no texture yet; configure it and get its texture"},
      {"__readList(new Float32Array(2), [], [{type: 'blur'}, bare])",
       "Error|InvalidStateError: a drawn target has no texture yet; configure it and get its texture"},
  };
  for (const Row& row : rows) EXPECT_EQ(list.outcome(row.call), row.expected) << row.call;
}

// Wrong member types fall back quietly while a bad type or matrix throws: sigmaX '2' reads as 0,
// and blur ignores its dx of 5. A colour fills in from the front over 0,0,0,1, so [1, 0] gives
// [1,0,0,1], and a fifth entry is dropped. A matrix has to be a true array, so a Float32Array of
// 20 is refused. A type that is not a string leaves the name in the message blank.
TEST(DisplayListReading, FilterObjectsTakeTheirTypesMembersAndDefaults) {
  ListHarness list;
  const std::string noColor = " [0,0,0,1]";
  struct Row {
    const char* filter;
    std::string expected;
  } rows[] = {
      {"{type: 'blur', sigmaX: 2, sigmaY: 3}", "filter 0 2,3 0,0" + noColor},
      {"{type: 'blur', sigmaX: '2', dx: 5}", "filter 0 0,0 0,0" + noColor},
      {"{type: 'blur', sigmaX: 1e300, sigmaY: -1e300}", "filter 0 inf,-inf 0,0" + noColor},
      {"{type: 'dropShadow', sigmaX: 1, dx: 4, dy: -2, color: [1, 0]}", "filter 1 1,0 4,-2 [1,0,0,1]"},
      {"{type: 'dropShadow', color: [0.5, 'x', 0.25, 0.75, 9]}", "filter 1 0,0 0,0 [0.5,0,0.25,0.75]"},
      {"{type: 'dropShadow', color: 'red'}", "filter 1 0,0 0,0" + noColor},
      {"{type: 'colorMatrix', matrix: Array.from({length: 20}, (_, i) => i + 1)}", "filter 2 0,0 0,0" + noColor + " m0=1 m19=20"},
      {"{type: 'colorMatrix', matrix: Array(20).fill('x')}", "filter 2 0,0 0,0" + noColor + " m0=0 m19=0"},
      {"{type: 'colorMatrix', matrix: Array(19).fill(0)}", "TypeError|a colour matrix filter needs 20 numbers"},
      {"{type: 'colorMatrix', matrix: new Float32Array(20)}", "TypeError|a colour matrix filter needs 20 numbers"},
      {"{type: 'colorMatrix'}", "TypeError|a colour matrix filter needs 20 numbers"},
      {"{}", "TypeError| is not a display list filter"},
      {"{type: 7}", "TypeError| is not a display list filter"},
      {"{type: 'Blur'}", "TypeError|Blur is not a display list filter"},
      {"[]", "TypeError| is not a display list filter"},
  };
  for (const Row& row : rows) {
    const std::string call = std::string("__readList(new Float32Array(0), [], [") + row.filter + "])";
    std::string got = list.outcome(call);
    const std::string prefix = "ops; strings; handles (";
    // Strips the wrapper and the closing parenthesis to leave the filter's own text. An error
    // lacks the prefix and is compared whole.
    if (got.rfind(prefix, 0) == 0) got = got.substr(prefix.size(), got.size() - prefix.size() - 1);
    EXPECT_EQ(got, row.expected) << row.filter;
  }
  // The type and both sigmas are read before the type is judged.
  EXPECT_EQ(list.outcome("(() => { const seen = []; try { __readList(new Float32Array(0), [], [new Proxy({type: 'x'}, "
                         "{get(t, k) { seen.push(String(k)); return t[k]; }})]); } catch (e) {} return seen.join(); })()"),
            "type,sigmaX,sigmaY");
}

// Plain objects shaped like views are accepted too, which lets the rows state offsets no real view
// could have. In a 3-byte buffer, offset 2 with length 2 would end at 4 and is refused; offset 4
// is refused even with length 0; so are negative, fractional and infinite numbers.
TEST(DisplayListReading, BytesComeFromABufferOrAViewInsideIt) {
  ListHarness list;
  const char* outside = "RangeError|some bytes is outside its buffer";
  const char* notBytes = "TypeError|some bytes must be an ArrayBuffer or a view of one";
  struct Row {
    const char* value;
    const char* expected;
  } rows[] = {
      {"new Uint8Array([1, 2, 3]).buffer", "1,2,3"},
      {"new Uint8Array([1, 2, 3, 4]).subarray(1, 3)", "2,3"},
      {"new DataView(new Uint8Array([5, 6, 7]).buffer, 1)", "6,7"},
      {"{buffer: new Uint8Array([1, 2, 3]).buffer, byteOffset: 1, byteLength: 2}", "2,3"},
      {"{buffer: new Uint8Array([1, 2, 3]).buffer, byteOffset: 'x', byteLength: null}", ""},
      {"{buffer: new Uint8Array([1, 2, 3]).buffer, byteOffset: 1.5, byteLength: 1}", outside},
      {"{buffer: new Uint8Array([1, 2, 3]).buffer, byteOffset: 2, byteLength: 2}", outside},
      {"{buffer: new Uint8Array([1, 2, 3]).buffer, byteOffset: 4, byteLength: 0}", outside},
      {"{buffer: new Uint8Array([1, 2, 3]).buffer, byteOffset: -1, byteLength: 1}", outside},
      {"{buffer: new Uint8Array([1, 2, 3]).buffer, byteOffset: 0, byteLength: Infinity}", outside},
      {"{buffer: [1, 2]}", notBytes},
      {"'abc'", notBytes},
      {"undefined", notBytes},
  };
  for (const Row& row : rows) EXPECT_EQ(list.outcome(std::string("__bytes(") + row.value + ")"), row.expected) << row.value;
}

// The second value is the largest finite float. The third lies halfway between it and the next
// power of two, and is the first to round to infinity. 1e-50 is below the smallest subnormal float
// and becomes 0. NaN is tested apart because it never equals itself.
TEST(DisplayListReading, NumbersBecomeFloatsWithoutLeavingTheirRange) {
  struct Row {
    double value;
    float expected;
  } rows[] = {{1.5, 1.5f}, {3.4028234663852886e38, 3.4028234663852886e38f}, {3.4028235677973366e38, INFINITY},
              {1e300, INFINITY}, {-1e300, -INFINITY}, {1e-50, 0.0f}};
  for (const Row& row : rows) EXPECT_EQ(toFloat32(row.value), row.expected) << row.value;
  EXPECT_TRUE(std::isnan(toFloat32(NAN)));
}

}  // namespace
}  // namespace tavrin::player::display
