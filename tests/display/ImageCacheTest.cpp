// The image cache: PNG and WebP decoded as their peers decode them, everything else refused, the side,
// pixel and budget limits read from the header, input that breaks off, texture look-ups and the results
// and messages of addImage and addImageFile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "ParagraphTestSupport.h"
#include "display/ImageCache.h"
#include "display/ImageCodec.h"
#include "display/ImageTexture.h"
#include "TestPaths.h"

namespace tavrin::player::display {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened gives no bytes and no error here. The cache refuses empty input, so
// a test that needs the decoded image fails when it adds it.
Bytes imageFixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(tavrin::test::testPath(TAVRIN_IMAGE_FIXTURES)) / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A PNG written by libpng; sample(x, y, channel) gives each sample at the bit depth (none: all zero).
Bytes encodePng(std::uint32_t width, std::uint32_t height, int colorType, int bitDepth, bool interlaced,
                const std::function<unsigned(std::uint32_t, std::uint32_t, int)>& sample) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng takes a plain function pointer, so the lambda captures nothing and finds the output
  // vector through the I/O pointer.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t size) {
        auto* sink = static_cast<Bytes*>(png_get_io_ptr(p));
        sink->insert(sink->end(), data, data + size);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, bitDepth, colorType, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Channels and row size come from libpng once the header is set. A row is rounded up to whole
  // bytes: 4097 one-bit grey pixels take 513 bytes.
  const int channels = png_get_channels(png, info);
  const std::size_t rowBytes = png_get_rowbytes(png, info);
  // Rows must start at zero because samples below 16 bits are OR-ed in; without a sample function
  // they simply stay black or transparent.
  std::vector<Bytes> rows(height, Bytes(rowBytes, 0));
  for (std::uint32_t y = 0; y < height && sample; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c) {
        const unsigned value = sample(x, y, c);
        // The sample's offset in bits from the start of the row. In 8-bit RGBA, x = 2 and c = 1
        // give (2 * 4 + 1) * 8 = 72, so byte 9. In 1-bit grey, x = 10 gives bit 10: byte 1,
        // shifted left by 8 - 1 - 2 = 5.
        const std::size_t bit = (std::size_t{x} * channels + c) * bitDepth;
        if (bitDepth == 16) {
          // PNG stores 16-bit samples high byte first.
          rows[y][bit / 8] = std::uint8_t(value >> 8);
          rows[y][bit / 8 + 1] = std::uint8_t(value);
        } else {
          // The leftmost pixel takes the highest bits of the byte. The value must fit the bit
          // depth, or it would spill into the neighbouring samples.
          rows[y][bit / 8] |= std::uint8_t(value << (8 - bitDepth - bit % 8));
        }
      }
  // png_write_image runs the seven Adam7 passes itself and goes over the rows again for each, so
  // all rows stay in memory until it returns.
  std::vector<png_bytep> pointers;
  for (Bytes& row : rows) pointers.push_back(row.data());
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A one-bit grey image: cheap to write and to decode at the limits' sizes.
Bytes blankPng(std::uint32_t width, std::uint32_t height) {
  return encodePng(width, height, PNG_COLOR_TYPE_GRAY, 1, false, nullptr);
}

unsigned channel(std::uint32_t pixel, int shift) { return (pixel >> shift) & 0xff; }

// The image decoded by the cache under a throwaway key, or an empty image when refused.
RasterImage decodedBy(const Bytes& bytes, ImageCache::AddStatus* status = nullptr) {
  // The cache dies with this call, so the raster is returned by value. A refused image leaves no
  // texture under the key, which gives the empty image.
  ImageCache cache;
  std::uint32_t width = 0, height = 0;
  const auto result = cache.add("k", bytes.data(), bytes.size(), width, height);
  if (status) *status = result;
  auto texture = cache.texture("k");
  return texture ? texture->raster() : RasterImage{};
}

// A peer's decode, premultiplied as ours is kept.
RasterImage peerDecode(const std::string& peer, const std::string& file) {
  // The peer prints a text line with width and height, then the raw RGBA bytes. Output that does
  // not fit this shape gives an empty image, which the comparison counts as a full mismatch.
  const std::string output =
      testing::runCommand(std::string(TAVRIN_PYTHON3) + " " + tavrin::test::testPath(TAVRIN_IMAGE_PEER) + " " +
                          peer + " " + tavrin::test::testPath(TAVRIN_IMAGE_FIXTURES) + "/" + file);
  const std::size_t end = output.find('\n');
  if (end == std::string::npos) return {};
  unsigned width = 0, height = 0;
  if (std::sscanf(output.c_str(), "%u %u", &width, &height) != 2) return {};
  RasterImage image(width, height);
  // The byte count must match exactly, which also keeps the loop below inside the output: 29 by 17
  // pixels need 1972 bytes after the newline.
  if (output.size() - end - 1 != image.pixels.size() * 4) return {};
  const auto* rgba = reinterpret_cast<const std::uint8_t*>(output.data() + end + 1);
  for (std::size_t i = 0; i < image.pixels.size(); ++i, rgba += 4)
    image.pixels[i] = premultipliedPixel(rgba[0], rgba[1], rgba[2], rgba[3]);
  return image;
}

// The largest difference of one channel between two images of one size; 256 when their sizes differ.
unsigned largestDifference(const RasterImage& a, const RasterImage& b) {
  // An empty image counts as different even from another empty one, so two failed decodes do not
  // pass as equal. 256 lies above the largest real difference of 255.
  if (a.width != b.width || a.height != b.height || a.pixels.empty()) return 256;
  unsigned worst = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i)
    for (int shift = 0; shift < 32; shift += 8) {
      // Channels become signed before the subtraction; unsigned, 3 - 5 would wrap to a huge
      // number.
      const int d = int(channel(a.pixels[i], shift)) - int(channel(b.pixels[i], shift));
      worst = std::max(worst, unsigned(d < 0 ? -d : d));
    }
  return worst;
}

// In premultiplied form a fully transparent pixel is 0 in all four channels, so the whole word can
// be compared.
bool rowIsTransparent(const RasterImage& image, std::uint32_t y) {
  for (std::uint32_t x = 0; x < image.width; ++x)
    if (image.row(y)[x] != 0) return false;
  return true;
}

// Both images must have the same width, and y must lie inside both: the stride of the first
// decides how many bytes are compared.
bool rowsEqual(const RasterImage& a, const RasterImage& b, std::uint32_t y) {
  return std::memcmp(a.row(y), b.row(y), a.stride()) == 0;
}

TEST(ImageDecoding, PngAndWebpEqualPillowsAndDwebpsDecodePremultiplied) {
  struct Row {
    const char* file;
    std::vector<const char*> peers;
    std::uint32_t width, height;
  } rows[] = {
      {"rgba.png", {"pil"}, 29, 17},
      {"rgb.png", {"pil"}, 29, 17},
      {"gray.png", {"pil"}, 29, 17},
      {"gray-alpha.png", {"pil"}, 29, 17},
      {"gray-1bit.png", {"pil"}, 29, 17},
      {"palette-trns.png", {"pil"}, 29, 17},
      {"rgba16.png", {"pil"}, 13, 11},
      {"tall.png", {"pil"}, 40, 64},
      {"lossless.webp", {"pil", "dwebp"}, 29, 17},
      {"lossy-alpha.webp", {"pil", "dwebp"}, 29, 17},
      {"lossy.webp", {"pil", "dwebp"}, 29, 17},
      {"animated.webp", {"pil"}, 24, 20},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    ImageCache::AddStatus status{};
    const RasterImage ours = decodedBy(imageFixture(row.file), &status);
    ASSERT_EQ(status, ImageCache::AddStatus::Added);
    EXPECT_EQ(ours.width, row.width);
    EXPECT_EQ(ours.height, row.height);
    // One step per channel is allowed, so decoders that round differently still agree; a
    // difference of 2 fails.
    for (const char* peer : row.peers) EXPECT_LE(largestDifference(ours, peerDecode(peer, row.file)), 1u) << peer;
  }
  EXPECT_EQ(decodedBy(imageFixture("rgba.png")).row(0)[0], 0u) << "alpha 0 premultiplies to nothing";
  // Pixels are ARGB words, so 0xffff0000 is opaque red. Another colour at (5, 5) shows that the
  // second frame is not the one kept.
  EXPECT_NE(decodedBy(imageFixture("animated.webp")).row(5)[5], 0xffff0000u) << "the second frame is solid red";
}

TEST(ImageDecoding, OtherFormatsAndBrokenBytesAreNotDecodableAndLeaveTheHeldImage) {
  const Bytes png = imageFixture("rgba.png");
  // The IHDR width follows 8 bytes of signature, 4 of length and 4 of type, so it fills bytes 16
  // to 19, high byte first. A width of 1 sets only byte 19, and clearing that makes it 0.
  Bytes zeroWidth = blankPng(1, 1);
  zeroWidth[16 + 3] = 0;  // IHDR width 0; its CRC no longer matters, libpng refuses the header
  struct Row {
    const char* name;
    Bytes bytes;
  } rows[] = {
      {"JPEG", imageFixture("image.jpg")},
      {"GIF", imageFixture("image.gif")},
      {"BMP", imageFixture("image.bmp")},
      {"SVG", imageFixture("image.svg")},
      {"empty", {}},
      {"the PNG signature alone", Bytes(png.begin(), png.begin() + 8)},
      {"a PNG cut inside its header", Bytes(png.begin(), png.begin() + 20)},
      {"a PNG of width 0", zeroWidth},
      {"RIFF WEBP and nothing that decodes", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', ' '}},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o'}},
  };
  // The broken inputs all go to the key that already holds an image. An add that cleared or
  // replaced it before decoding would show in the entry count, the cost of 29 * 17 * 4 = 1972
  // bytes or the texture pointer.
  ImageCache cache;
  ASSERT_TRUE(addImage(cache, "held", png.data(), png.size()).ok());
  const auto before = cache.texture("held");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ImageAddResult result = addImage(cache, "held", row.bytes.data(), row.bytes.size());
    EXPECT_EQ(result.error, "EncodingError: the image could not be decoded");
  }
  EXPECT_EQ(addImage(cache, "held", nullptr, 0).error, "EncodingError: the image could not be decoded");
  EXPECT_EQ(cache.stats().entries, 1u);
  EXPECT_EQ(cache.stats().cost, 29u * 17 * 4);
  EXPECT_EQ(cache.texture("held"), before) << "the held image and its texture stay";
}

TEST(ImageDecoding, AnInterlacedPngEqualsItsPlainTwin) {
  // The sample depends on column, row and channel, so a pixel put in the wrong place shows: x = 3,
  // y = 2, c = 1 gives 111 + 22 + 71 = 204. Sides of 23 and 19 are no multiples of 8, which leaves
  // the interlaced passes with incomplete blocks at the edges.
  const auto sample = [](std::uint32_t x, std::uint32_t y, int c) { return (x * 37 + y * 11 + c * 71) % 256; };
  ImageCache::AddStatus status{};
  const RasterImage interlaced = decodedBy(encodePng(23, 19, PNG_COLOR_TYPE_RGBA, 8, true, sample), &status);
  ASSERT_EQ(status, ImageCache::AddStatus::Added);
  const RasterImage plain = decodedBy(encodePng(23, 19, PNG_COLOR_TYPE_RGBA, 8, false, sample));
  EXPECT_EQ(largestDifference(interlaced, plain), 0u);
}

// What survives a cut: a run of the full image's rows from the top, then transparent rows only.
struct CutOutcome {
  ImageCache::AddStatus status;
  // Counts the rows from the top that equal the full image byte for byte, up to the first that
  // differs.
  std::uint32_t rowsKept;
  bool restTransparent;
};

CutOutcome cutAt(const Bytes& whole, std::size_t length, const RasterImage& full) {
  // Starts zeroed, so the early return for a refused image or another height reports no rows kept
  // and restTransparent false.
  CutOutcome outcome{};
  const RasterImage cut = decodedBy(Bytes(whole.begin(), whole.begin() + length), &outcome.status);
  if (outcome.status != ImageCache::AddStatus::Added || cut.height != full.height) return outcome;
  while (outcome.rowsKept < full.height && rowsEqual(cut, full, outcome.rowsKept)) ++outcome.rowsKept;
  // A row filled only in part equals neither the full row nor a transparent one and turns this
  // false. The decoder therefore has to keep whole rows or leave them clear.
  outcome.restTransparent = true;
  for (std::uint32_t y = outcome.rowsKept; y < full.height; ++y) outcome.restTransparent &= rowIsTransparent(cut, y);
  return outcome;
}

TEST(ImageDecoding, InputThatBreaksOffKeepsTheRowsDecodedSoFar) {
  for (const char* file : {"tall.png", "tall-lossless.webp"}) {
    SCOPED_TRACE(file);
    const Bytes whole = imageFixture(file);
    const RasterImage full = decodedBy(whole);
    ASSERT_EQ(full.height, 64u);
    // The cuts grow from half the file to 98 percent, so the kept rows may not shrink from one to
    // the next. A single early cut may keep none, which is why only one of the four has to keep
    // some.
    std::uint32_t previous = 0;
    bool somePartial = false;
    for (double share : {0.5, 0.7, 0.9, 0.98}) {
      SCOPED_TRACE(share);
      const CutOutcome outcome = cutAt(whole, std::size_t(whole.size() * share), full);
      ASSERT_EQ(outcome.status, ImageCache::AddStatus::Added);
      EXPECT_TRUE(outcome.restTransparent) << "kept " << outcome.rowsKept;
      EXPECT_GE(outcome.rowsKept, previous);
      // Even the longest cut must lose a row; otherwise it would not test broken-off input.
      EXPECT_LT(outcome.rowsKept, full.height);
      somePartial |= outcome.rowsKept > 0;
      previous = outcome.rowsKept;
    }
    EXPECT_TRUE(somePartial) << "some cut keeps decoded rows";
  }
  // A PNG cut before its first image data has no complete header yet.
  const Bytes tall = imageFixture("tall.png");
  // 33 bytes are the signature of 8 and the whole IHDR chunk of 25: length 4, type 4, data 13, CRC
  // 4. libpng reads on to the first IDAT before it hands over the header, so the result is a
  // refusal and not an image with 0 rows.
  EXPECT_EQ(cutAt(tall, 33, decodedBy(tall)).status, ImageCache::AddStatus::NotDecodable);
  // An interlaced image that breaks off shows its early passes in blocks over the whole image.
  // Noise, so that the data of each pass takes its share of the file: a quarter ends inside the sixth pass.
  const auto noise = [](std::uint32_t x, std::uint32_t y, int c) {
    // Alpha stays 255 so that premultiplying leaves the colours as they are. The other channels
    // take bits 13 to 20 of the mixed products, which deflate can hardly shrink.
    return c == 3 ? 255u : ((x * 73856093u) ^ (y * 19349663u) ^ (unsigned(c) * 83492791u)) >> 13 & 0xff;
  };
  const Bytes interlaced = encodePng(64, 64, PNG_COLOR_TYPE_RGBA, 8, true, noise);
  ImageCache::AddStatus status{};
  const RasterImage partial = decodedBy(Bytes(interlaced.begin(), interlaced.begin() + interlaced.size() / 4), &status);
  ASSERT_EQ(status, ImageCache::AddStatus::Added);
  const RasterImage whole = decodedBy(interlaced);
  EXPECT_EQ(partial.row(0)[0], whole.row(0)[0]) << "the first pass's pixel";
  // Pixel (63, 63) lies in an odd row, and Adam7 leaves odd rows to the seventh pass, which is the
  // second half of the pixels. After a quarter of the file it can only show a copy from an earlier
  // pass, so it is looked for among the true pixels of its block and must differ from its own
  // final value.
  bool fromItsBlock = false;  // an earlier pass's pixel of the last 8 × 8 block, repeated
  for (std::uint32_t y = 56; y < 64; ++y)
    for (std::uint32_t x = 56; x < 64; ++x) fromItsBlock |= partial.row(63)[63] == whole.row(y)[x];
  EXPECT_TRUE(fromItsBlock);
  EXPECT_NE(partial.row(63)[63], whole.row(63)[63]);
}

// The rows test each limit alone. 16384 * 1024 and 4096 * 4096 are both exactly 16777216 pixels
// and pass. 16385 by 1 has few pixels but too long a side, while 4097 by 4096 has allowed sides
// but 4096 pixels too many.
TEST(ImageLimits, SidesAndPixelsAreCheckedFromTheHeaderBeforeAnyPixel) {
  const std::string over = " pixels, past the player's limit of 16384 a side and 16777216 pixels";
  struct Row {
    std::uint32_t width, height;
    const char* error;  // empty: accepted
  } rows[] = {
      {16384, 1024, ""},
      {16385, 1, "16385 by 1"},
      {1, 16385, "1 by 16385"},
      {4096, 4096, ""},
      {4097, 4096, "4097 by 4096"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
    ImageCache cache;
    const Bytes png = blankPng(row.width, row.height);
    const ImageAddResult result = addImage(cache, "k", png.data(), png.size());
    if (*row.error) {
      EXPECT_EQ(result.error, "RangeError: the image is " + std::string(row.error) + over);
      EXPECT_EQ(cache.stats().entries, 0u);
    } else {
      EXPECT_EQ(result.error, "");
      // The cost is that of the decoded image at 4 bytes a pixel, not of the file: 16384 * 1024 *
      // 4 = 67108864 bytes, though the source has one bit per pixel.
      EXPECT_EQ(cache.stats().cost, std::uint64_t{row.width} * row.height * 4);
    }
    // A refused image reports its size too, as the caller's message names it.
    EXPECT_EQ(result.width, row.width);
    EXPECT_EQ(result.height, row.height);
  }
  // Only the header is read for the limits: a header far past them over image data that is not there.
  Bytes huge = blankPng(1, 1);
  huge[16] = 0x00, huge[17] = 0x01, huge[18] = 0x86, huge[19] = 0xa0;  // 100000 wide
  huge[20] = 0x00, huge[21] = 0x01, huge[22] = 0x86, huge[23] = 0xa0;  // 100000 high
  // The CRC covers the chunk's type and 13 data bytes, 17 from offset 12, and is stored high byte
  // first in bytes 29 to 32. With the old one libpng would reject the changed header, and the size
  // would not be what refuses the image.
  const std::uint32_t crc = std::uint32_t(crc32(0, huge.data() + 12, 17));
  for (int i = 0; i < 4; ++i) huge[29 + i] = std::uint8_t(crc >> (24 - 8 * i));
  std::uint32_t width = 0, height = 0;
  ImageCache cache;
  EXPECT_EQ(cache.add("k", huge.data(), huge.size(), width, height), ImageCache::AddStatus::TooLarge);
  EXPECT_EQ(width, 100000u);
  EXPECT_EQ(height, 100000u);
}

TEST(ImageBudget, FourFullImagesFillItAFifthKeyIsRefusedAndAHeldKeyIsReplaced) {
  const Bytes full = blankPng(4096, 4096);
  const Bytes small = blankPng(1, 1);
  ImageCache cache;
  // Each image costs 4096 * 4096 * 4 = 67108864 bytes, and four make exactly 268435456. Reaching
  // the budget is allowed; passing it is not.
  for (const char* key : {"a", "b", "c", "d"}) ASSERT_TRUE(addImage(cache, key, full.data(), full.size()).ok()) << key;
  EXPECT_EQ(cache.stats().cost, ImageCache::kBudget);
  const std::string overBudget = " pixels, and with the images drawn it would pass the player's limit of 268435456 bytes "
                                 "of decoded pixels";
  EXPECT_EQ(addImage(cache, "e", full.data(), full.size()).error, "RangeError: the image is 4096 by 4096" + overBudget);
  // With nothing left, even the 4 bytes of a single pixel are refused. The cache does not evict a
  // held image to make room.
  EXPECT_EQ(addImage(cache, "e", small.data(), small.size()).error, "RangeError: the image is 1 by 1" + overBudget);
  // Holding the old texture keeps its address in use, so the new one cannot land there and the
  // pointer comparison below means something.
  const auto before = cache.texture("b");
  // The image held under the key must be taken off the sum before the new one is added, or this
  // equal swap would count as a fifth image and fail.
  const ImageAddResult again = addImage(cache, "b", full.data(), full.size());
  EXPECT_TRUE(again.ok()) << again.error;
  EXPECT_EQ(again.width, 4096u);
  EXPECT_NE(cache.texture("b"), before) << "the replaced image's texture went with it";
  // A smaller image under a held key frees what the larger one held.
  ASSERT_TRUE(addImage(cache, "c", small.data(), small.size()).ok());
  // 268435456 - 67108864 + 4 = 201326596 bytes, which leaves room for the new key that was refused
  // before.
  EXPECT_EQ(cache.stats().cost, ImageCache::kBudget - 4096ull * 4096 * 4 + 4);
  EXPECT_TRUE(addImage(cache, "e", small.data(), small.size()).ok());
  // Five keys are held by now, so erasing one leaves four; erasing an unknown key changes nothing.
  cache.erase("a");
  cache.erase("nothing");
  EXPECT_EQ(cache.stats().entries, 4u);
  EXPECT_EQ(cache.stats().evictions, 0u);
}

TEST(ImageTextures, LookUpsCountHitsAndMissesAndTexturesAreMadeOncePerContext) {
  const Bytes rgba = imageFixture("rgba.png");
  const Bytes tall = imageFixture("tall.png");
  ImageCache cache;
  ASSERT_TRUE(addImage(cache, "a", rgba.data(), rgba.size()).ok());
  // The counts are running totals after each step. The last step shows that keys are
  // case-sensitive: "A" misses while "a" is held.
  struct Step {
    const char* action;
    const char* key;
    std::uint64_t hits, misses;
  } steps[] = {{"draw", "missing", 0, 1}, {"draw", "a", 1, 1}, {"draw", "a", 2, 1}, {"draw", "A", 2, 2}};
  std::shared_ptr<ImageTexture> first;
  for (const Step& step : steps) {
    auto texture = cache.texture(step.key);
    EXPECT_EQ(bool(texture), std::string(step.key) == "a") << step.key;
    if (texture && !first) first = texture;
    if (texture) {
      EXPECT_EQ(texture, first) << "made once, then reused";
    }
    EXPECT_EQ(cache.stats().hits, step.hits) << step.key;
    EXPECT_EQ(cache.stats().misses, step.misses) << step.key;
  }
  // Only the textures go; the decoded pixels stay in the cache, so the next look-up builds a new
  // texture without another add. The first one is still held here, so the two cannot share an
  // address.
  cache.dropTextures();
  const auto second = cache.texture("a");
  ASSERT_TRUE(second);
  EXPECT_NE(second, first) << "a dropped texture is made again";
  EXPECT_EQ(second->raster().pixels, first->raster().pixels);
  EXPECT_EQ(first->levels(), 5u) << "29x17, 14x8, 7x4, 3x2, 1x1: the first holder keeps it whole";

  ASSERT_TRUE(addImage(cache, "a", tall.data(), tall.size()).ok());
  const auto third = cache.texture("a");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->width(), 40u) << "the replacing image";
  // Level 0 is the full image, so level 1 of the 40 by 64 image is 20 wide.
  EXPECT_EQ(cairo_image_surface_get_width(third->level(1)), 20);

  cache.erase("a");
  EXPECT_FALSE(cache.texture("a"));
  ASSERT_TRUE(addImage(cache, "b", rgba.data(), rgba.size()).ok());
  // Taken after the failed look-up above, which counts as a miss itself. Clearing resets entries
  // and cost but leaves the hit and miss totals.
  const CacheStats before = cache.stats();
  cache.clear();
  EXPECT_EQ(cache.stats().entries, 0u);
  EXPECT_EQ(cache.stats().cost, 0u);
  EXPECT_EQ(cache.stats().hits, before.hits);
  EXPECT_EQ(cache.stats().misses, before.misses);
}

TEST(ImageTextures, EachLevelIsTheRoundedMeanOfItsBlockAndOddEdgesFold) {
  RasterImage image(3, 3);
  // The left-out pixels carry 0xff in alpha, green or blue, so one that leaked into the mean would
  // show in its channel.
  const std::uint32_t values[9] = {0x04000000, 0x08000000, 0xff000000, 0x00000000, 0x01000000,
                                   0x00000000, 0x0000ff00, 0x00000000, 0x000000ff};
  std::copy(std::begin(values), std::end(values), image.pixels.begin());
  const RasterImage half = halveImage(image);
  ASSERT_EQ(half.width, 1u);
  ASSERT_EQ(half.height, 1u);
  EXPECT_EQ(half.pixels[0], 0x03000000u) << "(4 + 8 + 0 + 1 + 2) / 4, the third column and row left out";
  RasterImage wide(5, 1);
  // The reds are 0, 40, 80, 120 and 160. Five columns halve to two, so the 160 is dropped; the
  // height of 1 stays 1, and each result is the mean of two pixels.
  for (std::uint32_t x = 0; x < 5; ++x) wide.pixels[x] = 0xff000000u | (x * 40) << 16;
  const RasterImage line = halveImage(wide);
  ASSERT_EQ(line.width, 2u);
  ASSERT_EQ(line.height, 1u);
  EXPECT_EQ(line.pixels[0], 0xff140000u) << "(0 + 40) / 2";
  EXPECT_EQ(line.pixels[1], 0xff640000u) << "(80 + 120) / 2";
  // A raster without pixels gives no texture.
  EXPECT_FALSE(ImageTexture::make(std::make_shared<RasterImage>()));
}

// Owns a fresh folder under /tmp and deletes it with everything inside when it goes out of scope.
// It must not be copied, as the first copy to die would remove the folder for the others.
struct ImageFileFolder {
  std::filesystem::path path;
  ImageFileFolder() {
    // mkdtemp replaces the X characters in place, so the name must be a writable array and not a
    // string literal.
    char name[] = "/tmp/tavrin-images-XXXXXX";
    path = mkdtemp(name);
  }
  ~ImageFileFolder() { std::filesystem::remove_all(path); }
  std::string write(const std::string& name, const Bytes& bytes) const {
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before the path is returned.
    std::ofstream(path / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return (path / name).string();
  }
};

TEST(ImageFiles, OnlyAnAbsolutePathToARegularFileWithinTheLimitIsRead) {
  ImageFileFolder folder;
  const std::string good = folder.write("good.png", imageFixture("rgba.png"));
  const std::string empty = folder.write("empty.png", {});
  std::filesystem::create_symlink(good, folder.path / "link.png");
  // Nobody opens the FIFO for writing, so a plain blocking open for reading would wait forever;
  // the loader has to refuse it without waiting.
  ASSERT_EQ(mkfifo((folder.path / "fifo.png").c_str(), 0600), 0);
  const std::string large = (folder.path / "large.png").string();
  const std::string atLimit = (folder.path / "limit.png").string();
  // The file at exactly the limit passes the size check and fails only in the decoder, because its
  // bytes are all zero. One byte more gives the RangeError instead, so the limit itself is still
  // allowed.
  for (const auto& [name, size] : {std::pair{large, kImageFileLimit + 1}, std::pair{atLimit, kImageFileLimit}}) {
    const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(size)), 0);  // sparse: nothing is written
    ::close(fd);
  }
  const std::string unreadable = "Error: the image file cannot be read";
  // In the path with a NUL inside, a C call would stop at the NUL and open good.png, so the loader
  // must check the whole string. The relative paths are refused for their form, whatever the
  // working directory holds.
  struct Row {
    std::string path;
    std::string error;
  } rows[] = {
      {good, ""},
      {(folder.path / "link.png").string(), ""},
      {folder.path.filename().string() + "/good.png", unreadable},
      {"good.png", unreadable},
      {folder.path.string(), unreadable},
      {(folder.path / "missing.png").string(), unreadable},
      {(folder.path / "fifo.png").string(), unreadable},
      {good + std::string(1, '\0') + "x", unreadable},
      {empty, "EncodingError: the image could not be decoded"},
      {large, "RangeError: the image file is past the player's limit of 67108864 bytes"},
      {atLimit, "EncodingError: the image could not be decoded"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    ImageCache cache;
    const ImageAddResult result = addImageFile(cache, "k", row.path);
    EXPECT_EQ(result.error, row.error);
    if (row.error.empty()) {
      EXPECT_EQ(result.width, 29u);
      EXPECT_EQ(result.height, 17u);
      EXPECT_EQ(cache.stats().entries, 1u);
    }
  }
}

TEST(ImageFiles, TheReaderStopsOneBytePastItsLimit) {
  struct Row {
    std::size_t written;
    std::uint64_t limit;
    BoundedRead expected;
    std::size_t read;
  } rows[] = {
      {200, 100, BoundedRead::PastLimit, 101},
      {200, 199, BoundedRead::PastLimit, 200},
      {200, 200, BoundedRead::Whole, 200},
      {0, 0, BoundedRead::Whole, 0},
      {1, 0, BoundedRead::PastLimit, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.written) + " over " + std::to_string(row.limit));
    // A pipe, as a file that keeps growing: what is past limit + 1 is never asked for.
    int ends[2];
    // At most 200 bytes go in, which the pipe's buffer holds, so the write returns before anyone
    // reads. The write end is then closed so that the reader meets the end of the data; with 200
    // bytes and a limit of 200 it would otherwise wait for one more.
    ASSERT_EQ(pipe(ends), 0);
    const Bytes data(row.written, 7);
    ASSERT_EQ(write(ends[1], data.data(), data.size()), ssize_t(data.size()));
    ::close(ends[1]);
    Bytes bytes;
    EXPECT_EQ(readAtMost(ends[0], row.limit, bytes), row.expected);
    // Past the limit the buffer holds limit + 1 bytes, such as 101 for a limit of 100. The extra
    // byte is what tells a longer input from one that ends exactly at the limit.
    EXPECT_EQ(bytes.size(), row.read);
    ::close(ends[0]);
  }
  Bytes bytes;
  // Reading from descriptor -1 fails at once, and that is reported apart from an empty input,
  // which counts as Whole.
  EXPECT_EQ(readAtMost(-1, 10, bytes), BoundedRead::Failed);
}

}  // namespace
}  // namespace tavrin::player::display
