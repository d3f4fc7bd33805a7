// The drawing context on this machine's software adapter: one context per device, a new one after a loss
// (and new image textures with it), a failed creation tried again, and uploads that read back as drawn.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "DrawGpuSuite.h"
#include "display/ImageCache.h"
#include "display/PlayerDrawContext.h"
#include "gpu/GPUDevice.h"
#include "gpu/PlayerGpu.h"
#include "gpu/PlayerTextureReadback.h"
#include "TestPaths.h"

namespace tavrin::player::display {
namespace {

// The exact text is compared in the tests of a lost device and of a destroyed one, so a change of
// wording in the context's message breaks both.
constexpr const char* kCannotRunText = "Skia Graphite cannot run on the player's device";

// Binary mode keeps the file's bytes unchanged. A file that does not open gives an empty vector
// and no error, so a wrong name shows up only in the step that uses the bytes.
std::vector<std::uint8_t> drawFixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(tavrin::test::testPath(TAVRIN_IMAGE_FIXTURES)) / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The image's premultiplied pixels as RGBA bytes, as a read-back gives them.
std::vector<std::uint8_t> rgbaBytes(const RasterImage& image) {
  // One 32-bit word becomes four bytes. Passing false to packTexels picks red first, the order the
  // read-back comparisons below rely on.
  std::vector<std::uint8_t> bytes(image.pixels.size() * 4);
  packTexels(image.pixels.data(), image.pixels.size(), false, bytes.data());
  return bytes;
}

TEST(DrawTexels, WordsBecomeTheTargetsByteOrder) {
  // Words hold alpha in the top byte, then red, green and blue. 0x80402010 is alpha 80, red 40,
  // green 20, blue 10, so it packs to 40 20 10 80 as RGBA and 10 20 40 80 as BGRA.
  const std::uint32_t words[2] = {0x80402010u, 0xff0000ffu};
  std::uint8_t rgba[8], bgra[8];
  packTexels(words, 2, false, rgba);
  packTexels(words, 2, true, bgra);
  EXPECT_EQ(std::vector<std::uint8_t>(rgba, rgba + 8), (std::vector<std::uint8_t>{0x40, 0x20, 0x10, 0x80, 0, 0, 0xff, 0xff}));
  EXPECT_EQ(std::vector<std::uint8_t>(bgra, bgra + 8), (std::vector<std::uint8_t>{0x10, 0x20, 0x40, 0x80, 0xff, 0, 0, 0xff}));

  // Rows are packed four pixels at a time with the rest one by one, from any byte offset, and in place.
  for (std::size_t count : {1u, 4u, 7u, 9u}) {
    // The counts cover each path of the packing: 1 is only a remainder, 4 one full group, 7 a
    // group and three left over, 9 two groups and one left over.
    SCOPED_TRACE(count);
    std::vector<std::uint32_t> many(count);
    // Multiples up to 9 never carry between bytes (the lowest reaches 9 * 4 = 36), so every pixel
    // differs from its neighbours in all four channels and a swapped or skipped pixel is caught.
    for (std::size_t i = 0; i < count; ++i) many[i] = 0x01020304u * std::uint32_t(i + 1);
    // The spare byte lets the output start at offset 1, where no pixel is aligned to a word.
    std::vector<std::uint8_t> out(count * 4 + 1);
    packTexels(many.data(), count, false, out.data() + 1);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t w = many[i];
      EXPECT_EQ(out[1 + i * 4], std::uint8_t(w >> 16));
      EXPECT_EQ(out[1 + i * 4 + 1], std::uint8_t(w >> 8));
      EXPECT_EQ(out[1 + i * 4 + 2], std::uint8_t(w));
      EXPECT_EQ(out[1 + i * 4 + 3], std::uint8_t(w >> 24));
    }
    std::vector<std::uint32_t> same = many;
    // On a little-endian machine 0x01020304 lies in memory as 04 03 02 01. Packing as RGBA writes
    // 02 03 04 01, which reads back as 0x01040302, red and blue exchanged. The second call
    // exchanges them again.
    packTexels(same.data(), count, false, reinterpret_cast<std::uint8_t*>(same.data()));
    packTexels(same.data(), count, false, reinterpret_cast<std::uint8_t*>(same.data()));
    EXPECT_EQ(same, many) << "the exchange undoes itself";
  }
}

TEST(DrawRecorderKeeping, RastersAreReusedPerOwnerAndSize) {
  // The recorder is used here without a device: the empty texture handle is enough for
  // makeSurface, and discard ends each round in place of a snap.
  DrawRecorder recorder(1);
  auto owner = std::make_shared<int>(0);
  auto first = recorder.makeSurface({}, "rgba8unorm", 8, 4, owner);
  ASSERT_TRUE(first);
  // The address serves only for comparison and is never read through. The test's surface is
  // released before the discard, so a match afterwards can come only from the recorder having kept
  // the raster.
  cairo_surface_t* raster = first->raster();
  first.reset();
  recorder.discard();
  auto again = recorder.makeSurface({}, "rgba8unorm", 8, 4, owner);
  EXPECT_EQ(again->raster(), raster) << "the owner's raster of that size is drawn on again";
  EXPECT_NE(recorder.makeSurface({}, "rgba8unorm", 8, 4, owner)->raster(), raster)
      << "a second surface before the snap gets its own";
  recorder.discard();
  // Two rasters of the same size were made for this owner in the last round, but only one stays.
  EXPECT_EQ(recorder.keptRasters(), 1u);

  auto plain = recorder.makeSurface({}, "rgba8unorm", 8, 4);
  // 8 by 4 pixels of one word each, with no padding between rows, make the 32 words checked below.
  const auto* words = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(plain->raster()));
  EXPECT_TRUE(std::all_of(words, words + 32, [](std::uint32_t w) { return w == 0; })) << "without an owner: transparent";
  EXPECT_EQ(recorder.keptRasters(), 1u) << "and not kept";
  recorder.discard();

  EXPECT_NE(recorder.makeSurface({}, "rgba8unorm", 4, 4, owner)->raster(), raster);
  recorder.discard();
  // The 4 by 4 raster takes 64 bytes. Had the 8 by 4 one stayed beside it, the sum would be 192.
  EXPECT_EQ(recorder.keptBytes(), 4u * 4 * 4) << "a canvas that shrinks lets its larger raster go";
  // This drops the test's only reference, so the count below reaches zero only if the recorder
  // does not keep the owner alive. The ownerless surface made next adds nothing to the count.
  owner.reset();
  recorder.makeSurface({}, "rgba8unorm", 2, 2);
  EXPECT_EQ(recorder.keptRasters(), 0u) << "a canvas that goes lets its raster go";
}

TEST(DrawRecorderKeeping, KeptMemoryStaysBoundedAcrossSizes) {
  // Rasters the size of large canvases: cairo's pages are not touched until drawn on, so this costs little.
  DrawRecorder recorder(1);
  // The owners stay alive through the loop, so rasters go because of the limits and not because
  // their owners went.
  std::vector<std::shared_ptr<int>> owners;
  for (std::uint32_t i = 0; i < 3 * DrawRecorder::kMostKeptRasters; ++i) {
    owners.push_back(std::make_shared<int>(int(i)));
    // Adding i gives each round its own size. For example, i = 1 gives a side of 65, which is 65 *
    // 65 * 4 = 16900 bytes.
    const std::uint32_t side = i % 3 == 0 ? 4096 + i : 64 + i;  // 64 MiB and more, or a few KiB
    ASSERT_TRUE(recorder.makeSurface({}, "bgra8unorm", side, side, owners.back()));
    recorder.discard();
    SCOPED_TRACE(i);
    // Both limits are checked after each round, since a passing excess would not show at the end.
    EXPECT_LE(recorder.keptRasters(), DrawRecorder::kMostKeptRasters);
    EXPECT_LE(recorder.keptBytes(), DrawRecorder::kMostKeptBytes);
  }
  // The exact count shows that the recorder fills its allowance and does not meet the limits by
  // keeping too little.
  EXPECT_EQ(recorder.keptRasters(), DrawRecorder::kMostKeptRasters);
  // Past the byte bound alone: one raster larger than all of it is drawn on but not kept.
  auto large = std::make_shared<int>(0);
  // 8192 * 8193 * 4 bytes is one row of 32 KiB more than 256 MiB.
  ASSERT_TRUE(recorder.makeSurface({}, "bgra8unorm", 8192, 8193, large));
  recorder.discard();
  EXPECT_LE(recorder.keptBytes(), DrawRecorder::kMostKeptBytes);
  owners.clear();
  recorder.makeSurface({}, "bgra8unorm", 1, 1);
  // The owner of the large raster is still alive here, so a count of zero also shows that its
  // raster was not kept.
  EXPECT_EQ(recorder.keptRasters(), 0u);
}

struct DrawContextSuite : DrawGpuSuite {
  // One replay that draws the image under key at the origin; the message of the first stage that fails.
  static std::string replayImage(PlayerDrawContext& context, ImageCache& images,
                                 const std::shared_ptr<rnwgpu::GPUDevice>& device, const wgpu::Texture& texture,
                                 const std::string& format, const char* key, int* newContexts = nullptr) {
    std::string message;
    // The callback runs when an existing context is replaced, not on the first creation. It must
    // drop the image textures, because they belong to the context that is going.
    DrawRecorder* recorder = context.acquire(
        device, [&] {
          images.dropTextures();
          if (newContexts) ++*newContexts;
        },
        message);
    if (!recorder) return message;
    auto surface = recorder->makeSurface(texture, format, texture.width(), texture.height());
    if (!surface) return "no surface";
    // An unknown key draws nothing and the replay still succeeds, so an empty result does not
    // prove the image was drawn. The tests read the target back for that.
    if (auto image = images.texture(key)) {
      cairo_t* cr = cairo_create(surface->raster());
      cairo_set_source_surface(cr, image->surface(), 0, 0);
      cairo_paint(cr);
      // The cairo context holds references to the raster and the source, and they are released
      // before the snap.
      cairo_destroy(cr);
    }
    if (!context.submit(recorder->snap(), message)) return message;
    return "";
  }
};

TEST_F(DrawContextSuite, ReplaysOnOneDeviceShareOneContextAndUploadWhatTheyDrew) {
  const auto bytes = drawFixture("rgba.png");
  ImageCache images;
  ASSERT_TRUE(addImage(images, "a", bytes.data(), bytes.size()).ok());
  const auto expected = rgbaBytes(images.texture("a")->raster());
  PlayerDrawContext context;
  auto device = makeDevice();
  int newContexts = 0;
  // The same expected bytes serve both formats, so the read-back must give RGBA order even for a
  // bgra8unorm target. The target has the image's size, as the comparison covers the whole
  // texture.
  for (const char* format : {"rgba8unorm", "bgra8unorm", "rgba8unorm"}) {
    SCOPED_TRACE(format);
    const wgpu::Texture texture = target(*device, 29, 17, format);
    EXPECT_EQ(replayImage(context, images, device, texture, format, "a", &newContexts), "");
    EXPECT_EQ(readBack(*device, texture), expected);
  }
  EXPECT_EQ(context.contextsCreated(), 1u);
  EXPECT_EQ(newContexts, 0);
  EXPECT_EQ(context.device(), device);

  std::string message;
  DrawRecorder* recorder = context.acquire(device, nullptr, message);
  ASSERT_TRUE(recorder);
  const wgpu::Texture texture = target(*device, 4, 4, "rgba16float");
  // The three refusals cover a format of another pixel size, an sRGB variant and a zero width.
  // None may leave an upload behind, which the empty snap below confirms.
  EXPECT_FALSE(recorder->makeSurface(texture, "rgba16float", 4, 4));
  EXPECT_FALSE(recorder->makeSurface(texture, "rgba8unorm-srgb", 4, 4));
  EXPECT_FALSE(recorder->makeSurface(texture, "rgba8unorm", 0, 4));
  auto empty = recorder->snap();
  EXPECT_TRUE(empty->uploads.empty());
  EXPECT_TRUE(context.submit(std::move(empty), message)) << "an empty recording submits";
}

TEST_F(DrawContextSuite, ADeviceAfterALossGetsANewContextAndImagesNewTextures) {
  const auto bytes = drawFixture("rgba.png");
  ImageCache images;
  ASSERT_TRUE(addImage(images, "a", bytes.data(), bytes.size()).ok());
  const auto expected = rgbaBytes(images.texture("a")->raster());
  PlayerDrawContext context;
  int newContexts = 0;

  auto first = makeDevice();
  EXPECT_EQ(replayImage(context, images, first, target(*first, 29, 17, "rgba8unorm"), "rgba8unorm", "a", &newContexts), "");
  const auto before = images.texture("a");
  first->device().forceLoss("lost for the test");
  ASSERT_TRUE(first->isLost());

  auto second = makeDevice();
  const wgpu::Texture texture = target(*second, 29, 17, "rgba8unorm");
  EXPECT_EQ(replayImage(context, images, second, texture, "rgba8unorm", "a", &newContexts), "");
  // Two contexts were created but the callback ran once, because the first had nothing to replace.
  EXPECT_EQ(newContexts, 1);
  EXPECT_EQ(context.contextsCreated(), 2u);
  const auto after = images.texture("a");
  EXPECT_NE(after, before) << "the image's texture was made again";
  EXPECT_EQ(readBack(*second, texture), expected);
  EXPECT_EQ(replayImage(context, images, second, texture, "rgba8unorm", "a", &newContexts), "");
  EXPECT_EQ(newContexts, 1) << "the same device keeps its context";
  EXPECT_EQ(images.texture("a"), after);

  // The device of the context itself goes: the old context is let go, and none can be made on it.
  second->device().destroy();
  // The loss from destroy is reported through callbacks, so pending work is run before isLost is
  // asserted.
  loop->runtime->drainMicrotasks();
  gpu->instance().processEvents();
  ASSERT_TRUE(second->isLost());
  EXPECT_EQ(replayImage(context, images, second, texture, "rgba8unorm", "a", &newContexts), kCannotRunText);
  // The device pointer is the one the context already had, so acquire must look at the loss and
  // not only at identity. The callback counts the old context's end even though the creation then
  // fails, while contextsCreated counts successes only.
  EXPECT_EQ(newContexts, 2);
  EXPECT_EQ(context.contextsCreated(), 2u);
  EXPECT_EQ(context.device(), nullptr) << "a failed creation leaves the holder empty";
}

TEST_F(DrawContextSuite, AFailedCreationIsTriedAgainByTheNextAcquire) {
  PlayerDrawContext context;
  auto doomed = makeDevice();
  doomed->device().destroy();
  gpu->instance().processEvents();
  ASSERT_TRUE(doomed->isLost());
  int newContexts = 0;
  std::string message;
  EXPECT_FALSE(context.acquire(doomed, [&] { ++newContexts; }, message));
  EXPECT_EQ(message, kCannotRunText);
  EXPECT_FALSE(context.acquire(nullptr, [&] { ++newContexts; }, message));
  // With no earlier context, neither the lost device nor the null one runs the callback or raises
  // the count.
  EXPECT_EQ(context.contextsCreated(), 0u);

  auto good = makeDevice();
  message = "kept";
  EXPECT_TRUE(context.acquire(good, [&] { ++newContexts; }, message));
  EXPECT_EQ(message, "kept") << "success assigns no message";
  EXPECT_EQ(context.contextsCreated(), 1u);
  EXPECT_EQ(newContexts, 0) << "no context existed to replace";
}

TEST_F(DrawContextSuite, SubmitRefusesNothingAndRecordingsOfAnotherContext) {
  PlayerDrawContext context;
  std::string message;
  EXPECT_FALSE(context.submit(std::make_unique<DrawRecording>(), message));
  EXPECT_EQ(message, "nothing was recorded") << "no context";

  auto first = makeDevice();
  DrawRecorder* recorder = context.acquire(first, nullptr, message);
  ASSERT_TRUE(recorder);
  // Clearing the message makes sure the text checked next comes from this call and not from the
  // one before.
  message.clear();
  EXPECT_FALSE(context.submit(nullptr, message));
  EXPECT_EQ(message, "nothing was recorded");
  // The returned surface is dropped at once, yet the snap still holds its upload, so the recorder
  // itself keeps what was made until then.
  ASSERT_TRUE(recorder->makeSurface(target(*first, 2, 2, "rgba8unorm"), "rgba8unorm", 2, 2));
  auto stale = recorder->snap();
  ASSERT_EQ(stale->uploads.size(), 1u);

  auto second = makeDevice();
  // Acquiring for another device replaces the context, so the recorder pointer must be taken anew.
  // The stale recording outlives the context it was made on.
  recorder = context.acquire(second, nullptr, message);
  ASSERT_TRUE(recorder);
  EXPECT_FALSE(context.submit(std::move(stale), message));
  EXPECT_EQ(message, "Skia Graphite refused the recording");
  message.clear();
  EXPECT_TRUE(context.submit(recorder->snap(), message)) << "the context stays usable";
  EXPECT_EQ(message, "");

  context.reset();
  EXPECT_EQ(context.device(), nullptr);
  EXPECT_EQ(context.contextsCreated(), 2u);
  EXPECT_TRUE(context.acquire(second, nullptr, message));
  // The count runs over the holder's whole life: reset empties the holder without lowering it, and
  // the same device then needs a third context.
  EXPECT_EQ(context.contextsCreated(), 3u);
}

}  // namespace
}  // namespace tavrin::player::display
