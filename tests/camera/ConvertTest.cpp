// Camera buffers to RGBA: the YUYV arithmetic and geometry checks, and MJPEG through the decoder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "capture/linux_camera/convert.h"
#include "support/JpegEncode.h"

namespace tavrin::shell::capture::linux_camera {
namespace {

using testing::encode_jpeg;

// The last field marks the bytes as YUYV and not MJPEG; the MJPEG tests pass true there.
Raw yuyv_raw(std::vector<uint8_t> bytes, size_t stride, uint32_t width, uint32_t height) {
  return Raw{std::move(bytes), stride, width, height, false};
}

struct YuyvPixel {
  const char* name;
  uint8_t y, u, v;
  uint8_t r, g, b;
};

TEST(ConvertYuyv, PixelsFollowTheFormulasAndClampAtBothEnds) {
  // Worked by hand from R = (298Y + 409V − 56992) >> 8, G = (298Y − 100U − 208V + 34784) >> 8,
  // B = (298Y + 516U − 70688) >> 8, each clamped to 0..255.
  const YuyvPixel cases[] = {
      {"black clamps low", 0, 128, 128, 0, 0, 0},
      {"white clamps high", 255, 128, 128, 255, 255, 255},
      {"mid grey", 128, 128, 128, 130, 130, 130},
      {"warm, blue below zero", 100, 50, 200, 213, 70, 0},
      {"blue above 255", 200, 255, 0, 10, 255, 255},
  };
  // Mid grey, 128 in all three, comes to 33504 >> 8 = 130 in each channel. "blue above 255" clamps
  // twice: B is 120492 >> 8 = 470 and G is 68884 >> 8 = 269, while R is 2608 >> 8 = 10. For
  // "warm", B is negative before the shift and becomes 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Width 2: one pair; both pixels share U and V.
    auto frame = convert(yuyv_raw({c.y, c.u, c.y, c.v}, 4, 2, 1), 64, 64);
    ASSERT_TRUE(frame.ok()) << frame.error();
    // The source has no alpha, so the fourth byte is always written as 255.
    const std::vector<uint8_t> pixel = {c.r, c.g, c.b, 255};
    EXPECT_EQ(std::vector<uint8_t>(frame->pixels.begin(), frame->pixels.begin() + 4), pixel);
    EXPECT_EQ(std::vector<uint8_t>(frame->pixels.begin() + 4, frame->pixels.end()), pixel);
  }
}

TEST(ConvertYuyv, OddWidthTakesAWholeLastPairAndEachPairItsOwnChroma) {
  // Width 3 reads 8 bytes a row: pixel 2 takes Y2 with the second pair's U and V.
  const std::vector<uint8_t> row = {0, 128, 255, 128, 128, 50, 99, 200};
  auto frame = convert(yuyv_raw(row, 8, 3, 1), 64, 64);
  ASSERT_TRUE(frame.ok()) << frame.error();
  // Three pixels of four bytes. The 99 in the row is the luma of a fourth pixel, which belongs to
  // the last pair but lies outside the width and is dropped.
  ASSERT_EQ(frame->pixels.size(), 12u);
  EXPECT_EQ(std::vector<uint8_t>(frame->pixels.begin(), frame->pixels.begin() + 8),
            (std::vector<uint8_t>{0, 0, 0, 255, 255, 255, 255, 255}));
  // Y 128, U 50, V 200: R = (38144 + 81800 − 56992) >> 8 = 245, G = (38144 − 5000 − 41600 + 34784) >> 8 = 102,
  // B = (38144 + 25800 − 70688) >> 8 < 0.
  EXPECT_EQ(std::vector<uint8_t>(frame->pixels.begin() + 8, frame->pixels.end()),
            (std::vector<uint8_t>{245, 102, 0, 255}));
}

TEST(ConvertYuyv, GeometryIsCheckedBeforeAnyRowIsRead) {
  const std::string rows = "a YUYV frame's rows are shorter than its width";
  const std::string shorter = "a YUYV frame is shorter than its size";
  struct Case {
    const char* name;
    size_t bytes;
    size_t stride;
    uint32_t width, height;
    const char* error;  // null: converts
  };
  // A row needs whole pairs: width 3 rounds up to two pairs, 8 bytes, so a stride of 6 is refused.
  // The last row needs no padding, so three rows at stride 10 take 2 × 10 + 8 = 28 bytes, and 27
  // are too few. With the huge stride the needed size does not fit in size_t, and the frame must
  // still be refused as too short.
  const Case cases[] = {
      {"width 3, stride 8", 16, 8, 3, 2, nullptr},
      {"width 3, stride 6", 16, 6, 3, 2, rows.c_str()},
      {"last row needs only the row length", 10 * 2 + 8, 10, 3, 3, nullptr},
      {"one byte less", 10 * 2 + 7, 10, 3, 3, shorter.c_str()},
      {"no bytes", 0, 8, 4, 1, shorter.c_str()},
      {"width 0", 16, 8, 0, 2, rows.c_str()},
      {"height 0", 16, 8, 4, 0, rows.c_str()},
      {"a stride that would wrap", 64, SIZE_MAX / 2, 4, 4, shorter.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = convert(yuyv_raw(std::vector<uint8_t>(c.bytes, 128), c.stride, c.width, c.height), 64, 64);
    if (c.error) {
      ASSERT_FALSE(frame.ok());
      EXPECT_EQ(frame.error(), c.error);
    } else {
      ASSERT_TRUE(frame.ok()) << frame.error();
      // The sizes here lie below 64 × 64, so nothing is scaled and the result keeps the source's
      // width and height.
      EXPECT_EQ(frame->pixels.size(), size_t{c.width} * c.height * 4);
    }
  }
}

TEST(ConvertYuyv, FramesAreFittedToTheRequestWithTheSourceSizeKept) {
  auto frame = convert(yuyv_raw(std::vector<uint8_t>(640 * 2 * 480, 128), 640 * 2, 640, 480), 320, 320);
  ASSERT_TRUE(frame.ok()) << frame.error();
  EXPECT_EQ(frame->width, 320u);
  // The width is the tighter limit: 320 / 640 halves both sides, and 480 becomes 240.
  EXPECT_EQ(frame->height, 240u);
  EXPECT_EQ(frame->source_width, 640u);
  EXPECT_EQ(frame->source_height, 480u);
  EXPECT_EQ(frame->pixels.size(), 320u * 240 * 4);
}

// Four 16 × 16 blocks of flat colour side by side.
const uint8_t kBlockColours[4][3] = {{200, 30, 40}, {20, 180, 60}, {30, 60, 210}, {240, 240, 240}};

std::vector<uint8_t> blocks_rgb() {
  std::vector<uint8_t> rgb(64 * 16 * 3);
  for (uint32_t y = 0; y < 16; ++y) {
    for (uint32_t x = 0; x < 64; ++x) {
      // Three bytes a pixel, row after row. x / 16 picks the colour, so x = 40 belongs to block 2.
      for (int c = 0; c < 3; ++c) rgb[(y * 64 + x) * 3 + c] = kBlockColours[x / 16][c];
    }
  }
  return rgb;
}

TEST(ConvertMjpeg, DecodesWithAndWithoutHuffmanTables) {
  const std::vector<uint8_t> jpeg = encode_jpeg(blocks_rgb(), 64, 16);
  // Motion JPEG frames often leave out their Huffman tables and count on the decoder to use the
  // standard ones, so both forms have to give the same picture.
  const std::vector<uint8_t> bare = testing::strip_huffman_tables(jpeg);
  ASSERT_LT(bare.size(), jpeg.size());  // the fixture really lost its tables
  for (const auto* bytes : {&jpeg, &bare}) {
    SCOPED_TRACE(bytes == &jpeg ? "with tables" : "without tables");
    // Compressed data has no rows, so the stride is 0. The stated 640 × 480 differs from the image
    // on purpose.
    auto frame = convert(Raw{*bytes, 0, 640, 480, true}, 64, 64);
    ASSERT_TRUE(frame.ok()) << frame.error();
    // The image's own size, not the negotiated one.
    EXPECT_EQ(frame->width, 64u);
    EXPECT_EQ(frame->height, 16u);
    EXPECT_EQ(frame->source_width, 64u);
    ASSERT_EQ(frame->pixels.size(), 64u * 16 * 4);
    for (int block = 0; block < 4; ++block) {
      // Samples the middle of each block, away from its neighbours: block 2 is pixel 8 × 64 + 40 =
      // 552, at byte 2208. JPEG is lossy, so the colours may be off by up to 4.
      const uint8_t* pixel = &frame->pixels[(8 * 64 + block * 16 + 8) * 4];
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(pixel[c], kBlockColours[block][c], 4) << "block " << block;
      EXPECT_EQ(pixel[3], 255);
    }
  }
}

TEST(ConvertMjpeg, LargeImagesAreFitted) {
  // The stated size is 0 × 0, which a YUYV frame would be refused for; here the size comes from
  // the JPEG. Fitting 128 × 64 into 32 × 32 divides both sides by 4.
  auto frame = convert(Raw{encode_jpeg(std::vector<uint8_t>(128 * 64 * 3, 90), 128, 64), 0, 0, 0, true}, 32, 32);
  ASSERT_TRUE(frame.ok()) << frame.error();
  EXPECT_EQ(frame->width, 32u);
  EXPECT_EQ(frame->height, 16u);
  EXPECT_EQ(frame->source_width, 128u);
  EXPECT_EQ(frame->source_height, 64u);
}

TEST(ConvertMjpeg, BadFramesFailWithTheDecodersWords) {
  const std::string prefix = "an MJPEG frame did not decode: ";
  std::vector<uint8_t> huge = encode_jpeg(blocks_rgb(), 64, 16);
  // Changes only the size the image declares, to one column past the limit of 8192.
  testing::set_jpeg_size(huge, 8193, 16);
  const std::vector<uint8_t> jpeg = encode_jpeg(blocks_rgb(), 64, 16);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case failing[] = {
      {"empty", {}},
      {"not a JPEG", std::vector<uint8_t>(100, 0x42)},
      {"header only", std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + 20)},
      {"wider than 8192", huge},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.name);
    auto frame = convert(Raw{c.bytes, 0, 64, 16, true}, 64, 64);
    ASSERT_FALSE(frame.ok());
    // A match at position 0 means the message starts with the prefix. The length check then asks
    // for some words from the decoder without fixing which.
    EXPECT_EQ(frame.error().rfind(prefix, 0), 0u) << frame.error();
    EXPECT_GT(frame.error().size(), prefix.size());
  }
}

}  // namespace
}  // namespace tavrin::shell::capture::linux_camera
