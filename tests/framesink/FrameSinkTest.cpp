// The channel's calls to the sink, the probe pattern and the route names.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "FrameSinkCompositor.h"
#include "runtime/PlayerEnums.h"

namespace tavrin::player {
namespace {

using framesinktest::Compositor;

// Everything but size and id stays zero, so there is no memory behind such a buffer; it serves
// only tests that compare ids.
TavrinPlayerFrameBuffer channelTestBuffer(uint32_t id) {
  TavrinPlayerFrameBuffer buffer{};
  buffer.size = sizeof buffer;
  buffer.id = id;
  return buffer;
}

// The sink has to hear of each announced buffer's removal exactly once, whether through removed()
// or through close().
TEST(FrameSinkChannel, CloseRemovesAnnouncedIdsInOrderOnceAndRefusesEverythingAfter) {
  Compositor sink;
  auto target = sink.attach({TAVRIN_PLAYER_ROUTE_COPY}, nullptr);
  ASSERT_TRUE(target);
  FrameSinkChannel& channel = *target->channel;
  for (uint32_t id : {4u, 5u, 6u}) channel.added(channelTestBuffer(id));
  channel.removed(9);  // never announced
  EXPECT_TRUE(sink.removed.empty());

  TavrinPlayerFrameReady frame{};
  frame.size = sizeof frame;
  frame.id = 5;
  EXPECT_TRUE(channel.ready(frame));
  channel.close();
  EXPECT_EQ(sink.removed, (std::vector<uint32_t>{4, 5, 6}));
  EXPECT_FALSE(channel.isOpen());

  // Each of these calls must leave the sink's records untouched; the comparisons below would show
  // a second removal of 5 or an announcement of 7.
  channel.close();
  channel.removed(5);
  channel.added(channelTestBuffer(7));
  EXPECT_FALSE(channel.ready(frame));
  EXPECT_EQ(sink.removed, (std::vector<uint32_t>{4, 5, 6}));
  EXPECT_EQ(sink.addedIds(), (std::vector<uint32_t>{4, 5, 6}));
  EXPECT_EQ(sink.ready.size(), 1u);
}

// Buffer 2 is reported at its own removal, and the repeat is dropped. Closing then reports only
// what is left, in the order announced, which gives 2, 1, 3.
TEST(FrameSinkChannel, RemovedTakesOnlyAnnouncedIdsAndOnlyOnce) {
  Compositor sink;
  auto target = sink.attach({TAVRIN_PLAYER_ROUTE_COPY}, nullptr);
  ASSERT_TRUE(target);
  for (uint32_t id : {1u, 2u, 3u}) target->channel->added(channelTestBuffer(id));
  target->channel->removed(2);
  target->channel->removed(2);
  target->channel->close();
  EXPECT_EQ(sink.removed, (std::vector<uint32_t>{2, 1, 3}));
}

// The literals pin the numeric values to the names, and 7 shows that a large value still gets a
// name instead of an error.
TEST(FrameSinkNames, AnyRouteAboveOpaqueIsCopy) {
  EXPECT_EQ(frameRouteName(0), "dmabuf");
  EXPECT_EQ(frameRouteName(1), "opaque");
  EXPECT_EQ(frameRouteName(7), "copy");
}

// Colour k has R 17k, G 255 - 17k, B 85 (k mod 4), A 255.
std::array<uint8_t, 4> probeColourBytes(int k) {
  // k must stay within 0 to 15, where 17 * k ends exactly at 255. Colour 5 is 85, 170, 85, 255,
  // and colour 15 is 255, 0, 255, 255.
  return {uint8_t(17 * k), uint8_t(255 - 17 * k), uint8_t(85 * (k % 4)), 255};
}

TEST(FrameProbePattern, ColoursHaveRedFirstInMemory) {
  const auto colours = frameProbeColours();
  for (int k = 0; k < 16; ++k) {
    std::array<uint8_t, 4> bytes{};
    // Copying the bytes out, instead of shifting them out of a number, checks the order in memory
    // itself.
    std::memcpy(bytes.data(), &colours[k], 4);
    EXPECT_EQ(bytes, probeColourBytes(k)) << "colour " << k;
  }
}

TEST(FrameProbePattern, GridsOfFourByFourBlocks) {
  struct Case {
    uint32_t width, height;
    std::vector<std::vector<int>> rows;  // expected colour of every pixel, row by row
  };
  // A pixel's colour is its block row times 4 plus its block column. At 8 by 4 a block is two
  // pixels wide and one high, so pixel (5, 2) lies in column 2 and has colour 2 * 4 + 2 = 10. At 3
  // by 3 each pixel is a block of its own, and colours 3, 7 and 11 to 15 do not appear.
  const Case cases[] = {
      {8, 4, {{0, 0, 1, 1, 2, 2, 3, 3}, {4, 4, 5, 5, 6, 6, 7, 7}, {8, 8, 9, 9, 10, 10, 11, 11},
              {12, 12, 13, 13, 14, 14, 15, 15}}},
      {3, 3, {{0, 1, 2}, {4, 5, 6}, {8, 9, 10}}},
      {1, 1, {{0}}},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> pixels = fillFrameProbe(c.width, c.height);
    // Fatal on purpose, since the loops below index by width and height and would read past a
    // shorter vector.
    ASSERT_EQ(pixels.size(), size_t(c.width) * c.height * 4) << c.width << "x" << c.height;
    for (uint32_t y = 0; y < c.height; ++y)
      for (uint32_t x = 0; x < c.width; ++x) {
        std::array<uint8_t, 4> got{};
        std::memcpy(got.data(), &pixels[(size_t(y) * c.width + x) * 4], 4);
        EXPECT_EQ(got, probeColourBytes(c.rows[y][x])) << c.width << "x" << c.height << " at " << x << "," << y;
      }
  }
  // With either side 0 there are no pixels, and the result is an empty vector.
  EXPECT_TRUE(fillFrameProbe(0, 5).empty());
  EXPECT_TRUE(fillFrameProbe(5, 0).empty());
}

}  // namespace
}  // namespace tavrin::player
