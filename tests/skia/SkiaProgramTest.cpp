// Our player program drawing a project's 2D scene through `__tavrinSkia` every frame, read back through
// `__tavrinCanvases`; and runtimes started and stopped with fonts, images and drawing contexts in use.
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

struct Frame {
  std::uint32_t width = 0;
  std::vector<std::uint8_t> rgba;
  double replays = 0;

  std::array<int, 4> at(std::uint32_t x, std::uint32_t y) const {
    const std::size_t i = (std::size_t(y) * width + x) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
  }
};

TEST(SkiaProgram, OurProgramDrawsTheProjectsSceneEveryFrame) {
  skiatest::TempFolder folder;
  const std::string image = folder.write("tile.png", skiatest::solidPng(6, 6, {0, 200, 0, 255}));
  testing::PlayerHarness h({.bytecode = tavrin::packed::playerProgram(), .timeLimitMs = 60000});
  ASSERT_EQ(h.status, TAVRIN_PLAYER_OK);
  std::mutex mutex;
  std::vector<Frame> presented;
  h.onJs([&] {
    h.player->presentation().setPresentHook([&](jsi::Runtime& rt, const jsi::Value& value) {
      Frame frame;
      const std::shared_ptr<PlayerCanvasState> canvas = readPlayerCanvas(rt, value);
      const jsi::Value read =
          rt.global().getPropertyAsObject(rt, "__tavrinCanvases").getPropertyAsFunction(rt, "read").call(rt, value);
      if (canvas && read.isObject()) {
        jsi::ArrayBuffer bytes = read.getObject(rt).getArrayBuffer(rt);
        frame.width = canvas->width;
        frame.rgba.assign(bytes.data(rt), bytes.data(rt) + bytes.size(rt));
      }
      frame.replays = rt.global()
                          .getPropertyAsObject(rt, "__tavrinSkia")
                          .getPropertyAsFunction(rt, "cacheStats")
                          .call(rt)
                          .getObject(rt)
                          .getProperty(rt, "replays")
                          .getNumber();
      std::lock_guard lock(mutex);
      presented.push_back(std::move(frame));
      return PresentResult::presented;
    });
  });
  const std::string project =
      R"({"kind":"project","project":{"name":"scene","background":[255,255,255,255],)"
      R"("canvas":{"width":48,"height":32},"scene":{)"
      R"("path":{"data":"M2 2 L14 2 L14 14 L2 14 Z","colour":[220,0,0,255]},)"
      R"("text":{"text":"Hi","x":2,"y":16,"size":14,"colour":[0,0,255,255]},)"
      R"("image":{"file":")" + image + R"(","x":36,"y":2,"width":8,"height":8}}}})";
  ASSERT_EQ(h.post(project), TAVRIN_PLAYER_OK);
  auto count = [&] {
    std::lock_guard lock(mutex);
    return presented.size();
  };
  double time = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (count() == 0 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(h.player->frame(time += 16), TAVRIN_PLAYER_OK);
    h.sync();
  }
  ASSERT_GT(count(), 0u);
  for (int frame = 0; frame < 2; ++frame) {
    ASSERT_EQ(h.player->frame(time += 16), TAVRIN_PLAYER_OK);
    h.sync();
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(presented.size(), 3u);
  for (std::size_t i = 0; i < presented.size(); ++i) {
    SCOPED_TRACE(i);
    const Frame& frame = presented[i];
    ASSERT_EQ(frame.rgba.size(), 48u * 32 * 4);
    EXPECT_EQ(frame.replays, double(i + 1)) << "one replay per frame";
    EXPECT_EQ(frame.at(46, 14), (std::array<int, 4>{255, 255, 255, 255})) << "the background";
    EXPECT_EQ(frame.at(8, 8), (std::array<int, 4>{220, 0, 0, 255})) << "inside the path";
    EXPECT_EQ(frame.at(40, 6), (std::array<int, 4>{0, 200, 0, 255})) << "inside the image";
    // The paragraph's glyphs: some pixel of its box in the text's blue, none of it outside the box's rows.
    bool inked = false;
    for (std::uint32_t y = 16; y < 32; ++y)
      for (std::uint32_t x = 2; x < 34; ++x) {
        const auto pixel = frame.at(x, y);
        inked = inked || (pixel[2] > 200 && pixel[0] < 80 && pixel[1] < 80);
      }
    EXPECT_TRUE(inked) << "the paragraph";
    EXPECT_EQ(frame.rgba, presented[0].rgba) << "every frame draws the same scene";
  }
}

std::weak_ptr<void> gCycledSkia;

std::shared_ptr<void> installSkiaCycled(jsi::Runtime& runtime, const PlayerBindingContext& context) {
  std::shared_ptr<void> state = installSkia(runtime, context);
  gCycledSkia = state;
  return state;
}

// Under ASan and LSan: each runtime's fonts, images, paragraphs and drawing context go with it.
TEST(SkiaCycles, RuntimesWithFontsImagesAndAContextLeaveNothingBehind) {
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
    h.onJs([&] { ASSERT_FALSE(h.host->run([](jsi::Runtime& rt) { skiatest::defineFileHelpers(rt); })); });
    ASSERT_FALSE(h.run(skiatest::kRigHelpers));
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
    ASSERT_FALSE(binding.expired());
    h.onJs([&] { h.host->stop(); });
    EXPECT_TRUE(binding.expired());
  }
  EXPECT_TRUE(h.failures.empty());
}

}  // namespace
}  // namespace tavrin::player
