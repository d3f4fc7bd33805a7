// The presenter on the software adapter, with a stand-in view surface where the test decides what the
// surface answers, and frame-sink sources seen from a stand-in compositor.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../framesink/FrameSinkCompositor.h"
#include "PresentGpuSupport.h"
#include "views/PlayerFrameBuffers.h"
#include "views/PlayerPresenter.h"

namespace tavrin::player {
namespace {

using presenttest::GpuRig;

// What the stand-in surface answers, and what it saw.
struct SurfaceScript {
  // The presenter tests rely on this default being accepted; a list without bgra8unorm makes it
  // skip frames.
  std::vector<std::string> formats{"bgra8unorm"};
  SurfaceTextureStatus status = SurfaceTextureStatus::SuccessOptimal;
  // Counts calls to the surface factory, including those that return nothing because of
  // `makeNone`.
  int surfacesMade = 0;
  std::vector<std::string> configured;  // "width x height"
  int presents = 0;
  wgpu::Texture last;  // the texture of the last present
  bool makeNone = false;
};

// Reads the script at every call, so a test can change the answers between two presentations
// without making a new surface. It keeps only a reference, so the script must outlive it.
class ScriptedSurface final : public PlayerViewSurface {
 public:
  explicit ScriptedSurface(SurfaceScript& script) : script_(script) {}
  bool capabilities(const wgpu::Device&, SurfaceCapabilities& out) override {
    out.formats = script_.formats;
    out.usages = wgpu::TextureUsage::RenderAttachment | wgpu::TextureUsage::CopySrc;
    return true;
  }
  bool configure(const SurfaceConfiguration& c) override {
    script_.configured.push_back(std::to_string(c.width) + "x" + std::to_string(c.height));
    // One texture is made per configuration and handed out until the next one. CopySrc is added
    // whatever the presenter asks for, because shownPixels() has to copy the result back.
    texture_ = c.device.createTexture(
        {"surface", c.usage | wgpu::TextureUsage::CopySrc, {c.width, c.height, 1}, c.format, {}});
    return true;
  }
  void unconfigure() override { texture_ = {}; }
  SurfaceTextureStatus currentTexture(wgpu::Texture& texture) override {
    // The texture is handed over whatever the status, so it is the status alone that tells the
    // presenter not to use it.
    texture = texture_;
    return script_.status;
  }
  void present() override {
    ++script_.presents;
    // Keeps its own handle, so the pixels can still be read after the surface is unconfigured.
    script_.last = texture_;
  }

 private:
  SurfaceScript& script_;
  wgpu::Texture texture_;
};

// Connects a presenter to the members below: warnings are collected, the canvas reader returns
// whatever `canvas` holds at that moment, and the surface factory follows the script. Tests
// therefore swap canvases between calls, but set up `source` before makePresenter(), which passes
// it on. The callbacks capture the fixture, so a presenter must not outlive it.
class PresenterGpu : public ::testing::Test {
 protected:
  PresenterGpu() {
    // The factory ignores the source it is given, so this number is never turned into a real
    // window there.
    source.window = 99;
    source.shown = shown;
  }

  std::unique_ptr<PlayerPresenter> makePresenter() {
    auto presenter = std::make_unique<PlayerPresenter>(
        [this](std::string_view warning) { warnings.emplace_back(warning); },
        [this](jsi::Runtime&, const jsi::Value&) { return canvas; },
        [this](const std::shared_ptr<PlayerGpu>&, const PlayerSurfaceSource&) -> std::unique_ptr<PlayerViewSurface> {
          ++script.surfacesMade;
          if (script.makeNone) return nullptr;
          return std::make_unique<ScriptedSurface>(script);
        });
    presenter->setSource(source);
    return presenter;
  }
  PresentResult present(PlayerPresenter& presenter) {
    // The canvas reader ignores its arguments, so no JavaScript value has to be built.
    return presenter.present(*rig.runtime, jsi::Value::undefined());
  }
  // The surface's last presented texture, read back as RGBA.
  std::vector<uint8_t> shownPixels() {
    std::string error;
    // A texture can only be read on the device that created it, so a test that moves to another
    // device must replace `rig.device` first.
    auto read = readPlayerTexture(*rig.gpu, rig.device, script.last, error);
    EXPECT_TRUE(read) << error;
    return read ? std::vector<uint8_t>(read->bytes.begin(), read->bytes.end()) : std::vector<uint8_t>{};
  }

  // Declared first and so destroyed last, after the canvas and the script's texture, which hold
  // objects of its devices.
  GpuRig rig;
  SurfaceScript script;
  std::shared_ptr<std::atomic<bool>> shown = std::make_shared<std::atomic<bool>>(true);
  PlayerSurfaceSource source;
  std::shared_ptr<PlayerCanvasState> canvas;
  std::vector<std::string> warnings;
};

using Stats = std::array<uint64_t, PlayerPresenter::kCounters>;

TEST_F(PresenterGpu, CanvasesOfEveryFloatReadFormatAreBlittedOnePixelPerPixel) {
  auto presenter = makePresenter();
  for (const char* format : {"rgba8unorm", "rgba16float", "bgra8unorm"}) {
    // Only 0 and 255 are used, because the half-float fill knows just 0 and 1; the same expected
    // bytes then hold for all three formats.
    canvas = rig.canvas(6, 4, {255, 0, 0, 255}, format);
    ASSERT_EQ(present(*presenter), PresentResult::presented) << format;
    const auto pixels = shownPixels();
    ASSERT_EQ(pixels.size(), 6u * 4 * 4) << format;
    for (size_t i = 0; i < pixels.size(); i += 4)
      ASSERT_EQ((std::array<uint8_t, 4>{pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]}),
                (std::array<uint8_t, 4>{255, 0, 0, 255}))
          << format << " pixel " << i / 4;
  }
  // One configuration per size: the format of the canvas does not reach the view surface.
  EXPECT_EQ(script.configured, (std::vector<std::string>{"6x4"}));
  // A resized canvas reconfigures.
  canvas = rig.canvas(9, 5, {0, 255, 0, 255});
  ASSERT_EQ(present(*presenter), PresentResult::presented);
  EXPECT_EQ(script.configured, (std::vector<std::string>{"6x4", "9x5"}));
  EXPECT_EQ(shownPixels()[1], 255);
  // Three formats and the resized canvas make four presented frames, with every other counter
  // still at zero.
  EXPECT_EQ(presenter->stats(), (Stats{4, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(warnings.empty());
}

TEST_F(PresenterGpu, UnshownCasesCountNoSkip) {
  auto presenter = makePresenter();
  shown->store(false);
  canvas = rig.canvas(4, 4, {1, 2, 3, 255});
  EXPECT_EQ(present(*presenter), PresentResult::unshown) << "hidden";
  shown->store(true);
  // A new state is not configured. The next case adds the flag and a device but no current
  // texture, so each step takes away one more reason for not showing.
  canvas = std::make_shared<PlayerCanvasState>(4, 4);
  EXPECT_EQ(present(*presenter), PresentResult::unshown) << "never configured";
  canvas->configured = true;
  canvas->device = std::make_shared<rnwgpu::GPUDevice>(rig.device, nullptr, "");
  EXPECT_EQ(present(*presenter), PresentResult::unshown) << "configured, never drawn";
  canvas = nullptr;
  EXPECT_EQ(present(*presenter), PresentResult::unshown) << "no canvas";
  source.shown = nullptr;
  auto flagless = makePresenter();
  canvas = rig.canvas(4, 4, {1, 2, 3, 255});
  EXPECT_EQ(present(*flagless), PresentResult::unshown) << "no shown flag";
  EXPECT_EQ(presenter->stats(), Stats{});
  // None of these cases got as far as asking for a surface, and that includes the second
  // presenter.
  EXPECT_EQ(script.surfacesMade, 0);
}

TEST_F(PresenterGpu, SkipReasonsAreCountedAndWarnedOnce) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    size_t reasonCounter;
    const char* warning;
  };
  const Case cases[] = {
      {"no surface", [&] { script.makeNone = true; }, PlayerPresenter::kSkippedNoSurface,
       "no surface could be made for the view, so its frames are not presented"},
      {"no BGRA8Unorm", [&] { script.formats = {"rgba8unorm"}; }, PlayerPresenter::kSkippedFormat,
       "the view's surface does not take the scene canvas's format, so its frames are not presented"},
      {"time-out", [&] { script.status = SurfaceTextureStatus::Timeout; }, PlayerPresenter::kSkippedNoTexture,
       "the view had no drawable in time, so a frame was skipped; the player counts each skip"},
      {"lost", [&] { script.status = SurfaceTextureStatus::Lost; }, PlayerPresenter::kSkippedLost,
       "the view's surface was outdated or lost, so a frame was skipped; the player counts each skip"},
      {"outdated", [&] { script.status = SurfaceTextureStatus::Outdated; }, PlayerPresenter::kSkippedLost,
       "the view's surface was outdated or lost, so a frame was skipped; the player counts each skip"},
  };
  for (const Case& c : cases) {
    // The script has to be reset before arranging, or the failure of the previous case would still
    // apply. Each case also gets a new presenter, so counters and the warn-once state start
    // afresh.
    script = {};
    warnings.clear();
    c.arrange();
    auto presenter = makePresenter();
    canvas = rig.canvas(4, 4, {1, 2, 3, 255});
    // Three frames tell the two behaviours apart: the total and the reason counter both reach 3,
    // while the warning appears once.
    for (int frame = 0; frame < 3; ++frame) EXPECT_EQ(present(*presenter), PresentResult::skipped) << c.name;
    const Stats stats = presenter->stats();
    EXPECT_EQ(stats[PlayerPresenter::kSkipped], 3u) << c.name;
    EXPECT_EQ(stats[c.reasonCounter], 3u) << c.name << ": every frame";
    EXPECT_EQ(warnings, (std::vector<std::string>{c.warning})) << c.name;
    EXPECT_EQ(script.presents, 0) << c.name;
  }
  // Lost and outdated surfaces are configured again at the next presentation.
  EXPECT_EQ(script.configured.size(), 3u);
}

// Dawn copies zeros out of a destroyed texture and draws nothing from an invalid one without a word: such a
// canvas is skipped, on either path, with one warning naming the first cause, and no sink sees a frame.
TEST_F(PresenterGpu, CanvasesThatCannotBePresentedAreSkippedWarnedOnceAndReachNoSink) {
  constexpr const char* kWarning = "the scene canvas cannot be presented, so its frames are skipped: ";
  std::string error;
  // The lost-device case gets a device of its own, so the loss does not touch the canvases of the
  // other cases.
  wgpu::Device other = rig.gpu->createDevice({}, error);
  ASSERT_TRUE(other) << error;
  const uint32_t most = std::make_shared<rnwgpu::GPUDevice>(rig.device, nullptr, "")->maxTextureSide();
  ASSERT_GT(most, 0u);
  struct Case {
    std::string name;
    // A function rather than a ready canvas, because every canvas is spoiled as it is made and
    // each case runs twice, once per path.
    std::function<std::shared_ptr<PlayerCanvasState>()> make;
    std::string cause;
  };
  const Case cases[] = {
      {"destroyed texture",
       [&] {
         auto made = rig.canvas(8, 4, {10, 20, 30, 255});
         made->currentTexture->destroy();
         return made;
       },
       "the canvas's texture was destroyed"},
      {"sides beyond the device",
       [&] {
         auto made = rig.canvas(8, 4, {10, 20, 30, 255});
         // Only the recorded width is raised; the texture stays 8 by 4, so no oversized texture
         // has to be created for the limit to be exceeded.
         made->width = most + 1;
         return made;
       },
       "the canvas is " + std::to_string(most + 1) + " by 4 pixels, more than its device takes (" +
           std::to_string(most) + " a side)"},
      {"lost device",
       [&] {
         auto made = rig.canvas(8, 4, {10, 20, 30, 255}, "rgba8unorm", &other);
         // Marks only the wrapper as lost. The underlying device keeps working, which the second
         // pass needs to make its canvas.
         made->device->notifyDeviceLost(wgpu::DeviceLostReason::Unknown, "gone");
         return made;
       },
       "the canvas's device was lost"},
  };
  for (const Case& c : cases) {
    for (const bool toSink : {false, true}) {
      SCOPED_TRACE(c.name + (toSink ? " to a frame sink" : " to a view surface"));
      script = {};
      warnings.clear();
      framesinktest::Compositor sink;
      auto buffers = std::make_shared<PlayerFrameBuffers>();
      // Clears the window or sink target left by the previous pass, so that just one path is set.
      source = {};
      source.shown = shown;
      if (toSink) {
        source.kind = PlayerSurfaceSource::kFrameSink;
        source.frameSinkTarget = sink.attach({TAVRIN_PLAYER_ROUTE_COPY}, buffers, 8, 4);
      } else {
        source.window = 99;
      }
      auto presenter = makePresenter();
      canvas = c.make();
      for (int frame = 0; frame < 3; ++frame) EXPECT_EQ(present(*presenter), PresentResult::skipped);
      for (int tick = 0; tick < 5; ++tick) presenter->retrySkipped(*rig.runtime);
      const Stats stats = presenter->stats();
      EXPECT_EQ(stats[PlayerPresenter::kPresented], 0u);
      // A retry that fails counts as a skip too, so the total is the three presentations plus
      // however many retries the five ticks brought.
      EXPECT_EQ(stats[PlayerPresenter::kSkipped], 3u + stats[PlayerPresenter::kRetried]);
      EXPECT_EQ(warnings, std::vector<std::string>{kWarning + c.cause});
      EXPECT_EQ(script.presents, 0);
      EXPECT_TRUE(sink.ready.empty());
      // The presenter goes first, so nothing can present into the buffers once they are destroyed.
      presenter.reset();
      buffers->destroy();
    }
  }
}

TEST_F(PresenterGpu, StatsAfterOnePresentedFrameAndOneTimeOut) {
  auto presenter = makePresenter();
  canvas = rig.canvas(4, 4, {1, 2, 3, 255});
  ASSERT_EQ(present(*presenter), PresentResult::presented);
  script.status = SurfaceTextureStatus::Timeout;
  ASSERT_EQ(present(*presenter), PresentResult::skipped);
  // Fixes the counters by position: presented is at 0, skipped at 1 and the missing texture at 5.
  // The time-out raises both the total and its own reason.
  EXPECT_EQ(presenter->stats(), (Stats{1, 1, 0, 0, 0, 1, 0, 0, 0}));
}

// Follows the schedule tick by tick. After the skipped presentation, tick 1 retries nothing, ticks
// 2 to 4 retry once each, the next 29 do nothing and the one after them makes the fourth retry.
TEST_F(PresenterGpu, SkippedCanvasIsRetriedThreeTimesThenEveryThirtiethTick) {
  auto presenter = makePresenter();
  canvas = rig.canvas(4, 4, {1, 2, 3, 255});
  script.status = SurfaceTextureStatus::Timeout;
  ASSERT_EQ(present(*presenter), PresentResult::skipped);
  canvas = nullptr;  // the retries present the kept canvas, not what the reader would give now
  const auto retried = [&] { return presenter->stats()[PlayerPresenter::kRetried]; };
  presenter->retrySkipped(*rig.runtime);
  EXPECT_EQ(retried(), 0u) << "the first tick only clears the mark of the presentation";
  for (uint64_t i = 1; i <= 3; ++i) {
    presenter->retrySkipped(*rig.runtime);
    EXPECT_EQ(retried(), i);
  }
  for (int tick = 1; tick < 30; ++tick) presenter->retrySkipped(*rig.runtime);
  EXPECT_EQ(retried(), 3u);
  presenter->retrySkipped(*rig.runtime);
  EXPECT_EQ(retried(), 4u);
  // One skipped presentation and four failed retries make five.
  EXPECT_EQ(presenter->stats()[PlayerPresenter::kSkippedNoTexture], 5u);
  // Shown at last: no more retries.
  script.status = SurfaceTextureStatus::SuccessOptimal;
  // Thirty ticks are enough to include the next slow retry, which now succeeds and counts as both
  // retried and presented.
  for (int tick = 0; tick < 30; ++tick) presenter->retrySkipped(*rig.runtime);
  EXPECT_EQ(retried(), 5u);
  EXPECT_EQ(presenter->stats()[PlayerPresenter::kPresented], 1u);
  // At one retry in thirty ticks, a canvas still waiting would be retried at least three times
  // here.
  for (int tick = 0; tick < 100; ++tick) presenter->retrySkipped(*rig.runtime);
  EXPECT_EQ(retried(), 5u);
}

TEST_F(PresenterGpu, ANewDeviceResetsTheSurfaceAndPresentsOnANewOne) {
  auto presenter = makePresenter();
  canvas = rig.canvas(4, 4, {1, 2, 3, 255});
  ASSERT_EQ(present(*presenter), PresentResult::presented);
  // Loses the device that the first surface was configured with; the next canvas comes from
  // another device, so that surface cannot be used for it.
  rig.device.forceLoss("test");
  std::string error;
  wgpu::Device second = rig.gpu->createDevice({}, error);
  ASSERT_TRUE(second) << error;
  canvas = rig.canvas(4, 4, {7, 8, 9, 255}, "rgba8unorm", &second);
  ASSERT_EQ(present(*presenter), PresentResult::presented);
  EXPECT_EQ(script.surfacesMade, 2);
  EXPECT_EQ(script.configured.size(), 2u);
  // shownPixels() reads through `rig.device`, and the last presented texture now belongs to the
  // second device.
  rig.device = second;
  // The first canvas had 1 in this byte, so 7 shows that the new canvas was drawn.
  EXPECT_EQ(shownPixels()[0], 7);
}

TEST_F(PresenterGpu, FrameSinkSourcesGoToTheFrameBuffers) {
  framesinktest::Compositor sink;
  auto buffers = std::make_shared<PlayerFrameBuffers>();
  source = {};
  source.kind = PlayerSurfaceSource::kFrameSink;
  source.shown = shown;
  // The attached size equals that of the canvases below.
  source.frameSinkTarget = sink.attach({TAVRIN_PLAYER_ROUTE_COPY}, buffers, 8, 4);
  auto presenter = makePresenter();
  canvas = rig.canvas(8, 4, {10, 20, 30, 255});
  // Nothing is released in this loop, so each frame takes another buffer and the fourth
  // presentation finds none free.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(present(*presenter), PresentResult::presented) << i;
  ASSERT_EQ(sink.ready.size(), 3u);
  EXPECT_EQ(present(*presenter), PresentResult::skipped) << "all three lent";
  EXPECT_EQ(presenter->stats()[PlayerPresenter::kSkippedNoBuffer], 1u);
  // Giving back one buffer is enough for exactly one more frame.
  EXPECT_EQ(buffers->release(1, -1), TAVRIN_PLAYER_OK);
  ASSERT_EQ(present(*presenter), PresentResult::presented);
  // The frame is checked through the slot's mapped memory, since no surface texture exists on this
  // path.
  const FrameSlot& slot = buffers->pools().at(0)->slots[0];
  EXPECT_EQ((std::array<uint8_t, 4>{slot.mapping[0], slot.mapping[1], slot.mapping[2], slot.mapping[3]}),
            (std::array<uint8_t, 4>{10, 20, 30, 255}));
  // A float canvas cannot take the copy route: the route fails with reason 3, then nothing is shown.
  EXPECT_EQ(buffers->release(2, -1), TAVRIN_PLAYER_OK);
  // The release just above matters: without a free buffer this frame would be skipped for that
  // reason, and the failure of the route would not be seen.
  canvas = rig.canvas(8, 4, {1, 0, 0, 1}, "rgba16float");
  EXPECT_EQ(present(*presenter), PresentResult::skipped);
  EXPECT_EQ(presenter->stats()[PlayerPresenter::kSkippedLost], 1u);
  // After the failed route the result changes from skipped to unshown, so later frames no longer
  // count as skips.
  EXPECT_EQ(present(*presenter), PresentResult::unshown);
  shown->store(false);
  EXPECT_EQ(present(*presenter), PresentResult::unshown);
  EXPECT_EQ(script.surfacesMade, 0) << "frame sinks need no view surface";
  presenter.reset();
  buffers->destroy();
}

}  // namespace
}  // namespace tavrin::player
