// Display lists replayed into canvas textures on the software adapter: what the texture held is drawn over,
// the counters, and the messages of each stage.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "DrawGpuSuite.h"
#include "display/DisplayPlayer.h"
#include "display/PlayerSkia.h"
#include "gpu/GPUTexture.h"

namespace tavrin::player::display {
namespace {

// Writes the header a display list expects before the arguments: the opcode, then the argument
// count. The count is taken while the list for insert is being built, so it leaves out the header
// itself: replayOp(1, {}) gives 1, 0 and replayOp(2, {1, 1}) gives 2, 2, 1, 1.
std::vector<float> replayOp(float opcode, std::vector<float> args) {
  args.insert(args.begin(), {opcode, float(args.size())});
  return args;
}

// Adds to the GPU fixture a texture with known contents and a short way to replay onto it. Both
// helpers are static, so the gpu they use is shared by the suite, while each test creates its own
// PlayerSkia and hence starts its counters at zero.
struct ReplaySuite : DrawGpuSuite {
  // A canvas texture filled with one RGBA texel, as a WebGPU clear of this frame would leave it.
  static DisplayTarget filledTarget(const rnwgpu::GPUDevice& device, std::uint32_t width, std::uint32_t height,
                                    const std::string& format, std::array<std::uint8_t, 4> texel) {
    wgpu::Texture texture = target(device, width, height, format);
    std::vector<std::uint8_t> bytes;
    // The texel is repeated as raw bytes, so it must be given in the texture's own order: red is
    // 255, 0, 0, 255 for rgba8unorm but 0, 0, 255, 255 for bgra8unorm.
    for (std::uint32_t i = 0; i < width * height; ++i) bytes.insert(bytes.end(), texel.begin(), texel.end());
    // Rows are packed at width * 4 bytes. WebGPU's queue writes accept that, unlike copies from a
    // texture to a buffer, whose rows must be a multiple of 256 bytes.
    device.device().getQueue().writeTexture({texture, 0, {}}, bytes.data(), bytes.size(), width * 4, height,
                                            {width, height, 1});
    return {std::make_shared<rnwgpu::GPUTexture>(texture, ""), std::int32_t(width), std::int32_t(height)};
  }

  // No value means the replay succeeded; otherwise the string is the message of the stage that
  // refused or stopped it. Strings and handles default to empty for lists that refer to neither.
  static std::optional<std::string> replay(PlayerSkia& skia, const std::shared_ptr<rnwgpu::GPUDevice>& device,
                                           const std::vector<float>& ops, const DisplayTarget& target,
                                           const std::vector<std::string>& strings = {},
                                           const std::vector<DisplayHandle>& handles = {}) {
    return replayDisplayList(skia, *gpu, device, {ops, strings, handles}, target);
  }
};

TEST_F(ReplaySuite, AListDrawsOverWhatTheTextureHeldAndReadsBack) {
  PlayerSkia skia;
  auto device = makeDevice();
  for (const char* format : {"rgba8unorm", "bgra8unorm"}) {
    SCOPED_TRACE(format);
    // Red in the texture's own byte order, then a half-transparent blue rect over the left half.
    const std::array<std::uint8_t, 4> red = std::string(format) == "rgba8unorm" ? std::array<std::uint8_t, 4>{255, 0, 0, 255}
                                                                                : std::array<std::uint8_t, 4>{0, 0, 255, 255};
    const DisplayTarget canvas = filledTarget(*device, 4, 2, format, red);
    // The first four arguments are the rectangle and the next four its colour, here blue at half
    // alpha. Over opaque red each channel comes to 255 * 0.5 = 127.5, so the checks below allow a
    // difference of one for rounding.
    const auto fault = replay(skia, device, replayOp(8, {0, 0, 2, 2, 0, 0, 1, 0.5f, 0, 0, 0, 3}), canvas);
    ASSERT_FALSE(fault) << *fault;
    // The bytes come back as RGBA for both formats, so one set of expected values serves the whole
    // loop.
    const auto bytes = readBack(*device, canvas.texture->texture());
    ASSERT_EQ(bytes.size(), 32u);
    EXPECT_NEAR(bytes[0], 127, 1) << "red under half blue";
    EXPECT_EQ(bytes[1], 0);
    EXPECT_NEAR(bytes[2], 128, 1);
    EXPECT_EQ(bytes[3], 255);
    // Four bytes a pixel puts the pixel at x = 2 of the top row at offset 8, the first one outside
    // the rectangle.
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 8, bytes.begin() + 12), (std::vector<std::uint8_t>{255, 0, 0, 255}))
        << "the right half keeps the red";
  }
  // One replay of one op for each of the two formats, and a single context because both ran on the
  // same device.
  EXPECT_EQ(skia.replays, 2u);
  EXPECT_EQ(skia.ops, 2u);
  EXPECT_EQ(skia.context.contextsCreated(), 1u);
}

TEST_F(ReplaySuite, CountersMoveOnlyWhenTheOpsArePlayed) {
  PlayerSkia skia;
  auto device = makeDevice();
  const DisplayTarget canvas = filledTarget(*device, 2, 2, "rgba8unorm", {10, 20, 30, 255});
  struct Row {
    const char* name;
    std::vector<float> ops;
    DisplayTarget target;
    std::optional<std::string> message;
    // Running totals after the row, not increments, so the rows depend on their order: a refused
    // row repeats the totals of the row before it.
    std::uint64_t replays, ops_;
  } rows[] = {
      {"an empty list", {}, canvas, std::nullopt, 1, 0},
      {"a list that fails validation", {0}, canvas, "the display list ends inside an op's header", 1, 0},
      {"two ops", {0, 0, 1, 0}, canvas, std::nullopt, 2, 2},
      {"a half-float target", {0, 0, 1, 0}, filledTarget(*device, 2, 2, "rgba16float", {}), "the target cannot be drawn into by Skia", 2, 2},
      {"no texture", {}, DisplayTarget{}, "the target cannot be drawn into by Skia", 2, 2},
  };
  // An empty list still counts as a replay, with no ops. A list cut off inside a header, an
  // unsupported format and a missing texture each fail before either counter moves. The list 0, 0,
  // 1, 0 is two ops, each an opcode followed by an argument count of zero.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(replay(skia, device, row.ops, row.target), row.message);
    EXPECT_EQ(skia.replays, row.replays);
    EXPECT_EQ(skia.ops, row.ops_);
  }
  EXPECT_EQ(readBack(*device, canvas.texture->texture()), (std::vector<std::uint8_t>{10, 20, 30, 255, 10, 20, 30, 255,
                                                                                    10, 20, 30, 255, 10, 20, 30, 255}))
      << "lists that draw nothing leave the texture as it was";
  EXPECT_EQ(skia.context.contextsCreated(), 1u);

  // A device that is gone: the acquisition's message, and no counter moves.
  auto doomed = makeDevice();
  doomed->device().destroy();
  // Events are pumped after the destroy so that the loss can be delivered before the replay asks
  // for a context on that device.
  gpu->instance().processEvents();
  EXPECT_EQ(replay(skia, doomed, {}, canvas), "Skia Graphite cannot run on the player's device");
  EXPECT_EQ(skia.replays, 2u);
}

TEST_F(ReplaySuite, EachReplayReadsTheGroundAfreshWhateverTheSizeFormatOrDevice) {
  // Half-opaque blue over the first pixel, list after list: each replay must draw over what the one before left,
  // through a read-back buffer kept between replays of one size and context.
  const std::vector<float> halfBlue = replayOp(8, {0, 0, 1, 1, 0, 0, 1, 0.5f, 0, 0, 0, 3});
  PlayerSkia skia;
  auto first = makeDevice(), second = makeDevice();
  struct Row {
    const char* name;
    std::shared_ptr<rnwgpu::GPUDevice> device;
    std::uint32_t width, height;
    const char* format;
  } rows[] = {
      {"3 × 1 rgba, rows narrower than the copy pitch", first, 3, 1, "rgba8unorm"},
      {"5 × 3 bgra", first, 5, 3, "bgra8unorm"},
      {"3 × 1 rgba on another device", second, 3, 1, "rgba8unorm"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const bool bgra = std::string(row.format) == "bgra8unorm";
    const std::array<std::uint8_t, 4> red = bgra ? std::array<std::uint8_t, 4>{0, 0, 255, 255}
                                                 : std::array<std::uint8_t, 4>{255, 0, 0, 255};
    const DisplayTarget canvas = filledTarget(*row.device, row.width, row.height, row.format, red);
    // The second pass tells a fresh ground from a stale one. Red goes 255, 127.5, 63.75 and blue
    // 0, 127.5, 191.25; drawing again over the original fill would leave both near 127.
    for (int pass = 0; pass < 2; ++pass) {
      const auto fault = replay(skia, row.device, halfBlue, canvas);
      ASSERT_FALSE(fault) << *fault;
    }
    const auto bytes = readBack(*row.device, canvas.texture->texture());
    ASSERT_EQ(bytes.size(), std::size_t{row.width} * row.height * 4);
    // Read back as RGBA. Red under two halves of blue: a quarter of the red is left, three quarters of blue.
    EXPECT_NEAR(bytes[0], 64, 2);
    EXPECT_NEAR(bytes[2], 191, 2);
    const std::size_t last = bytes.size() - 4;
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + std::ptrdiff_t(last), bytes.end()),
              (std::vector<std::uint8_t>{255, 0, 0, 255}))
        << "the last pixel keeps the fill";
  }
  // The first two rows share a device and therefore a context; the third needs its own.
  EXPECT_EQ(skia.context.contextsCreated(), 2u);
  // Called while both devices are still held here. Locals are destroyed in reverse order, so first
  // and second would let go of theirs before skia is destroyed.
  skia.clear();
}

TEST_F(ReplaySuite, OneCanvasIsDrawnIntoAnother) {
  PlayerSkia skia;
  auto device = makeDevice();
  const DisplayTarget source = filledTarget(*device, 2, 2, "rgba8unorm", {0, 255, 0, 255});
  const DisplayTarget canvas = filledTarget(*device, 4, 2, "bgra8unorm", {0, 0, 0, 0});
  // An op can refer to another canvas only through this list, which is handed over beside the ops.
  const std::vector<DisplayHandle> handles = {source};
  const auto fault = replay(skia, device, replayOp(15, {0, 2, 0, 2, 2, 0}), canvas, {}, handles);
  ASSERT_FALSE(fault) << *fault;
  const auto bytes = readBack(*device, canvas.texture->texture());
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4), (std::vector<std::uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 8, bytes.begin() + 12), (std::vector<std::uint8_t>{0, 255, 0, 255}));
  // Offset 28 is the last of the eight pixels, (3, 1): one row of 16 bytes plus three pixels of 4.
  // With offset 8 it shows the green filling the right half from top to bottom, while the left
  // half stays transparent.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 28, bytes.end()), (std::vector<std::uint8_t>{0, 255, 0, 255}));
}

TEST_F(ReplaySuite, AKeptRasterNeverShowsAnEarlierFramesPixels) {
  // Frame after frame on one canvas, the texture changed by WebGPU in between: each read is that frame's.
  const std::vector<float> wholeRed = replayOp(8, {0, 0, 6, 4, 1, 0, 0, 1, 0, 0, 1, 3});
  const std::vector<float> blueDot = replayOp(8, {0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 3});
  std::vector<float> clipsOnly = replayOp(0, {});
  // Joins the ops end to end into one list. Together with the first it holds four, which is the
  // amount the op counter must rise by further down.
  for (const auto& op : {replayOp(4, {0, 0, 1, 1, 1}), replayOp(2, {1, 1}), replayOp(1, {})})
    clipsOnly.insert(clipsOnly.end(), op.begin(), op.end());
  const std::vector<std::uint8_t> blue = {0, 0, 255, 255}, none = {0, 0, 0, 0}, green = {0, 255, 0, 255};
  // Builds the expected 6 × 4 canvas: one given pixel followed by 23 of the other, 96 bytes in
  // all.
  const auto pixels = [](std::vector<std::uint8_t> first, std::vector<std::uint8_t> rest) {
    for (int i = 1; i < 24; ++i) first.insert(first.end(), rest.begin(), rest.end());
    return first;
  };
  PlayerSkia skia;
  auto device = makeDevice();
  for (const char* format : {"rgba8unorm", "bgra8unorm"}) {
    SCOPED_TRACE(format);
    const DisplayTarget canvas = filledTarget(*device, 6, 4, format, {0, 0, 0, 0});
    // Overwrites the whole texture through the queue, behind the player's back, as WebGPU drawing
    // between two frames would.
    const auto cleared = [&](std::array<std::uint8_t, 4> texel) {
      std::vector<std::uint8_t> bytes;
      for (int i = 0; i < 24; ++i) bytes.insert(bytes.end(), texel.begin(), texel.end());
      device->device().getQueue().writeTexture({canvas.texture->texture(), 0, {}}, bytes.data(), bytes.size(), 24, 4,
                                               {6, 4, 1});
    };
    ASSERT_FALSE(replay(skia, device, wholeRed, canvas));
    // The red must be gone from the player's own raster as well. If the next replay drew over the
    // raster kept from the last one, the blue dot would stand on red instead of on nothing.
    cleared({0, 0, 0, 0});
    ASSERT_FALSE(replay(skia, device, blueDot, canvas));
    EXPECT_EQ(readBack(*device, canvas.texture->texture()), pixels(blue, none))
        << "a frame that draws less than the one before shows none of it";
    ASSERT_FALSE(replay(skia, device, {}, canvas));
    EXPECT_EQ(readBack(*device, canvas.texture->texture()), pixels(blue, none)) << "an empty list changes nothing";
    // Taken just before the clips are replayed, so the check is on the increase and holds for the
    // second format too, where the counter does not start at zero.
    const std::uint64_t ops = skia.ops;
    cleared({0, 255, 0, 255});  // the same bytes in either order
    ASSERT_FALSE(replay(skia, device, clipsOnly, canvas));
    EXPECT_EQ(skia.ops, ops + 4) << "ops that draw nothing still count";
    EXPECT_EQ(readBack(*device, canvas.texture->texture()), pixels(green, green))
        << "a list of clips alone leaves WebGPU's drawing as it is";
    // Follows a list that drew nothing, so the ground must still be read from the texture: the
    // pixels around the dot are WebGPU's green, not those of the frame before it.
    ASSERT_FALSE(replay(skia, device, blueDot, canvas));
    EXPECT_EQ(readBack(*device, canvas.texture->texture()), pixels(blue, green));
  }
}

TEST_F(ReplaySuite, ACanvasReadIsAnsweredFromItsRasterOnlyWhileNothingElseWroteTheTexture) {
  const std::vector<float> halfBlue = replayOp(8, {0, 0, 3, 4, 0, 0, 1, 0.5f, 0, 0, 1, 3});
  // Overlaps the blue in the column x = 2, so translucent red is blended there over a result that
  // was itself blended.
  const std::vector<float> redDot = replayOp(8, {2, 1, 2, 2, 1, 0, 0, 0.7f, 0, 0, 1, 3});
  std::vector<float> clipsOnly = replayOp(0, {});
  for (const auto& op : {replayOp(4, {0, 0, 1, 1, 1}), replayOp(1, {})})
    clipsOnly.insert(clipsOnly.end(), op.begin(), op.end());
  auto device = makeDevice();
  struct Case {
    const char* after;
    // What happens after a replay of halfBlue, on the canvas or in place of it (a resize).
    std::function<void(PlayerSkia&, DisplayTarget&)> then;
    // Whether readDrawnCanvas should answer after the step. It may do so only while the texture
    // still holds exactly what the last replay uploaded.
    bool fromRaster;
  };
  // Sizes its data from the canvas it is given, and writes through the queue without telling the
  // player.
  const auto writeGreen = [&device](const DisplayTarget& canvas) {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < canvas.width * canvas.height; ++i) bytes.insert(bytes.end(), {0, 255, 0, 255});
    device->device().getQueue().writeTexture({canvas.texture->texture(), 0, {}}, bytes.data(), bytes.size(),
                                             std::uint32_t(canvas.width) * 4, std::uint32_t(canvas.height),
                                             {std::uint32_t(canvas.width), std::uint32_t(canvas.height), 1});
  };
  // Replays keep the raster valid, even those that draw nothing, but they do not make it valid
  // again: after an outside write, an empty list uploads nothing and the answer stays no. A
  // submission without any command buffers is enough to end validity. A resize puts another
  // texture in the canvas, for which no upload was made.
  const Case cases[] = {
      {"a replay", [](PlayerSkia&, DisplayTarget&) {}, true},
      {"a second replay over the first", [&](PlayerSkia& skia, DisplayTarget& canvas) {
         ASSERT_FALSE(replay(skia, device, redDot, canvas));
       }, true},
      {"an empty list", [&](PlayerSkia& skia, DisplayTarget& canvas) { ASSERT_FALSE(replay(skia, device, {}, canvas)); },
       true},
      {"clips alone", [&](PlayerSkia& skia, DisplayTarget& canvas) {
         ASSERT_FALSE(replay(skia, device, clipsOnly, canvas));
       }, true},
      {"a write of the texture", [&](PlayerSkia&, DisplayTarget& canvas) { writeGreen(canvas); }, false},
      {"a submission (a render pass)", [&](PlayerSkia&, DisplayTarget&) { device->device().getQueue().submit({}); },
       false},
      {"a write, then an empty list", [&](PlayerSkia& skia, DisplayTarget& canvas) {
         writeGreen(canvas);
         ASSERT_FALSE(replay(skia, device, {}, canvas));
       }, false},
      {"a resize", [&](PlayerSkia&, DisplayTarget& canvas) {
         canvas = filledTarget(*device, 8, 4, canvas.texture->texture().format(), {9, 9, 9, 9});
       }, false},
      {"a replay stopped at the time limit", [&](PlayerSkia& skia, DisplayTarget& canvas) {
         // The limit has passed from the first look on, so this replay cannot finish.
         skia.timeUp = [] { return true; };
         const auto stopped = replay(skia, device, redDot, canvas);
         // Reset before the checks, because a fatal assertion leaves the lambda at once and the
         // limit would otherwise stay set for this player.
         skia.timeUp = nullptr;
         ASSERT_TRUE(stopped);
         EXPECT_EQ(*stopped, kDrawingStopped);
       }, false},
  };
  for (const char* format : {"rgba8unorm", "bgra8unorm"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(format) + ", after " + c.after);
      // A new player and canvas for each case, so that no raster carries over; only the device is
      // shared.
      PlayerSkia skia;
      DisplayTarget canvas = filledTarget(*device, 6, 4, format, {10, 20, 30, 255});
      PixelBytes drawn;
      EXPECT_FALSE(readDrawnCanvas(skia, device, canvas.texture, drawn)) << "nothing of ours was uploaded yet";
      ASSERT_FALSE(replay(skia, device, halfBlue, canvas));
      // The step may replace the canvas itself, so everything after it uses the canvas as it now
      // stands.
      c.then(skia, canvas);
      const bool answered = readDrawnCanvas(skia, device, canvas.texture, drawn);
      const std::vector<std::uint8_t> texture = readBack(*device, canvas.texture->texture());
      EXPECT_EQ(answered, c.fromRaster);
      // The raster's answer must equal the texture byte for byte, in RGBA order for both formats,
      // since a caller cannot tell which of the two it was given.
      if (answered) EXPECT_TRUE(std::vector<std::uint8_t>(drawn.begin(), drawn.end()) == texture);
      EXPECT_EQ(readDrawnCanvas(skia, device, canvas.texture, drawn), c.fromRaster)
          << "a read-back copies out of the texture and writes none";
      // Ends validity in the cases that had it, so the last check expects a refusal whatever the
      // case was.
      device->device().getQueue().submit({});
      EXPECT_FALSE(readDrawnCanvas(skia, device, canvas.texture, drawn)) << "past any submission";
    }
    // Drawing over the raster of the last upload is drawing over the texture read back.
    SCOPED_TRACE(format);
    PlayerSkia skia;
    const DisplayTarget kept = filledTarget(*device, 6, 4, format, {10, 20, 30, 255});
    const DisplayTarget readBetween = filledTarget(*device, 6, 4, format, {10, 20, 30, 255});
    // Both canvases receive the same two lists; the only difference is the submission in between,
    // which forces the second one to read its ground back from the texture.
    for (const DisplayTarget* canvas : {&kept, &readBetween}) {
      ASSERT_FALSE(replay(skia, device, halfBlue, *canvas));
      if (canvas == &readBetween) device->device().getQueue().submit({});  // so the ground is read back
      ASSERT_FALSE(replay(skia, device, redDot, *canvas));
    }
    // Compared exactly, without a tolerance: the kept raster must hold the same 8-bit values as
    // the texture, or blending the red over it would drift from blending over the read-back.
    EXPECT_EQ(readBack(*device, kept.texture->texture()), readBack(*device, readBetween.texture->texture()));
  }
}

TEST_F(ReplaySuite, AListDrawnInBandsPastTheTimeLimitUploadsNothing) {
  // A frame of many translucent circles: enough for bands wherever the process may use more than one core.
  constexpr std::uint32_t kWidth = 1280, kHeight = 720;
  std::vector<float> ops;
  std::uint64_t seed = 1;
  // A linear congruential generator with a fixed seed, so every run draws the same circles. The
  // product stays below 2^62 and cannot overflow the 64-bit seed. The first value is 1103527590 /
  // 2^31, about 0.514.
  const auto next = [&seed] {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return float(seed) / 2147483648.0f;
  };
  for (int i = 0; i < 3000; ++i) {
    const float x = next() * kWidth, y = next() * kHeight, r = 2 + next() * 18;
    std::vector<float> circle{x - r, y - r, 2 * r, 2 * r};
    // Eight radii, two for each corner, all equal to half the side of the box, which turns the
    // rounded rectangle into a circle. Each op then has 4 + 8 + 8 = 20 arguments.
    circle.insert(circle.end(), 8, r);
    circle.insert(circle.end(), {next(), next(), next(), 0.7f, 0, 0, 1, 3});
    const std::vector<float> op = replayOp(9, circle);
    ops.insert(ops.end(), op.begin(), op.end());
  }
  PlayerSkia skia;
  auto device = makeDevice();
  const DisplayTarget canvas = filledTarget(*device, kWidth, kHeight, "rgba8unorm", {255, 0, 0, 255});
  const std::vector<std::uint8_t> before = readBack(*device, canvas.texture->texture());
  // The limit passes after a few looks, whichever band looks.
  std::atomic<int> looks{0};
  // The first 40 looks let the drawing go on; the 41st and all later ones report the limit, so no
  // band is told to continue once it has passed.
  skia.timeUp = [&looks] { return ++looks > 40; };
  const auto stopped = replay(skia, device, ops, canvas);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, kDrawingStopped);
  EXPECT_TRUE(readBack(*device, canvas.texture->texture()) == before) << "a half-drawn frame reached the canvas";
  // The same list within the limit draws.
  skia.timeUp = nullptr;
  // Uses the same player again, which shows that a stopped replay leaves it able to draw the full
  // list.
  const auto drawn = replay(skia, device, ops, canvas);
  ASSERT_FALSE(drawn) << *drawn;
  EXPECT_FALSE(readBack(*device, canvas.texture->texture()) == before);
}

}  // namespace
}  // namespace tavrin::player::display
