// `__tavrinSkia` through a real script host with the WebGPU install on Mesa's software adapter: the global's
// shape, replay's order of checks and its own-target rule, the readers' texts, paragraphs, fonts, images,
// the cache statistics, and methods kept past their binding.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "SkiaRig.h"
#include "gpu/PlayerCanvasContext.h"
#include "host/PlayerInstallers.h"

namespace tavrin::player {
namespace {

using skiatest::kRigHelpers;

// Runs JavaScript snippets in a script host and compares the text each gives back with an exact
// expected string, so return values, thrown errors and pixels are checked in the same way. The
// SkiaGpu tests share one host, built from this table, so globals, fonts, images and counters left
// by one test are still there for the next; counts that may already have grown are therefore
// compared with an earlier reading. The lifetime tests and the one without WebGPU start hosts with
// tables of their own, because they stop the runtime, drop the binding or leave an installer out.
constexpr std::array<PlayerBindingInstaller, 3> kSkiaGpuInstallers = {{
    {"globals", &installPlayerGlobals},
    {"webgpu", &installWebGpu},
    {"skia", &installSkia},
}};

// One cache's counters as JSON.stringify writes them. The comparison is on text, so the order of
// the keys counts as much as their values.
constexpr const char* kZeroCache = R"({"entries":0,"cost":0,"hits":0,"misses":0,"evictions":0})";

// The whole cacheStats() text with every counter at zero except the fonts, which the caller passes
// because a fresh binding already reports one. zeroStats(1), for example, ends in
// "fonts":1,"contexts":0,"replays":0,"ops":0}.
std::string zeroStats(int fonts) {
  const std::string zero = kZeroCache;
  return R"({"paragraphs":)" + zero + R"(,"paths":)" + zero + R"(,"styles":)" + zero + R"(,"filters":)" + zero +
         R"(,"filterFailures":0,"images":)" + zero + R"(,"fonts":)" + std::to_string(fonts) +
         R"(,"contexts":0,"replays":0,"ops":0})";
}

// The host is made once for the suite, not for each test. A test that adds globals or cache
// entries must expect later tests to see them, and must not count on starting from zero.
struct SkiaGpu : ::testing::Test {
  // Static, so the suite's set-up and the lambdas without captures can reach it. It is owned here:
  // made in SetUpTestSuite, deleted in TearDownTestSuite.
  static inline testing::HostHarness* h = nullptr;

  static void SetUpTestSuite() {
    HostConfig config;
    // Raised where WebGPU is installed; the hosts without it keep the default limit.
    config.timeLimitMs = 60000;
    config.installers = kSkiaGpuInstallers;
    h = new testing::HostHarness(config);
    ASSERT_FALSE(h->start());
    // These helpers are defined on the runtime itself, so they go through host->run on the
    // script's thread, while the rig's helpers below are script text.
    h->onJs([] { ASSERT_FALSE(h->host->run([](jsi::Runtime& rt) { skiatest::defineFileHelpers(rt); })); });
    ASSERT_FALSE(h->run(kRigHelpers));
    // The device is awaited here, before the first test needs a canvas. What runAsyncBody returns
    // is what the body pushed to its log, one entry to a line, so "ok" shows that the await was
    // passed.
    ASSERT_EQ(skiatest::runAsyncBody(*h, "await deviceOnce(); log.push('ok');"), "ok");
  }
  static void TearDownTestSuite() {
    delete h;
    h = nullptr;
  }

  // Wraps the call in an arrow function so that the rig's script helper makes the call itself and
  // can turn a throw into text: an error reads "TypeError|message", a call without a result
  // "undefined", an object its JSON.
  static std::string outcome(const std::string& call) { return h->text("outcome(() => " + call + ")"); }

  struct Case {
    std::string call;
    std::string expected;
  };
  // Rows run in order on the same runtime, so a row may rely on what an earlier one did. EXPECT
  // lets the rest run after a mismatch, and the call is printed to tell which row failed.
  static void expectOutcomes(const std::vector<Case>& cases) {
    for (const Case& row : cases) EXPECT_EQ(outcome(row.call), row.expected) << row.call;
  }
};

TEST_F(SkiaGpu, TheGlobalIsHiddenAndHasItsEightMethods) {
  // The array given to JSON.stringify picks the three flags and fixes their order; it also leaves
  // out the descriptor's value, which is the binding object.
  EXPECT_EQ(h->text("JSON.stringify(Object.getOwnPropertyDescriptor(globalThis, '__tavrinSkia'),"
                    " ['configurable', 'enumerable', 'writable'])"),
            R"({"configurable":true,"enumerable":false,"writable":true})");
  EXPECT_EQ(h->text("Object.keys(globalThis).includes('__tavrinSkia')"), "false");
  // Checks each method's name and declared parameter count, and the order in which the methods
  // were defined. The count is of declared parameters, not required ones: measureParagraph reports
  // 2 but also works with one argument.
  EXPECT_EQ(h->text("Object.keys(__tavrinSkia).map(k => __tavrinSkia[k].name + '/' + __tavrinSkia[k].length).join(' ')"),
            "replay/4 measureParagraph/2 addFont/2 addImage/2 addImageFile/2 dropImage/1 dropFonts/0 cacheStats/0");
}

TEST_F(SkiaGpu, ReplayReadsItsArgumentsThenRefusesItsOwnTargetBeforeDrawing) {
  // Sets up a red and a green canvas with textures and one that was never configured and so has
  // none. The two formats differ, yet pixels() reads both back in the order red, green, blue,
  // alpha.
  ASSERT_EQ(skiatest::runAsyncBody(*h, R"JS(
    globalThis.red = await canvasWith(4, 4);
    globalThis.green = await canvasWith(4, 4, 'bgra8unorm');
    globalThis.bare = __tavrinCanvases.create(2, 2);
    clearTo(red, [1, 0, 0, 1]);
    clearTo(green, [0, 1, 0, 1]);
    // Draws handle 0 over the whole target.
    globalThis.drawHandle = ops(15, 6, 0, 0, 0, 4, 4, 0);
    globalThis.replays = () => __tavrinSkia.cacheStats().replays;
    log.push(pixels(red) + ' / ' + pixels(green));
  )JS"),
            "255,0,0,255 / 0,255,0,255");
  // Other tests on the shared host replay too, so the count is compared with this reading and not
  // with zero.
  const std::string before = h->text("replays()");
  const std::string ownTarget = "Error|a display list cannot draw its own target";
  const std::string bareTarget =
      "Error|InvalidStateError: a replay's target has no texture yet; configure it and get its texture";
  // In these lists an op is its code, the count of numbers that follow, then those numbers: 15, 6
  // is followed by six, the first being the handle's index. Index 0 is green in the first row and
  // index 1 is green in the second; in the last row index 1 is past a table that holds only red.
  expectOutcomes({
      // Refused before anything is drawn, wherever the target sits in the table.
      {"__tavrinSkia.replay(drawHandle, [], [green], green)", ownTarget},
      {"__tavrinSkia.replay(ops(15, 6, 1, 0, 0, 4, 4, 0), [], [{ type: 'blur' }, green], green)", ownTarget},
      // The list, its strings and its handles are read before the target.
      {"__tavrinSkia.replay([0, 0], [], [], bare)", "TypeError|a display list must be a Float32Array"},
      {"__tavrinSkia.replay(ops(), 'x', [], bare)", "TypeError|a display list's strings must be an array"},
      {"__tavrinSkia.replay(ops(), [], [], 5)", "TypeError|a replay's target must be a player canvas"},
      {"__tavrinSkia.replay(ops(), [], [], {})", "TypeError|a replay's target must be a player canvas"},
      {"__tavrinSkia.replay(ops(), [], [])", "TypeError|a replay's target must be a player canvas"},
      {"__tavrinSkia.replay(ops(), [], [], bare)", bareTarget},
      {"__tavrinSkia.replay(ops(), [], [], __tavrinCanvases.create(0, 0))", bareTarget},
      // A list that converts but does not validate comes back with the validation's message.
      {"__tavrinSkia.replay(ops(0), [], [], red)", "Error|the display list ends inside an op's header"},
      {"__tavrinSkia.replay(ops(1, 0), [], [], red)", "Error|the display list restores more than it saves"},
      {"__tavrinSkia.replay(ops(15, 6, 1, 0, 0, 4, 4, 0), [], [red], green)",
       "Error|an op at 0 names a string or handle the list does not hold"},
  });
  EXPECT_EQ(h->text("pixels(green)"), "0,255,0,255") << "a refused replay draws nothing";
  EXPECT_EQ(h->text("replays()"), before) << "a refused replay is not counted";
  // The same canvas as a handle of a replay into another canvas is drawn.
  EXPECT_EQ(outcome("__tavrinSkia.replay(drawHandle, [], [red], green)"), "undefined");
  // The target took the red of its handle, and the handle's own canvas is unchanged.
  EXPECT_EQ(h->text("pixels(green) + ' / ' + pixels(red)"), "255,0,0,255 / 255,0,0,255");
  // Of all the replays above just the one that drew is counted, so the total rises by one.
  EXPECT_EQ(h->text("replays()"), std::to_string(std::stoi(before) + 1));
}

// The target is a good canvas in every row, so an error can come only from the list, its strings
// or its handles.
TEST_F(SkiaGpu, EachConversionErrorOfTheListKeepsItsText) {
  ASSERT_EQ(skiatest::runAsyncBody(*h, "globalThis.target = await canvasWith(2, 2); log.push('ok');"), "ok");
  // Not the text used for a target without a texture: here the canvas is a handle, and the message
  // calls it "a drawn target".
  const std::string bareHandle =
      "Error|InvalidStateError: a drawn target has no texture yet; configure it and get its texture";
  // The filter's type is quoted at the start of its message, so an object without a type gives a
  // text that begins with a space. Types are matched by case: 'Blur' is refused where 'blur' is
  // read. A matrix of the wrong length and a missing one give the same message.
  expectOutcomes({
      {"__tavrinSkia.replay(null, [], [], target)", "TypeError|a display list must be a Float32Array"},
      {"__tavrinSkia.replay(new Float64Array(2), [], [], target)", "TypeError|a display list must be a Float32Array"},
      {"__tavrinSkia.replay(new Uint8Array(8), [], [], target)", "TypeError|a display list must be a Float32Array"},
      {"__tavrinSkia.replay(ops(), undefined, [], target)", "TypeError|a display list's strings must be an array"},
      {"__tavrinSkia.replay(ops(), ['a', 5], [], target)", "TypeError|each string of a display list must be a string"},
      {"__tavrinSkia.replay(ops(), [], {}, target)", "TypeError|a display list's handles must be an array"},
      {"__tavrinSkia.replay(ops(), [], [7], target)", "TypeError|a display list handle is a player canvas or a filter"},
      {"__tavrinSkia.replay(ops(), [], [null], target)", "TypeError|a display list handle is a player canvas or a filter"},
      {"__tavrinSkia.replay(ops(), [], [__tavrinCanvases.create(2, 2)], target)", bareHandle},
      {"__tavrinSkia.replay(ops(), [], [{}], target)", "TypeError| is not a display list filter"},
      {"__tavrinSkia.replay(ops(), [], [{ type: 'Blur' }], target)", "TypeError|Blur is not a display list filter"},
      {"__tavrinSkia.replay(ops(), [], [{ type: 'colorMatrix', matrix: [1, 2] }], target)",
       "TypeError|a colour matrix filter needs 20 numbers"},
      {"__tavrinSkia.replay(ops(), [], [{ type: 'colorMatrix' }], target)",
       "TypeError|a colour matrix filter needs 20 numbers"},
      // Readable filters and strings convert; the empty list draws nothing and succeeds.
      {"__tavrinSkia.replay(ops(), ['M0 0'], [{ type: 'blur', sigmaX: 2 }, { type: 'dropShadow', color: [1] },"
       " { type: 'colorMatrix', matrix: new Array(20).fill(0) }], target)",
       "undefined"},
  });
}

TEST_F(SkiaGpu, AnOpThatCannotBeDrawnIsLeftOutAndToldOnceForEachReason) {
  // The ops refer to badStrings by index: 0 is a path, 1 a stroke whose dashes are all zero, 2 a
  // paragraph with a huge font size, 3 a gradient with a matrix of zeros. The rect that afterBad
  // appends shows that drawing goes on after the op that was left out.
  ASSERT_EQ(skiatest::runAsyncBody(*h, R"JS(
    globalThis.leftOutTarget = await canvasWith(4, 4);
    // Each bad op, then a green rect over the whole canvas.
    globalThis.afterBad = (op) => ops(...op, 8, 12, 0, 0, 4, 4, 0, 1, 0, 1, 0, 0, 0, 3);
    globalThis.badStrings = ['M0 0 L4 4', JSON.stringify({ paint: { kind: 'color', color: [1, 0, 0, 1] },
        stroke: { width: 2, dashes: [0, 0] } }), JSON.stringify({ runs: [{ text: 'W', fontSize: 80000 }] }),
        JSON.stringify({ paint: { kind: 'linear', points: [0, 0, 4, 0], colors: [[1, 0, 0, 1], [0, 0, 1, 1]],
            positions: [0, 1], matrix: [0, 0, 0, 0, 0, 0] } })];
    // A shadow with no horizontal offset: under an infinite horizontal scale its offset is not a number.
    globalThis.badHandles = [{ type: 'dropShadow', dy: 2, sigmaX: 1, sigmaY: 1, color: [1, 0, 0, 1] }];
    log.push('ok');
  )JS"),
            "ok");
  // In "20, 2, 0, 3" the two numbers after the count name the path, string 0, and the gradient,
  // string 3. The shadow's list ends in two restores, 1, 0 twice, one for the layer and one for
  // the save before it. The list must stay balanced even though the layer is left out, or the
  // infinite scale would still apply to the green rect.
  const struct {
    const char* name;
    const char* op;    // the bad op (and what it needs around it) as JavaScript numbers
    const char* told;  // the diagnostic's start
  } cases[] = {
      {"dashes all zero", "20, 2, 0, 1", "warn a display list's styledPath op was left out: its dash lengths are all zero"},
      {"a gradient matrix of six zeros", "20, 2, 0, 3",
       "warn a display list's styledPath op was left out: its gradient's matrix cannot be inverted"},
      {"a font size past the font engine", "13, 4, 2, 0, 0, 4", "warn a display list's paragraph op was left out: "},
      {"a drop shadow under an infinite scale",
       "0, 0, 3, 16, Infinity, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 7, 3, 1, 3, 0, 1, 0, 1, 0",
       "warn a display list's saveLayer op was left out: its filter's numbers are not finite under the transform"},
  };
  // Collects the diagnostics so far that tell of an op left out, each with its level in front,
  // which is why the expected texts begin with "warn ".
  const auto leftOut = [] {
    std::vector<std::string> told;
    for (const auto& d : h->diagnostics)
      if (d.message.find("left out") != std::string::npos) told.push_back(d.level + " " + d.message);
    return told;
  };
  // The host keeps its diagnostics across tests, so those already there are set aside and only the
  // new ones are judged.
  const std::vector<std::string> before = leftOut();
  // Each case is replayed three times, because telling a reason once can only be seen when the
  // same reason comes up again.
  for (int frame = 0; frame < 3; ++frame) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", frame " + std::to_string(frame));
      // Blue first, so a rect left out with its op shows.
      h->run("clearTo(leftOutTarget, [0, 0, 1, 1])");
      EXPECT_EQ(outcome(std::string("__tavrinSkia.replay(afterBad([") + c.op + "]), badStrings, badHandles, leftOutTarget)"),
                "undefined");
      // Green all over means the replay did not stop at the bad op: neither the blue underneath
      // nor any part of the bad op shows.
      EXPECT_EQ(h->text("pixels(leftOutTarget)"), "0,255,0,255");
    }
  }
  std::vector<std::string> told = leftOut();
  told.erase(told.begin(), told.begin() + std::ptrdiff_t(before.size()));
  // Twelve replays, four cases in three frames, must give four messages. ASSERT, because the loop
  // below indexes told by case.
  ASSERT_EQ(told.size(), std::size(cases)) << ::testing::PrintToString(told);
  // rfind from position 0 tests for a prefix. The first frame meets the cases in table order, so
  // message i belongs to case i. The paragraph's text stops after "left out: " and leaves its
  // reason open.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(told[i].rfind(cases[i].told, 0), 0u) << told[i];
}

TEST_F(SkiaGpu, MeasureParagraphWithoutANumberWidthLaysOutWithoutALimit) {
  // Seven short words: one line when there is no limit, several at a width of 40.
  h->run(R"JS(globalThis.words = JSON.stringify({ runs: [{ text: 'one two three four five six seven', fontSize: 12 }] });)JS");
  const std::string unbounded = outcome("__tavrinSkia.measureParagraph(words, Infinity)");
  ASSERT_EQ(unbounded.rfind("{\"width\":", 0), 0u) << unbounded;
  // The closing brace belongs to the match: it pins lineCount as the last key and stops a count
  // such as 10 from passing as 1.
  EXPECT_NE(unbounded.find("\"lineCount\":1}"), std::string::npos) << unbounded;
  // The empty string leaves the argument out. The others are not converted to numbers: null, which
  // JavaScript would turn into 0, gives the same layout as Infinity.
  for (const char* width : {"", ", 'x'", ", NaN", ", undefined", ", null", ", {}"})
    EXPECT_EQ(outcome(std::string("__tavrinSkia.measureParagraph(words") + width + ")"), unbounded) << width;
  EXPECT_EQ(h->text("Object.keys(__tavrinSkia.measureParagraph(words)).join(' ')"),
            "width height longestLine minIntrinsicWidth maxIntrinsicWidth alphabeticBaseline lineCount");
  EXPECT_EQ(h->text("__tavrinSkia.measureParagraph(words, 40).lineCount > 1"), "true");
  expectOutcomes({
      {"__tavrinSkia.measureParagraph(5)", "TypeError|a paragraph description must be a string"},
      {"__tavrinSkia.measureParagraph('{}')", "TypeError|a paragraph description needs a list of runs"},
      {"__tavrinSkia.measureParagraph('{\"runs\":[{}]}', 10)", "TypeError|each run of a paragraph needs its text"},
  });
}

TEST_F(SkiaGpu, FontsTakeFamiliesUpTo256BytesAndAFaceTakenClearsTheParagraphs) {
  // The font's path is a string literal from the build, joined to the script by the preprocessor's
  // neighbouring literals. The file is read once and the buffer is reused for every font below.
  h->run("globalThis.font = __readFile('" TAVRIN_FALLBACK_FONT_FILE "');"
         "globalThis.stats = () => __tavrinSkia.cacheStats();"
         "globalThis.para = JSON.stringify({ runs: [{ text: 'kept' }] });");
  ASSERT_EQ(h->text("font.byteLength > 1000"), "true");
  const std::string family = outcome("__tavrinSkia.addFont(font)");
  ASSERT_EQ(family.rfind("[\"DejaVu Sans", 0), 0u) << family;
  // Read after the first font was added, so the refused calls are measured against a count that
  // includes it.
  const std::string fonts = h->text("stats().fonts");
  expectOutcomes({
      {"__tavrinSkia.addFont(font, 'f'.repeat(257))", "RangeError|a font's family is at most 256 bytes"},
      // Bytes, not characters: 128 two-byte letters are 256 bytes, one more byte is too many.
      {"__tavrinSkia.addFont(font, '\\u00e9'.repeat(128) + 'a')", "RangeError|a font's family is at most 256 bytes"},
      {"__tavrinSkia.addFont(font, 5)", "TypeError|a font's family must be a string"},
      {"__tavrinSkia.addFont('font')", "TypeError|a font must be an ArrayBuffer or a view of one"},
      {"__tavrinSkia.addFont({ buffer: font, byteOffset: 1.5 })", "RangeError|a font is outside its buffer"},
  });
  EXPECT_EQ(h->text("stats().fonts"), fonts) << "a refused font adds nothing";
  // Exactly 256 bytes is accepted, and so is the same length in two-byte letters on the next line.
  // The result still lists the font's own families, not the name passed in.
  EXPECT_EQ(outcome("__tavrinSkia.addFont(font, 'f'.repeat(256))"), family);
  EXPECT_EQ(outcome("__tavrinSkia.addFont(new DataView(font), '\\u00e9'.repeat(128))"), family);
  // Two more than before: the two fonts taken at the limit, and nothing for the refused ones.
  EXPECT_EQ(h->text("stats().fonts"), std::to_string(std::stoi(fonts) + 2));

  // A font that is not taken leaves laid-out paragraphs; one that is taken empties the paragraph cache.
  h->run("__tavrinSkia.measureParagraph(para);");
  // Exactly one entry, although earlier tests may have laid out paragraphs: the fonts taken just
  // above emptied the cache.
  EXPECT_EQ(h->text("stats().paragraphs.entries"), "1");
  // Sixty-four zero bytes are a valid buffer but no font, so the call returns an empty list
  // instead of throwing, and the laid-out paragraph stays.
  EXPECT_EQ(outcome("__tavrinSkia.addFont(new Uint8Array(64))"), "[]");
  EXPECT_EQ(h->text("stats().paragraphs.entries"), "1");
  EXPECT_EQ(outcome("__tavrinSkia.addFont(new Uint8Array(font))"), family);
  EXPECT_EQ(h->text("stats().paragraphs.entries"), "0");
  h->run("__tavrinSkia.measureParagraph(para);");
  EXPECT_EQ(outcome("__tavrinSkia.dropFonts()"), "undefined");
  // The paragraph measured just before is gone, and the font count is back to 1, the number a
  // fresh binding reports. The fonts added here therefore do not reach later tests.
  EXPECT_EQ(h->text("stats().paragraphs.entries + ' ' + stats().fonts"), "0 1");
}

TEST_F(SkiaGpu, ImagesAreReadInPlaceFromAnyViewAndDropped) {
  skiatest::TempFolder folder;
  // The file's image is 3 by 2 and the buffer's 5 by 4, so the size returned tells which source
  // was read.
  const std::string file = folder.write("solid.png", skiatest::solidPng(3, 2, {10, 20, 30, 255}));
  // The shifted buffer is 8 bytes longer than the PNG, with 3 before it and 5 after. A reader that
  // ignored the view's offset would start in the wrong place.
  h->run("globalThis.png = __solidPng(5, 4, [200, 100, 50, 255]); globalThis.file = '" + file + "';"
         "globalThis.images = () => __tavrinSkia.cacheStats().images.entries;"
         // The PNG three bytes into a larger buffer.
         "globalThis.shifted = new ArrayBuffer(png.byteLength + 8);"
         "new Uint8Array(shifted).set(new Uint8Array(png), 3);");
  const std::string size = R"({"width":5,"height":4})";
  expectOutcomes({
      {"__tavrinSkia.addImage('a', png)", size},
      {"__tavrinSkia.addImage('b', new Uint8Array(png))", size},
      {"__tavrinSkia.addImage('c', new Uint8ClampedArray(png))", size},
      {"__tavrinSkia.addImage('d', new DataView(png))", size},
      {"__tavrinSkia.addImage('e', new Uint8Array(shifted, 3, png.byteLength))", size},
      {"__tavrinSkia.addImage('f', new DataView(shifted, 3, png.byteLength))", size},
      {"__tavrinSkia.addImageFile('g', file)", R"({"width":3,"height":2})"},
  });
  // One entry for each key, though six of the seven hold the same picture. The count is exact
  // because no other test here adds images.
  EXPECT_EQ(h->text("images()"), "7");
  // A plain object with a buffer and an offset is read as a view, so its range has to be checked:
  // offset 1 with the full length ends one byte past the buffer. Twenty bytes of PNG keep the
  // signature but end inside the header chunk, so that range is valid and the decoder is what
  // refuses it.
  expectOutcomes({
      {"__tavrinSkia.addImage('x', { buffer: png, byteOffset: 1.5, byteLength: 1 })",
       "RangeError|an image is outside its buffer"},
      {"__tavrinSkia.addImage('x', { buffer: png, byteOffset: 1, byteLength: png.byteLength })",
       "RangeError|an image is outside its buffer"},
      {"__tavrinSkia.addImage('x', { buffer: png, byteLength: -1 })", "RangeError|an image is outside its buffer"},
      {"__tavrinSkia.addImage('x', { buffer: 5 })", "TypeError|an image must be an ArrayBuffer or a view of one"},
      {"__tavrinSkia.addImage('x', 'png')", "TypeError|an image must be an ArrayBuffer or a view of one"},
      {"__tavrinSkia.addImage(5, png)", "TypeError|an image key must be a string"},
      {"__tavrinSkia.addImage('x', new Uint8Array(png, 0, 20))", "Error|EncodingError: the image could not be decoded"},
      {"__tavrinSkia.addImageFile('x', 5)", "TypeError|an image path must be a string"},
      {"__tavrinSkia.addImageFile('x', file + '.missing')", "Error|the image file cannot be read"},
      {"__tavrinSkia.dropImage('never added')", "undefined"},
      {"__tavrinSkia.dropImage(5)", "TypeError|an image key must be a string"},
  });
  EXPECT_EQ(h->text("images()"), "7") << "refused adds and unknown keys change nothing";
  // Removes what was added, since the binding lives on for the tests that follow.
  for (const char* key : {"a", "b", "c", "d", "e", "f", "g"}) h->run(std::string("__tavrinSkia.dropImage('") + key + "');");
  EXPECT_EQ(h->text("images()"), "0");
}

// The script host keeps installer states for the runtime's life; these let a test watch the binding's state or
// drop it while the runtime still runs.
std::weak_ptr<void> gWatchedSkia;
// A strong reference, and a global because an installer is a plain function that cannot capture a
// test's variables.
std::shared_ptr<void> gKeptSkia;

// The host gets the state to keep as usual; the weak pointer only observes and does not lengthen
// its life.
std::shared_ptr<void> installSkiaWatched(jsi::Runtime& runtime, const PlayerBindingContext& context) {
  std::shared_ptr<void> state = installSkia(runtime, context);
  gWatchedSkia = state;
  return state;
}

// Returns null so that the host has no state to hold. The test's reference is then the one that
// decides when the binding ends.
std::shared_ptr<void> installSkiaKeptByTest(jsi::Runtime& runtime, const PlayerBindingContext& context) {
  gKeptSkia = installSkia(runtime, context);
  return nullptr;
}

TEST(SkiaLifetime, AMethodKeptPastItsBindingThrowsOutlived) {
  constexpr PlayerBindingInstaller table[] = {{"globals", &installPlayerGlobals}, {"skia", &installSkiaKeptByTest}};
  HostConfig config;
  config.installers = table;
  testing::HostHarness h(config);
  ASSERT_FALSE(h.start());
  // The spread copies the methods into a plain object, so they can be called later without going
  // through the global.
  ASSERT_FALSE(h.run("globalThis.kept = {...__tavrinSkia};"));
  // Drops the binding on the script's thread while the runtime, and the functions the script
  // holds, live on.
  h.onJs([] { gKeptSkia.reset(); });
  for (const char* name : {"replay", "measureParagraph", "addFont", "addImage", "addImageFile", "dropImage",
                           "dropFonts", "cacheStats"}) {
    // The rig's helpers are not loaded in this host, so the catch is written out. The methods are
    // called without arguments, yet none complains about them: the check that the binding is alive
    // comes before any argument is read.
    EXPECT_EQ(h.text(std::string("(() => { try { kept.") + name + "(); return 'no error'; } catch (e) {"
                     " return e.constructor.name + ': ' + e.message; } })()"),
              std::string("Error: __tavrinSkia.") + name + " outlived its player");
  }
}

TEST(SkiaLifetime, ARestartedRuntimeGetsAFreshBindingWithZeroCounters) {
  constexpr PlayerBindingInstaller table[] = {
      {"globals", &installPlayerGlobals}, {"webgpu", &installWebGpu}, {"skia", &installSkiaWatched}};
  HostConfig config;
  config.timeLimitMs = 60000;
  config.installers = table;
  testing::HostHarness h(config);
  const std::string zero = zeroStats(1);
  // The same harness starts twice, and the second round must see zeros again although the first
  // one counted a replay.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    ASSERT_FALSE(h.start());
    ASSERT_FALSE(h.run(kRigHelpers));
    EXPECT_EQ(h.text("JSON.stringify(__tavrinSkia.cacheStats())"), zero);
    // The first entry shows that making a device and a canvas moves no counter. One replay with
    // one op then gives 1 1 1, and the 2 by 2 blue rect leaves transparent pixels on the 3 by 3
    // canvas.
    EXPECT_EQ(skiatest::runAsyncBody(h, R"JS(
      const canvas = await canvasWith(3, 3);
      log.push(JSON.stringify(__tavrinSkia.cacheStats()));
      __tavrinSkia.replay(ops(8, 12, 0, 0, 2, 2, 0, 0, 1, 1, 0, 0, 1, 3), [], [], canvas);
      const { contexts, replays, ops: opCount } = __tavrinSkia.cacheStats();
      log.push([contexts, replays, opCount, pixels(canvas)].join(' '));
    )JS"),
              zero + "\n1 1 1 0,0,255,255 0,0,0,0");
    // A copy for this round, because the next start points the global at another binding.
    const std::weak_ptr<void> binding = gWatchedSkia;
    // An expired pointer here would make the check after the stop pass without proving anything.
    ASSERT_FALSE(binding.expired());
    h.onJs([&] { h.host->stop(); });
    EXPECT_TRUE(binding.expired()) << "the binding dies with its runtime";
  }
}

// A canvas made without the WebGPU install, with a device and a texture that are only placeholders: enough for
// the target reader, so that the replay gets as far as looking for WebGPU.
std::shared_ptr<void> installPlaceholderCanvas(jsi::Runtime& runtime, const PlayerBindingContext& context) {
  // Copied so that the function can hold it: the script calls the function after this installer
  // has returned.
  auto releases = context.releases;
  runtime.global().setProperty(
      runtime, "placeholderCanvas",
      jsi::Function::createFromHostFunction(
          runtime, jsi::PropNameID::forAscii(runtime, "placeholderCanvas"), 0,
          [releases](jsi::Runtime& rt, const jsi::Value&, const jsi::Value*, size_t) -> jsi::Value {
            jsi::Object canvas = createPlayerCanvas(rt, 2, 2, releases);
            // Gives the state the canvas itself uses, so the fields set below change the canvas
            // that is returned.
            const std::shared_ptr<PlayerCanvasState> state = readPlayerCanvas(rt, jsi::Value(rt, canvas));
            // With the flag, a device and a texture all set, the replay gets past its "no texture
            // yet" refusal. The pointers are not null but wrap empty WebGPU handles, so such a
            // canvas must not reach real drawing.
            state->configured = true;
            state->device = std::make_shared<rnwgpu::GPUDevice>(wgpu::Device(), nullptr, "");
            state->currentTexture = std::make_shared<rnwgpu::GPUTexture>(wgpu::Texture(), "");
            return jsi::Value(rt, canvas);
          }));
  return nullptr;
}

TEST(SkiaWithoutWebGpu, ReplayReadsItsArgumentsThenNeedsWebGpu) {
  constexpr PlayerBindingInstaller table[] = {
      {"globals", &installPlayerGlobals}, {"skia", &installSkia}, {"placeholder", &installPlaceholderCanvas}};
  HostConfig config;
  config.installers = table;
  testing::HostHarness h(config);
  ASSERT_FALSE(h.start());
  ASSERT_FALSE(h.run(kRigHelpers));
  ASSERT_FALSE(h.run("globalThis.canvas = placeholderCanvas();"));
  // The first three rows show that errors in the list, the handles and the target come before the
  // search for WebGPU. The last canvas is both handle and target, which with WebGPU present would
  // be refused as its own target.
  for (const auto& [call, expected] : std::vector<std::pair<std::string, std::string>>{
           {"__tavrinSkia.replay(5, [], [], canvas)", "TypeError|a display list must be a Float32Array"},
           {"__tavrinSkia.replay(ops(), [], [1], canvas)", "TypeError|a display list handle is a player canvas or a filter"},
           {"__tavrinSkia.replay(ops(), [], [], {})", "TypeError|a replay's target must be a player canvas"},
           {"__tavrinSkia.replay(ops(), [], [], canvas)", "Error|WebGPU is not installed"},
           // WebGPU is looked for before the handles are compared with the target.
           {"__tavrinSkia.replay(ops(15, 6, 0, 0, 0, 2, 2, 0), [], [canvas], canvas)", "Error|WebGPU is not installed"},
       }) {
    EXPECT_EQ(h.text("outcome(() => " + call + ")"), expected) << call;
  }
  // The refused replays left every counter at zero, and the one font is there without WebGPU too.
  EXPECT_EQ(h.text("JSON.stringify(__tavrinSkia.cacheStats())"), zeroStats(1));
  // The global that makes canvases is absent without the WebGPU install, which is why the test
  // needs an installer for its canvas.
  EXPECT_EQ(h.text("typeof __tavrinCanvases"), "undefined");
}

}  // namespace
}  // namespace tavrin::player
