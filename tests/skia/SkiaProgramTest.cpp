// Our player program drawing a project's 2D scene through `__tavrinSkia` every frame, read back through
// `__tavrinCanvases`, the scene's values out of bounds left out and told; and runtimes started and stopped
// with fonts, images and drawing contexts in use.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "PlayerHarness.h"
#include "SkiaRig.h"
#include "gpu/PlayerCanvasContext.h"
#include "host/PlayerBindings.h"
#include "host/PlayerInstallers.h"
#include "playerProgram.pack.h"

namespace tavrin::player {
namespace {

// Drives the packed player program through whole frames and checks the pixels, replay counts and
// diagnostics that come out. A project goes in as JSON, the program draws its scene, and a present
// hook copies the canvas into a Frame, which the tests take by calling next() or all(). The hook
// adds to a list that the test reads, so a mutex guards it. The last test works one level lower,
// on a bare host whose Skia installer is swapped for one that leaves a weak reference behind, to
// tell whether stopping releases the binding.
struct Frame {
  std::uint32_t width = 0;
  std::vector<std::uint8_t> rgba;
  double replays = 0;

  // Rows are packed with no padding, four bytes a pixel: at(8, 8) in a 48 wide frame starts at
  // byte (8 * 48 + 8) * 4 = 1568. Nothing is range checked, and a default Frame has no pixels, so
  // callers assert the size of rgba first.
  std::array<int, 4> at(std::uint32_t x, std::uint32_t y) const {
    const std::size_t i = (std::size_t(y) * width + x) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
  }
};

// Every frame the program presents, read back from its canvas, with the count of replays so far.
class PresentedFrames {
 public:
  // Must be set up before the project is posted, or early frames would be missed and the replay
  // counts would not line up with the frames' positions.
  explicit PresentedFrames(testing::PlayerHarness& h) : h_(h) {
    h.onJs([this] {
      h_.player->presentation().setPresentHook([this](jsi::Runtime& rt, const jsi::Value& value) {
        Frame frame;
        const std::shared_ptr<PlayerCanvasState> canvas = readPlayerCanvas(rt, value);
        const jsi::Value read =
            rt.global().getPropertyAsObject(rt, "__tavrinCanvases").getPropertyAsFunction(rt, "read").call(rt, value);
        // When the canvas can't be read, the frame keeps width 0 and no bytes but is still
        // recorded, so a test fails on its size check instead of waiting for the deadline.
        if (canvas && read.isObject()) {
          jsi::ArrayBuffer bytes = read.getObject(rt).getArrayBuffer(rt);
          frame.width = canvas->width;
          // Copied out because the ArrayBuffer belongs to the JavaScript runtime, while frames are
          // compared after the hook has returned.
          frame.rgba.assign(bytes.data(rt), bytes.data(rt) + bytes.size(rt));
        }
        frame.replays = rt.global()
                            .getPropertyAsObject(rt, "__tavrinSkia")
                            .getPropertyAsFunction(rt, "cacheStats")
                            .call(rt)
                            .getObject(rt)
                            .getProperty(rt, "replays")
                            .getNumber();
        // Taken only once the JavaScript calls are done, so the lock covers no more than the
        // append.
        std::lock_guard lock(mutex_);
        frames_.push_back(std::move(frame));
        return PresentResult::presented;
      });
    });
  }

  std::size_t count() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }
  // Returns a copy made under the lock, so the caller can walk it while the hook goes on
  // appending.
  std::vector<Frame> all() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  // Runs frames until one more is presented (the scene's canvas is made asynchronously); that frame.
  Frame next() {
    const std::size_t before = count();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // count() locks and unlocks on each pass, which leaves the hook free to append in between. The
    // deadline turns a program that never presents into a failed test instead of a hang.
    while (count() == before && std::chrono::steady_clock::now() < deadline) {
      // The time is a member so that it keeps rising from one next() to the following one: 16, 32,
      // 48 and so on.
      EXPECT_EQ(h_.player->frame(time_ += 16), TAVRIN_PLAYER_OK);
      h_.sync();
    }
    std::lock_guard lock(mutex_);
    // Reads frames_ directly, since count() would lock the same non-recursive mutex again. At the
    // deadline the answer is an empty Frame, which callers catch by its size.
    return frames_.size() > before ? frames_.back() : Frame{};
  }

 private:
  testing::PlayerHarness& h_;
  double time_ = 0;
  std::mutex mutex_;
  std::vector<Frame> frames_;
};

// Whether some pixel of the rows from y0 on, columns x0 to x1, is the text's blue.
bool inkedBlue(const Frame& frame, std::uint32_t x0, std::uint32_t x1, std::uint32_t y0, std::uint32_t y1) {
  // x1 and y1 are exclusive. White also has a blue of 255, so red and green must be low as well.
  // Over white, a half covered edge pixel is about (128, 128, 255) and doesn't count; a pixel
  // needs roughly 70% coverage to pass.
  for (std::uint32_t y = y0; y < y1; ++y)
    for (std::uint32_t x = x0; x < x1; ++x) {
      const auto pixel = frame.at(x, y);
      if (pixel[2] > 200 && pixel[0] < 80 && pixel[1] < 80) return true;
    }
  return false;
}

TEST(SkiaProgram, OurProgramDrawsTheProjectsSceneEveryFrame) {
  skiatest::TempFolder folder;
  const std::string image = folder.write("tile.png", skiatest::solidPng(6, 6, {0, 200, 0, 255}));
  testing::PlayerHarness h({.bytecode = tavrin::packed::playerProgram(), .timeLimitMs = 60000});
  ASSERT_EQ(h.status, TAVRIN_PLAYER_OK);
  PresentedFrames presented(h);
  // The three shapes don't overlap, so each probe sees one of them: the path covers 2 to 14 both
  // ways, the image x 36 to 44 and y 2 to 10, and the text starts at y 16. The point (46, 14) lies
  // outside them all.
  const std::string project =
      R"({"kind":"project","project":{"name":"scene","background":[255,255,255,255],)"
      R"("canvas":{"width":48,"height":32},"scene":{)"
      R"("path":{"data":"M2 2 L14 2 L14 14 L2 14 Z","colour":[220,0,0,255]},)"
      R"("text":{"text":"Hi","x":2,"y":16,"size":14,"colour":[0,0,255,255]},)"
      R"("image":{"file":")" + image + R"(","x":36,"y":2,"width":8,"height":8}}}})";
  ASSERT_EQ(h.post(project), TAVRIN_PLAYER_OK);
  for (int frame = 0; frame < 3; ++frame) presented.next();
  const std::vector<Frame> frames = presented.all();
  // Exactly three also shows that no call to next() let a second frame through.
  ASSERT_EQ(frames.size(), 3u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    const Frame& frame = frames[i];
    ASSERT_EQ(frame.rgba.size(), 48u * 32 * 4);
    // The counter is a running total, so the third frame must read 3; a scene replayed twice in a
    // frame, or not at all, would break the sequence.
    EXPECT_EQ(frame.replays, double(i + 1)) << "one replay per frame";
    EXPECT_EQ(frame.at(46, 14), (std::array<int, 4>{255, 255, 255, 255})) << "the background";
    EXPECT_EQ(frame.at(8, 8), (std::array<int, 4>{220, 0, 0, 255})) << "inside the path";
    EXPECT_EQ(frame.at(40, 6), (std::array<int, 4>{0, 200, 0, 255})) << "inside the image";
    // The paragraph's glyphs: some pixel of its box in the text's blue.
    EXPECT_TRUE(inkedBlue(frame, 2, 34, 16, 32)) << "the paragraph";
    EXPECT_EQ(frame.rgba, frames[0].rgba) << "every frame draws the same scene";
  }
}

TEST(SkiaProgram, AValueOutOfBoundsIsLeftOutAndToldOnceAndTheRestOfTheSceneDraws) {
  skiatest::TempFolder folder;
  const std::string image = folder.write("tile.png", skiatest::solidPng(6, 6, {0, 200, 0, 255}));
  testing::PlayerHarness h({.bytecode = tavrin::packed::playerProgram(), .timeLimitMs = 60000});
  ASSERT_EQ(h.status, TAVRIN_PLAYER_OK);
  PresentedFrames presented(h);
  const std::string square = "M2 2 L14 2 L14 14 L2 14 Z";
  struct Case {
    const char* name;
    std::string pathData;
    std::string text;  // the scene's text object
    // Null means that the whole scene must draw and no diagnostic may appear.
    const char* told;  // the phrase of the one diagnostic, or nothing
  };
  // The two length cases are one character over their limits. The path is padded with spaces after
  // the 25 characters of the square, so only its length is at fault. The valid scene comes last,
  // on the same player, to show that earlier refusals leave no trace.
  const Case cases[] = {
      // The image after a text this large was lost with the rest of the frame.
      {"a text size past the font engine", square, R"({"text":"Hi","x":2,"y":16,"size":80000,"colour":[0,0,255,255]})",
       "its scene's text size is not a number above 0 and at most 4096"},
      {"a negative text size", square, R"({"text":"Hi","x":2,"y":16,"size":-3,"colour":[0,0,255,255]})",
       "its scene's text size is not a number above 0 and at most 4096"},
      {"a text size that is no number", square, R"({"text":"Hi","x":2,"y":16,"size":"big","colour":[0,0,255,255]})",
       "its scene's text size is not a number above 0 and at most 4096"},
      {"a text too long", square,
       R"({"text":")" + std::string(10001, 'W') + R"(","x":2,"y":16,"size":14,"colour":[0,0,255,255]})",
       "its scene's text is longer than 10000 characters"},
      {"a path too long", square + std::string(100001 - square.size(), ' '),
       R"({"text":"Hi","x":2,"y":16,"size":14,"colour":[0,0,255,255]})",
       "its scene's path is longer than 100000 characters"},
      {"nothing out of bounds", square, R"({"text":"Hi","x":2,"y":16,"size":14,"colour":[0,0,255,255]})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the post: the player and its event log serve all cases, and both the wait and
    // the diagnostic search below must skip what earlier cases logged.
    const std::size_t before = h.events.lines().size();
    // A name of its own for each case, so the wait can only match the load of this project.
    const std::string name = std::string("bounds ") + c.name;
    const std::string project =
        R"({"kind":"project","project":{"name":")" + name + R"(","background":[255,255,255,255],)"
        R"("canvas":{"width":48,"height":32},"scene":{)"
        R"("path":{"data":")" + c.pathData + R"(","colour":[220,0,0,255]},"text":)" + c.text + ","
        R"("image":{"file":")" + image + R"(","x":36,"y":2,"width":8,"height":8}}}})";
    ASSERT_EQ(h.postWhenRoom(project), TAVRIN_PLAYER_OK);
    ASSERT_GE(h.events.waitFor(R"("kind":"projectLoaded","name":")" + name + '"', before), 0);
    Frame frame = presented.next();
    frame = presented.next();  // a replay's diagnostics are told by the frame that found them
    ASSERT_EQ(frame.rgba.size(), 48u * 32 * 4);
    EXPECT_EQ(frame.at(40, 6), (std::array<int, 4>{0, 200, 0, 255})) << "the image, drawn after the text";
    // Only the padded path passes 100000 characters. In that case told is set too, but the text is
    // valid and must still draw, hence the exclusion.
    const bool pathLeftOut = c.pathData.size() > 100000, textLeftOut = !pathLeftOut && c.told != nullptr;
    const std::array<int, 4> white{255, 255, 255, 255}, red{220, 0, 0, 255};
    EXPECT_EQ(frame.at(8, 8), pathLeftOut ? white : red) << "the path";
    EXPECT_EQ(inkedBlue(frame, 2, 34, 16, 32), !textLeftOut) << "the text";
    std::vector<std::string> told;
    const std::vector<std::string> lines = h.events.lines();
    for (std::size_t i = before; i < lines.size(); ++i)
      if (lines[i].find(R"("kind":"diagnostic")") != std::string::npos) told.push_back(lines[i]);
    if (c.told == nullptr) {
      EXPECT_TRUE(told.empty()) << ::testing::PrintToString(told);
      continue;
    }
    // At least two frames have been drawn by now, so a single line shows that the diagnostic is
    // not repeated with each frame.
    ASSERT_EQ(told.size(), 1u) << ::testing::PrintToString(told);
    EXPECT_NE(told[0].find(R"("level":"warn")"), std::string::npos) << told[0];
    const std::string phrase = std::string("the project plays without what it could not use: ") + c.told;
    EXPECT_NE(told[0].find(phrase), std::string::npos) << told[0];
  }
}

// Weak, so that watching the binding's state doesn't keep it alive; global, because the installer
// is a plain function pointer and can't capture anything.
std::weak_ptr<void> gCycledSkia;

// Hands back the same state that installSkia made, so the host owns it as usual. Each new runtime
// overwrites the weak reference.
std::shared_ptr<void> installSkiaCycled(jsi::Runtime& runtime, const PlayerBindingContext& context) {
  std::shared_ptr<void> state = installSkia(runtime, context);
  gCycledSkia = state;
  return state;
}

// Under ASan and LSan: each runtime's fonts, images, paragraphs and drawing context go with it.
TEST(SkiaCycles, RuntimesWithFontsImagesAndAContextLeaveNothingBehind) {
  // A copy, so that swapping the skia row leaves the player's own table as it was.
  std::vector<PlayerBindingInstaller> table(playerBindingInstallers().begin(), playerBindingInstallers().end());
  for (PlayerBindingInstaller& row : table)
    if (std::string_view(row.name) == "skia") row.install = &installSkiaCycled;
  HostConfig config;
  config.timeLimitMs = 60000;
  config.installers = table;
  testing::HostHarness h(config);
  for (int cycle = 0; cycle < 4; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_FALSE(h.start());
    // A failed ASSERT inside the lambda leaves only the lambda, not the test.
    h.onJs([&] { ASSERT_FALSE(h.host->run([](jsi::Runtime& rt) { skiatest::defineFileHelpers(rt); })); });
    ASSERT_FALSE(h.run(skiatest::kRigHelpers));
    // The stats must be the same in every cycle, so nothing cached may carry over from the runtime
    // before. The paragraph is measured and then replayed from the same string, yet counts as one
    // entry. addFont answers the font's own family name, although it was registered as 'cycled'.
    EXPECT_EQ(skiatest::runAsyncBody(h, R"JS(
      const skia = __tavrinSkia;
      const family = skia.addFont(__readFile(')JS" TAVRIN_FALLBACK_FONT_FILE R"JS('), 'cycled')[0];
      skia.addImage('tile', __solidPng(4, 4, [0, 0, 255, 255]));
      const paragraph = JSON.stringify({ runs: [{ text: 'cycle', fontFamilies: ['cycled'], color: [1, 0, 0, 1] }] });
      skia.measureParagraph(paragraph, 100);
      const canvas = await canvasWith(16, 16);
      skia.replay(ops(14, 11, 0, 0, 0, 4, 4, 0, 0, 8, 8, 0, 1, 13, 4, 1, 0, 0, 16), ['tile', paragraph], [], canvas);
      const stats = skia.cacheStats();
      log.push([family, stats.images.entries, stats.paragraphs.entries, stats.contexts, stats.ops,
                pixels(canvas).includes('0,0,255,255')].join(' '));
    )JS"),
              "DejaVu Sans 1 1 1 2 true");
    const std::weak_ptr<void> binding = gCycledSkia;
    // An unset weak_ptr is expired too, so without this check the one after stop() could pass with
    // nothing ever installed.
    ASSERT_FALSE(binding.expired());
    h.onJs([&] { h.host->stop(); });
    // Expired means that the last shared owner has let go, so stopping the host must release every
    // reference to the state.
    EXPECT_TRUE(binding.expired());
  }
  EXPECT_TRUE(h.failures.empty());
}

}  // namespace
}  // namespace tavrin::player
