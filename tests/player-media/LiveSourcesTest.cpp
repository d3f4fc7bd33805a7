/*
 * Checks how frames from live sources such as cameras and screens are accepted, kept and scaled
 * down. A host's frame record enters through the media object's frameIn, which checks it and keeps
 * the newest frame per kind and slot until take removes it; states reports the counters. The
 * copying and fitting functions are also called directly. Image supplies pixels that encode their
 * own position, so a copied pixel tells where it came from.
 */
#include <gtest/gtest.h>

#include <vector>

#include "MediaHarness.h"
#include "media/PlayerLiveSources.h"

namespace tavrin::player {
namespace {

using testing::MediaHarness;

// Test picture whose pixels carry their coordinates: red and blue hold the low and high byte of
// the column, green the low byte of the row. Column 2000 is stored as 208 and 7, since 7 * 256 +
// 208 = 2000. A rowBytes of 0 means rows without padding; with a larger value the extra bytes stay
// 0.
struct Image {
  Image(uint32_t w, uint32_t h, uint32_t rowBytes = 0) : width(w), height(h), stride(rowBytes ? rowBytes : w * 4) {
    pixels.resize(size_t{stride} * h);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        uint8_t* p = &pixels[size_t{y} * stride + x * 4];
        p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = uint8_t(x >> 8), p[3] = 255;
      }
    }
  }
  // The record points into this image's pixels, so the image has to outlive each use of it.
  TavrinPlayerFrame record(uint32_t sourceWidth = 0, uint32_t sourceHeight = 0) const {
    return {32, width, height, stride, pixels.data(), sourceWidth, sourceHeight};
  }
  uint32_t width, height, stride;
  std::vector<uint8_t> pixels;
};

TEST(LiveSourceFrames, RefuseBadRecordsAndKinds) {
  MediaHarness harness;
  const Image image(4, 2);
  const TavrinPlayerFrame good = image.record();
  // Each bad record is a copy of the good one with a single field changed, so a refusal can have
  // just one cause.
  auto with = [&](auto change) {
    TavrinPlayerFrame frame = good;
    change(frame);
    return frame;
  };
  // The figures sit right at the limits: a size of 31 is one less than the record's 32, and 15
  // bytes a row is one less than the 16 that four pixels need.
  struct Case {
    const char* name;
    TavrinPlayerSourceKind kind;
    uint32_t slot;
    TavrinPlayerFrame frame;
    TavrinPlayerStatus status;
  } cases[] = {
      {"good", 0, 0, good, 0},
      {"kind 5", 5, 0, good, 1},
      {"slot 16", 1, 16, good, 1},
      {"small record", 0, 0, with([](auto& f) { f.size = 31; }), 1},
      {"no pixels", 0, 0, with([](auto& f) { f.pixels = nullptr; }), 1},
      {"no width", 0, 0, with([](auto& f) { f.width = 0; }), 1},
      {"height 65536", 0, 0, with([](auto& f) { f.height = 65536; }), 1},
      {"short rows", 0, 0, with([](auto& f) { f.bytesPerRow = 15; }), 1},
      {"source too wide", 0, 0, with([](auto& f) { f.sourceWidth = 65536; }), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(harness.media().frameIn(c.kind, c.slot, &c.frame), c.status) << c.name;
  EXPECT_EQ(harness.media().frameIn(0, 0, nullptr), TAVRIN_PLAYER_INVALID_ARGUMENT);
}

TEST(LiveSourceFrames, AFifthSourceWaitsForAStop) {
  MediaHarness harness;
  auto& media = harness.media();
  const Image image(2, 2);
  const TavrinPlayerFrame frame = image.record();
  // Kind and slot together name a source, so four slots of one kind use up all the room that a
  // screen source would need.
  for (uint32_t slot = 0; slot < 4; ++slot) ASSERT_EQ(media.frameIn(TAVRIN_PLAYER_SOURCE_CAMERA, slot, &frame), 0u);
  EXPECT_EQ(media.frameIn(TAVRIN_PLAYER_SOURCE_SCREEN, 0, &frame), TAVRIN_PLAYER_TOO_LARGE);
  EXPECT_EQ(media.frameIn(TAVRIN_PLAYER_SOURCE_CAMERA, 2, &frame), TAVRIN_PLAYER_OK) << "existing sources go on";
  EXPECT_EQ(media.sourceStop(5, 0), TAVRIN_PLAYER_INVALID_ARGUMENT);
  EXPECT_EQ(media.sourceStop(0, 16), TAVRIN_PLAYER_INVALID_ARGUMENT);
  EXPECT_EQ(media.sourceStop(TAVRIN_PLAYER_SOURCE_CAMERA, 1), TAVRIN_PLAYER_OK);
  EXPECT_EQ(media.frameIn(TAVRIN_PLAYER_SOURCE_SCREEN, 0, &frame), TAVRIN_PLAYER_OK);
  // Camera 1 is gone and the screen came last, which leaves cameras 0, 2 and 3 and then the
  // screen.
  const auto states = media.liveSources()->states();
  ASSERT_EQ(states.size(), 4u);
  EXPECT_EQ(states[1].slot, 2u) << "the order of creation is kept";
  EXPECT_EQ(states[3].kind, LiveSourceKind::screen);
}

TEST(LiveSourceFrames, KeepOnlyTheNewestFrameAndCountReplacements) {
  MediaHarness harness;
  auto& sources = *harness.media().liveSources();
  const Image first(2, 2), second(3, 1);
  // The second record has 3 x 1 pixels but names a source of 3840 x 2160. The frame keeps its
  // pixel size, while the state reports the source's size.
  const TavrinPlayerFrame a = first.record(), b = second.record(3840, 2160);
  ASSERT_EQ(harness.media().frameIn(TAVRIN_PLAYER_SOURCE_NDI, 7, &a), 0u);
  ASSERT_EQ(harness.media().frameIn(TAVRIN_PLAYER_SOURCE_NDI, 7, &b), 0u);
  // The first frame was replaced before anyone took it, so the one handed out has sequence 2 and
  // the replacement is counted.
  auto taken = sources.take(LiveSourceKind::ndi, 7);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->sequence, 2u);
  EXPECT_EQ(taken->width, 3u);
  EXPECT_EQ(taken->sourceWidth, 3840u);
  EXPECT_EQ(sources.take(LiveSourceKind::ndi, 7), nullptr) << "taken once";
  const auto state = sources.states().at(0);
  EXPECT_EQ(state.replaced, 1u);
  EXPECT_EQ(state.taken, 1u);
  EXPECT_EQ(state.width, 3840u);
  EXPECT_EQ(state.height, 2160u);
}

TEST(LiveSourceFrames, CopyRowsWithoutTheirPadding) {
  // Rows are 20 bytes apart but hold 3 * 4 = 12 bytes of pixels. The copy must skip the other 8
  // and end up with 2 * 12 = 24 bytes.
  const Image padded(3, 2, 20);
  // A source size of 0 x 0 stands for the frame's own size, as the checks on the copy show.
  const LiveFrameView view{3, 2, 20, padded.pixels.data(), 0, 0};
  const LiveFrame frame = copyLiveFrame(view, 2048);
  ASSERT_EQ(frame.pixels.size(), 24u);
  EXPECT_EQ(frame.sourceWidth, 3u);
  EXPECT_EQ(frame.sourceHeight, 2u);
  for (uint32_t y = 0; y < 2; ++y) {
    for (uint32_t x = 0; x < 3; ++x) {
      EXPECT_EQ(frame.pixels[(y * 3 + x) * 4 + 0], x);
      EXPECT_EQ(frame.pixels[(y * 3 + x) * 4 + 1], y);
    }
  }
}

TEST(LiveSourceFrames, FitTheLongerSideAndSampleTheNearestPixel) {
  // The other side shrinks in proportion, 3000 * 2048 / 4000 = 1536, but not below 1: for 5000 x 1
  // the division alone would give 0.
  const std::pair<FittedSize, FittedSize> fits[] = {
      {{4000, 3000}, {2048, 1536}}, {{5000, 1}, {2048, 1}}, {{2048, 2048}, {2048, 2048}}, {{1, 3000}, {1, 2048}}};
  for (const auto& [in, out] : fits) {
    const FittedSize got = fitLiveFrame(in.width, in.height, 2048);
    EXPECT_EQ(got.width, out.width) << in.width << "x" << in.height;
    EXPECT_EQ(got.height, out.height) << in.width << "x" << in.height;
  }
  // Each destination pixel takes the source pixel at its own column and row scaled down: column 1000 of 2048
  // takes column 2000 of 4096, and column 1000 of 2048 takes column 1464 of 2999.
  for (const auto& [width, height] : {std::pair<uint32_t, uint32_t>{4096, 2}, {2999, 7}}) {
    const Image wide(width, height);
    const LiveFrameView view{width, height, wide.stride, wide.pixels.data(), 0, 0};
    const LiveFrame frame = copyLiveFrame(view, 2048);
    const FittedSize size = fitLiveFrame(width, height, 2048);
    ASSERT_EQ(frame.width, size.width);
    ASSERT_EQ(frame.height, size.height);
    for (uint32_t y = 0; y < frame.height; ++y) {
      for (uint32_t x = 0; x < frame.width; ++x) {
        const uint32_t column = uint32_t(uint64_t{x} * width / frame.width);
        const uint32_t row = uint32_t(uint64_t{y} * height / frame.height);
        const uint8_t* p = &frame.pixels[(size_t{y} * frame.width + x) * 4];
        ASSERT_EQ(p[0] | p[2] << 8, column) << width << " wide, at " << x << ", " << y;
        ASSERT_EQ(p[1], uint8_t(row)) << width << " wide, at " << x << ", " << y;
      }
    }
    // Written out as numbers, so the test does not rest on its own scaling formula alone: 1000 *
    // 2999 / 2048 is 1464.36, cut to 1464.
    const int expected = width == 4096 ? 2000 : 1464;
    EXPECT_EQ(frame.pixels[1000 * 4 + 0] | frame.pixels[1000 * 4 + 2] << 8, expected) << width << " wide";
  }
}

TEST(LiveSourceTextures, AreNeverImportedHere) {
  MediaHarness harness;
  TavrinPlayerSharedTexture texture{};
  texture.size = 56;
  texture.handle = 1;
  // A well-formed texture gets a different answer from a bad one, so a caller can tell a missing
  // ability from its own mistake. None of these calls may leave a source behind.
  EXPECT_EQ(harness.media().textureIn(0, 0, &texture), TAVRIN_PLAYER_NOT_IMPLEMENTED);
  EXPECT_EQ(harness.media().textureIn(0, 0, nullptr), TAVRIN_PLAYER_INVALID_ARGUMENT);
  EXPECT_EQ(harness.media().textureIn(5, 0, &texture), TAVRIN_PLAYER_INVALID_ARGUMENT);
  EXPECT_EQ(harness.media().textureIn(0, 16, &texture), TAVRIN_PLAYER_INVALID_ARGUMENT);
  EXPECT_TRUE(harness.media().liveSources()->states().empty());
}

TEST(LiveSourceKinds, ReadOnlyTheExactNames) {
  EXPECT_EQ(readLiveSourceKind("camera"), LiveSourceKind::camera);
  EXPECT_EQ(readLiveSourceKind("syphon"), LiveSourceKind::syphon);
  for (const char* text : {"Camera", "NDI", "", "cameras"}) EXPECT_FALSE(readLiveSourceKind(text)) << text;
  // Kinds are also read from numbers, but just whole ones from 0 to 4; 1.5 is refused and not
  // rounded.
  EXPECT_EQ(readLiveSourceKind(4.0), LiveSourceKind::syphon);
  for (double number : {5.0, -1.0, 1.5}) EXPECT_FALSE(readLiveSourceKind(number)) << number;
  EXPECT_STREQ(toString(LiveSourceKind::ndi), "ndi");
}

}  // namespace
}  // namespace tavrin::player
