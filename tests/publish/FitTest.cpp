// Fitting and nearest-neighbour scaling of RGBA8 frames.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "frames/fit.h"

namespace tavrin::shell::frames {
namespace {

// Pixel i holds the bytes (i, i >> 8, i >> 16, 255 - i) so that every pixel of a small image is distinct.
std::vector<uint8_t> numberedPixels(uint32_t width, uint32_t height) {
  // Byte order is low, middle, high of the index, so pixel 256 is (0, 1, 0, 255) while pixel 0 is
  // (0, 0, 0, 255). The first three bytes keep indexes apart up to 2^24, far above the 2,073,600
  // pixels of the 1920 × 1080 frame below.
  std::vector<uint8_t> pixels;
  for (uint32_t i = 0; i < width * height; ++i) {
    pixels.push_back(static_cast<uint8_t>(i));
    pixels.push_back(static_cast<uint8_t>(i >> 8));
    pixels.push_back(static_cast<uint8_t>(i >> 16));
    pixels.push_back(static_cast<uint8_t>(255 - i));
  }
  return pixels;
}

std::vector<uint8_t> pixelAt(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t x, uint32_t y) {
  // y is widened before the product, so the offset is computed in size_t. With width 960, pixel
  // (7, 3) starts at (3 × 960 + 7) × 4 = 11548. There is no bounds check: the caller must pass a
  // point inside the buffer.
  const size_t at = (size_t{y} * width + x) * 4;
  return {pixels.begin() + static_cast<std::ptrdiff_t>(at), pixels.begin() + static_cast<std::ptrdiff_t>(at + 4)};
}

// The expected sizes follow from one scale, the smallest of max_width / width, max_height / height
// and 1, applied to both sides. Each side is then rounded and raised to at least 1. For 1920 ×
// 1080 into 960 × 960 the width decides: 0.5 gives 960 × 540.
TEST(FitFrame, FitsInsideTheMaximumKeepingTheAspectAndNeverEnlarging) {
  struct Case {
    uint32_t width, height, max_width, max_height, want_width, want_height;
  };
  // In 3 × 5 into 2 × 2 the height decides: the scale is 0.4, so 1.2 becomes 1 and 5 becomes 2.
  // The rows with the largest uint32_t need arithmetic wider than 32 bits, since a side times a
  // limit would wrap there.
  const Case cases[] = {
      {1920, 1080, 960, 960, 960, 540},
      {1080, 1920, 960, 960, 540, 960},
      {640, 480, 960, 960, 640, 480},
      {960, 960, 960, 960, 960, 960},
      {5, 3, 2, 2, 2, 1},      // 3 × 0.4 = 1.2
      {3, 1, 2, 2, 2, 1},      // 0.667 rounds to 1
      {4000, 1, 100, 100, 100, 1},  // a height rounding to 0 becomes 1
      {1, 4000, 100, 100, 1, 100},
      {3, 2, 2, 2, 2, 1},      // 2 × 2/3 = 1.333
      {5, 1, 2, 2, 2, 1},      // 0.4 rounds to 0, then 1
      {7, 5, 2, 2, 2, 1},      // 5 × 2/7 = 1.43
      {3, 5, 2, 2, 1, 2},
      {10, 5, 4, 4, 4, 2},
      {9, 3, 6, 6, 6, 2},
      {2, 2, 1, 1, 1, 1},
      {0, 2049, 64, 64, 1, 64},  // a zero side never limits the scale, and becomes 1
      {std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint32_t>::max(), 960, 960, 960, 960},
      {std::numeric_limits<uint32_t>::max(), 1, 4096, 4096, 4096, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height << " into " << c.max_width << " x "
                                    << c.max_height);
    const auto fitted = fit_frame(c.width, c.height, c.max_width, c.max_height);
    EXPECT_EQ(fitted, std::make_pair(c.want_width, c.want_height));
  }
}

TEST(FitFrame, HalvesRoundAwayFromZero) {
  // 4 × 3 into 2 × 2: scale 0.5, 1.5 → 2.
  EXPECT_EQ(fit_frame(4, 3, 2, 2), std::make_pair(2u, 2u));
  // 8 × 5 into 4 × 8: scale 0.5, 2.5 → 3.
  EXPECT_EQ(fit_frame(8, 5, 4, 8), std::make_pair(4u, 3u));
}

TEST(FitRgba, AFrameThatFitsKeepsItsBufferAndStatesItsSize) {
  auto pixels = numberedPixels(640, 480);
  // The address has to be read before the move, and the contents copied, because the local vector
  // can't be relied on afterwards.
  const uint8_t* before = pixels.data();
  const auto copy = pixels;
  Frame frame = fit_rgba(640, 480, std::move(pixels), 960, 960);
  EXPECT_EQ(frame.pixels.data(), before);  // moved, not copied
  EXPECT_EQ(frame.pixels, copy);
  EXPECT_EQ(frame.width, 640u);
  EXPECT_EQ(frame.height, 480u);
  EXPECT_EQ(frame.source_width, 640u);
  EXPECT_EQ(frame.source_height, 480u);
}

TEST(FitRgba, ALargerFrameIsScaledAndKeepsItsSourceSize) {
  Frame frame = fit_rgba(1920, 1080, numberedPixels(1920, 1080), 960, 960);
  EXPECT_EQ(frame.width, 960u);
  EXPECT_EQ(frame.height, 540u);
  EXPECT_EQ(frame.source_width, 1920u);
  EXPECT_EQ(frame.source_height, 1080u);
  // This stops the test on a wrong size, since pixelAt would otherwise read past the end of the
  // buffer.
  ASSERT_EQ(frame.pixels.size(), size_t{960} * 540 * 4);
  const auto source = numberedPixels(1920, 1080);
  EXPECT_EQ(pixelAt(frame.pixels, 960, 0, 0), pixelAt(source, 1920, 0, 0));
  // An output column x comes from source column x × 1920 / 960, so 959 reads 1918, and row 539
  // reads 539 × 1080 / 540 = 1078. The source's last column and row are not sampled.
  EXPECT_EQ(pixelAt(frame.pixels, 960, 959, 539), pixelAt(source, 1920, 1918, 1078));
  EXPECT_EQ(pixelAt(frame.pixels, 960, 7, 3), pixelAt(source, 1920, 14, 6));
}

TEST(ScaleRgba, SamplesTheNearestSourcePixel) {
  const auto row = numberedPixels(4, 1);
  const auto halved = scale_rgba(4, 1, row, 2, 1);
  ASSERT_EQ(halved.size(), 8u);
  EXPECT_EQ(pixelAt(halved, 2, 0, 0), pixelAt(row, 4, 0, 0));
  // Output column 1 reads source column 1 × 4 / 2 = 2, rounded down, so columns 1 and 3 of the row
  // are skipped and nothing is blended.
  EXPECT_EQ(pixelAt(halved, 2, 1, 0), pixelAt(row, 4, 2, 0));

  // Enlarging (only by direct calls) repeats each pixel in a 2 × 2 block.
  const auto square = numberedPixels(2, 2);
  const auto doubled = scale_rgba(2, 2, square, 4, 4);
  ASSERT_EQ(doubled.size(), size_t{4} * 4 * 4);
  for (uint32_t y = 0; y < 4; ++y) {
    for (uint32_t x = 0; x < 4; ++x) {
      SCOPED_TRACE(::testing::Message() << x << "," << y);
      EXPECT_EQ(pixelAt(doubled, 4, x, y), pixelAt(square, 2, x / 2, y / 2));
    }
  }

  // Columns and rows are sampled apart: 5 × 3 → 2 × 1 takes columns 0 and 2 of row 0.
  const auto odd = numberedPixels(5, 3);
  // Output column 1 reads 1 × 5 / 2 = 2.5, cut to 2.
  const auto small = scale_rgba(5, 3, odd, 2, 1);
  EXPECT_EQ(pixelAt(small, 2, 0, 0), pixelAt(odd, 5, 0, 0));
  EXPECT_EQ(pixelAt(small, 2, 1, 0), pixelAt(odd, 5, 2, 0));

  // 3 × 5 → 2 × 3: rows 0, 1, 3 and columns 0, 1.
  const auto tall = numberedPixels(3, 5);
  const auto sampled = scale_rgba(3, 5, tall, 2, 3);
  // Row y reads y × 5 / 3 rounded down: 0, 1.67 to 1, 3.33 to 3.
  const uint32_t rows[] = {0, 1, 3};
  for (uint32_t y = 0; y < 3; ++y) {
    EXPECT_EQ(pixelAt(sampled, 2, 0, y), pixelAt(tall, 3, 0, rows[y]));
    EXPECT_EQ(pixelAt(sampled, 2, 1, y), pixelAt(tall, 3, 1, rows[y]));
  }
}

TEST(ScaleRgba, TheSameSizeIsACopyOfTheSourceBytesOnly) {
  auto source = numberedPixels(3, 2);
  source.push_back(9);  // a longer source: only the image's bytes are copied
  const auto copy = scale_rgba(3, 2, source, 3, 2);
  // The source holds 25 bytes and the 3 × 2 image 24, so the expected copy leaves out the last
  // one.
  EXPECT_EQ(copy, std::vector<uint8_t>(source.begin(), source.end() - 1));
}

TEST(ScaleRgba, IndexProductsPastThirtyTwoBitsSampleTheRightPixel) {
  // 65535 × 70000 passes 2^32: 32-bit products would wrap and sample the wrong column or row.
  constexpr uint32_t kLong = 70000;
  constexpr uint32_t kTarget = 65536;
  const auto wide = numberedPixels(kLong, 1);
  const auto narrowed = scale_rgba(kLong, 1, wide, kTarget, 1);
  const auto tall = numberedPixels(1, kLong);
  const auto shortened = scale_rgba(1, kLong, tall, 1, kTarget);
  // 61356 is the last index whose product with 70000 still fits in 32 bits (4,294,920,000), and
  // reads pixel 65535. For 65535 the product is 4,587,450,000 and the right pixel 69998; a wrapped
  // product would give 4462. At 40000 the product already passes the signed 32-bit range.
  for (uint32_t at : {0u, 40000u, 61356u, 65535u}) {
    const uint32_t from = static_cast<uint32_t>(uint64_t{at} * kLong / kTarget);
    SCOPED_TRACE(::testing::Message() << at << " from " << from);
    EXPECT_EQ(pixelAt(narrowed, kTarget, at, 0), pixelAt(wide, kLong, from, 0));
    EXPECT_EQ(pixelAt(shortened, 1, 0, at), pixelAt(tall, 1, 0, from));
  }
}

}  // namespace
}  // namespace tavrin::shell::frames
