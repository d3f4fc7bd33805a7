// encodePng on its own: what it refuses, and the stream it writes (header, chunks, zlib level, row filters)
// read straight from the bytes, with Pillow as an independent decoder.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ExportRig.h"
#include "media/PngEncoder.h"

namespace tavrin::player {
namespace {

namespace fs = std::filesystem;

struct PngChunk {
  std::string type;
  std::vector<uint8_t> data;
};

// Each byte is widened before the shift: as an int, a first byte of 128 or more shifted by 24
// would not fit. The bytes 0, 0, 1, 2 give 258.
uint32_t bigEndian(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Expects a complete PNG. The walk starts after the 8-byte signature, and each chunk is a 4-byte
// length, a 4-byte type, the data and a 4-byte CRC, which is stepped over. The 13-byte IHDR at 8
// thus puts the next chunk at 8 + 12 + 13 = 33.
std::vector<PngChunk> pngChunks(const std::vector<uint8_t>& png) {
  std::vector<PngChunk> chunks;
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length = bigEndian(&png[at]);
    chunks.push_back({std::string(png.begin() + at + 4, png.begin() + at + 8),
                      std::vector<uint8_t>(png.begin() + at + 8, png.begin() + at + 8 + length)});
    at += 12 + length;
  }
  return chunks;
}

// The file name comes from the running test, so this can be called only inside one. The stream is
// a temporary and closes before the reader starts; the file is removed afterwards, so a second
// call in the same test can use the name again.
std::string decodedByPillow(const std::vector<uint8_t>& png) {
  const fs::path file = testing::exportTestRoot().string() + ".png";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  std::string out = testing::peer("png", file);
  fs::remove(file);
  return out;
}

// Only a runtime_error counts as a refusal; an exception of another kind escapes and fails the
// test.
std::string encodeFailure(uint32_t width, uint32_t height, const uint8_t* pixels, size_t length) {
  try {
    encodePng(width, height, pixels, length);
    return "encoded";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

TEST(PngEncoder, RefusesSizesThatDoNotMatchThePixels) {
  const uint8_t pixels[16] = {};
  const std::string wrong = "an image is width * height * 4 bytes of RGBA";
  EXPECT_EQ(encodeFailure(1, 1, pixels, 3), wrong);
  EXPECT_EQ(encodeFailure(1, 1, pixels, 8), wrong);
  // The length 0 matches 0 * 1 * 4, so it is the empty side itself that must be refused.
  EXPECT_EQ(encodeFailure(0, 1, pixels, 0), wrong);
  EXPECT_EQ(encodeFailure(1, 0, pixels, 0), wrong);
  EXPECT_EQ(encodeFailure(1, 1, nullptr, 4), wrong);
  // width × height × 4 past 64 bits must not wrap around to the given length.
  EXPECT_EQ(encodeFailure(0xFFFFFFFFu, 0xFFFFFFFFu, pixels, 4), wrong);
  // 2^31 * 2^31 * 4 is exactly 2^64, which wraps to the given length 0 in 64-bit arithmetic. The
  // case before it wraps to 4 in 32 bits.
  EXPECT_EQ(encodeFailure(0x80000000u, 0x80000000u, pixels, 0), wrong);
  // The matching size passes, so the refusals above are not simply a refusal of everything.
  EXPECT_EQ(encodeFailure(2, 2, pixels, 16), "encoded");
}

TEST(PngEncoder, OnePixelKeepsItsColourAndAlphaUnpremultiplied) {
  const uint8_t pixel[4] = {200, 100, 50, 0x33};
  const auto png = encodePng(1, 1, pixel, 4);
  // The hex is 200, 100, 50 and 0x33 unchanged. Multiplied by the alpha of 51/255, the colours
  // would have been stored as 40, 20 and 10.
  EXPECT_EQ(decodedByPillow(png), "RGBA 1 1\nc8643233\n");
  // Colour under zero alpha survives too.
  const uint8_t clear[4] = {10, 20, 30, 0};
  EXPECT_EQ(decodedByPillow(encodePng(1, 1, clear, 4)), "RGBA 1 1\n0a141e00\n");
}

TEST(PngEncoder, WritesEightBitRgbaWithoutColourSpaceAtLevelSixWithFilteredRows) {
  constexpr uint32_t kWidth = 64, kHeight = 48;
  std::vector<uint8_t> pixels(kWidth * kHeight * 4);
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) {
      // None of the channels wraps: they reach at most 252, 235 and 110, so the gradient stays
      // smooth and a filter pays off.
      uint8_t* p = &pixels[(y * kWidth + x) * 4];
      p[0] = uint8_t(x * 4);
      p[1] = uint8_t(y * 5);
      p[2] = uint8_t(x + y);
      p[3] = 255;
    }
  const auto png = encodePng(kWidth, kHeight, pixels.data(), pixels.size());
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(std::string(png.begin(), png.begin() + 8), "\x89PNG\r\n\x1a\n");
  const auto chunks = pngChunks(png);
  ASSERT_FALSE(chunks.empty());
  ASSERT_EQ(chunks.front().type, "IHDR");
  // IHDR holds the width in bytes 0 to 3 and the height in 4 to 7, then one byte each for depth,
  // colour type, compression, filter method and interlacing.
  const auto& header = chunks.front().data;
  EXPECT_EQ(bigEndian(&header[0]), kWidth);
  EXPECT_EQ(bigEndian(&header[4]), kHeight);
  EXPECT_EQ(header[8], 8);   // bits per sample
  EXPECT_EQ(header[9], 6);   // RGB + alpha
  EXPECT_EQ(header[12], 0);  // not interlaced
  std::vector<uint8_t> deflated;
  for (const auto& chunk : chunks) {
    // Any other chunk type fails the test, which is how the absence of colour space information is
    // checked.
    EXPECT_TRUE(chunk.type == "IHDR" || chunk.type == "IDAT" || chunk.type == "IEND") << chunk.type;
    // The IDAT chunks together form a single zlib stream, so they are joined before inflating.
    if (chunk.type == "IDAT") deflated.insert(deflated.end(), chunk.data.begin(), chunk.data.end());
  }
  EXPECT_EQ(chunks.back().type, "IEND");
  ASSERT_GE(deflated.size(), 2u);
  // The top two bits of the second header byte give the level class, and 2 stands for the default:
  // 0x9c >> 6 is 2.
  EXPECT_EQ(deflated[1] >> 6, 2) << "zlib's header names level 6 as its default level";
  // Each row is one filter byte, then its pixels; a smooth gradient is worth filtering.
  std::vector<uint8_t> rows(kHeight * (1 + kWidth * 4));
  // Goes in as the room in the buffer and comes back as the number of bytes inflated, so the size
  // check below catches a stream that is too short.
  uLongf size = uLongf(rows.size());
  ASSERT_EQ(uncompress(rows.data(), &size, deflated.data(), uLong(deflated.size())), Z_OK);
  ASSERT_EQ(size, rows.size());
  int filtered = 0;
  for (uint32_t y = 0; y < kHeight; ++y) {
    // A row takes 1 + 64 * 4 = 257 bytes, and its filter byte comes first.
    const uint8_t filter = rows[y * (1 + kWidth * 4)];
    EXPECT_LE(filter, 4) << "row " << y;
    filtered += filter != 0;
  }
  EXPECT_GT(filtered, 0);
  // Just the mode and size are compared here; the test at the end compares whole images.
  EXPECT_EQ(decodedByPillow(png).substr(0, 10), "RGBA 64 48");
}

// The five filters written out plainly, to check the encoder's choice against.
std::vector<uint8_t> filtered(int filter, const uint8_t* row, const uint8_t* up, size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    // a is the same channel one pixel to the left, b the byte above and c the one above a. Left of
    // the first pixel counts as zero, and up must point to n bytes even for the first row.
    const int a = i >= 4 ? row[i - 4] : 0, b = up[i], c = i >= 4 ? up[i - 4] : 0;
    int predicted = 0;
    if (filter == 1) predicted = a;
    if (filter == 2) predicted = b;
    if (filter == 3) predicted = (a + b) / 2;
    if (filter == 4) {
      const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      // Picks the neighbour nearest to a + b - c, with ties going to a, then b. For a = 10, b = 20
      // and c = 15 the estimate is 15, so c is taken.
      predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
    }
    // The difference is kept modulo 256: 5 with a prediction of 10 gives 251, and the decoder adds
    // 10 back to reach 5.
    out[i] = uint8_t(row[i] - predicted);
  }
  return out;
}

// Reads each byte as a signed difference and adds up the sizes, so 251 costs 5 and 128 costs 128.
// A row of small differences comes out cheap.
uint64_t rowCost(const std::vector<uint8_t>& bytes) {
  uint64_t sum = 0;
  for (uint8_t v : bytes) sum += v < 128 ? v : 256 - v;
  return sum;
}

std::string hexOf(const std::vector<uint8_t>& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (uint8_t v : bytes) {
    out.push_back(kDigits[v >> 4]);
    out.push_back(kDigits[v & 15]);
  }
  return out;
}

TEST(PngEncoder, EachRowTakesItsCheapestFilterAndTheImageReadsBackUnchanged) {
  struct Case {
    const char* name;
    uint32_t width, height;
    // A plain function pointer is enough because the lambdas below capture nothing.
    uint8_t (*pixel)(uint32_t x, uint32_t y, int channel);
  };
  const Case cases[] = {
      {"noise", 37, 23, [](uint32_t x, uint32_t y, int c) { return uint8_t((x * 7919 + y * 104729 + c * 31) * 2654435761u >> 24); }},
      {"gradient", 64, 48, [](uint32_t x, uint32_t y, int c) { return uint8_t(c == 3 ? 255 : x * 3 + y * (c + 1)); }},
      {"flat", 5, 5, [](uint32_t, uint32_t, int c) { return uint8_t(40 * c); }},
      {"one column", 1, 40, [](uint32_t, uint32_t y, int c) { return uint8_t(y * 6 + c); }},
      {"stripes", 33, 17, [](uint32_t x, uint32_t y, int c) { return uint8_t(((x / 3 + y) & 1) ? 250 - c : 5 + c); }},
  };
  for (const Case& image : cases) {
    SCOPED_TRACE(image.name);
    const size_t rowBytes = size_t(image.width) * 4;
    std::vector<uint8_t> pixels(rowBytes * image.height);
    for (uint32_t y = 0; y < image.height; ++y)
      for (uint32_t x = 0; x < image.width; ++x)
        for (int c = 0; c < 4; ++c) pixels[y * rowBytes + x * 4 + c] = image.pixel(x, y, c);
    const auto png = encodePng(image.width, image.height, pixels.data(), pixels.size());
    std::vector<uint8_t> deflated;
    for (const auto& chunk : pngChunks(png))
      if (chunk.type == "IDAT") deflated.insert(deflated.end(), chunk.data.begin(), chunk.data.end());
    std::vector<uint8_t> rows(image.height * (rowBytes + 1));
    uLongf size = uLongf(rows.size());
    ASSERT_EQ(uncompress(rows.data(), &size, deflated.data(), uLong(deflated.size())), Z_OK);
    ASSERT_EQ(size, rows.size());
    const std::vector<uint8_t> zeros(rowBytes, 0);
    for (uint32_t y = 0; y < image.height; ++y) {
      const uint8_t* row = &pixels[y * rowBytes];
      // The PNG format treats the row above the first one as zeros.
      const uint8_t* up = y == 0 ? zeros.data() : row - rowBytes;
      // Starting at 0 with a strict comparison lets the lowest filter number win a tie, and the
      // encoder must settle ties the same way. In the flat image, filters 1 and 4 both cost 240 on
      // the first row, so 1 is expected; on later rows 2 and 4 both cost 0, so 2 is.
      int best = 0;
      for (int f = 1; f < 5; ++f)
        if (rowCost(filtered(f, row, up, rowBytes)) < rowCost(filtered(best, row, up, rowBytes))) best = f;
      const uint8_t* written = &rows[y * (rowBytes + 1)];
      EXPECT_EQ(written[0], best) << "row " << y;
      // The right filter byte alone is not enough, so the filtered bytes after it are compared
      // too.
      EXPECT_EQ(std::vector<uint8_t>(written + 1, written + 1 + rowBytes), filtered(best, row, up, rowBytes))
          << "row " << y;
    }
    // An independent decoder has to undo the filters and arrive at the original pixels.
    EXPECT_EQ(decodedByPillow(png), "RGBA " + std::to_string(image.width) + " " + std::to_string(image.height) +
                                        "\n" + hexOf(pixels) + "\n");
  }
}

}  // namespace
}  // namespace tavrin::player
