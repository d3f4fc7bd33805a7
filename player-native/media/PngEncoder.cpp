#include "media/PngEncoder.h"

#include <libdeflate.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

namespace tavrin::player {
namespace {

constexpr const char* kWrongSize = "an image is width * height * 4 bytes of RGBA";
// The program may show this text, so it stays as programs already know it.
constexpr const char* kRefused = "Skia's PNG encoder refused the image";
constexpr int kZlibLevel = 6;
constexpr size_t kBytesPerPixel = 4;
// The longest chunk PNG allows.
constexpr size_t kChunkLimit = 0x7fffffff;

enum Filter : uint8_t { kNone, kSub, kUp, kAverage, kPaeth };

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// The filtered byte as a signed distance from zero: the usual cost of a row.
inline uint32_t cost(uint8_t v) { return uint32_t(std::abs(int(int8_t(v)))); }

inline uint8_t paeth(int a, int b, int c) {
  const int p = b - c, q = a - c;
  const int pa = std::abs(p), pb = std::abs(q), pc = std::abs(p + q);
  return uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// The filters' predictions of byte x from its left neighbour a, the byte above b and the one above-left c.
inline uint8_t predict(Filter filter, int a, int b, int c) {
  switch (filter) {
    case kNone: return 0;
    case kSub: return uint8_t(a);
    case kUp: return uint8_t(b);
    case kAverage: return uint8_t((a + b) >> 1);
    case kPaeth: return paeth(a, b, c);
  }
  return 0;
}

// The cost of each filter over one row (previous row `up`, zeros above the first), in a single pass that
// writes nothing: the loop is plain enough to vectorise. 32-bit sums hold rows of up to 8 million pixels;
// past that a sum may wrap, which can change only which filter a row gets, never what it decodes to.
std::array<uint32_t, 5> rowCosts(const uint8_t* row, const uint8_t* up, size_t n) {
  uint32_t none = 0, sub = 0, upCost = 0, average = 0, paethCost = 0;
  for (size_t i = 0; i < n; ++i) {
    const int x = row[i], b = up[i];
    const int a = i >= kBytesPerPixel ? row[i - kBytesPerPixel] : 0;
    const int c = i >= kBytesPerPixel ? up[i - kBytesPerPixel] : 0;
    none += cost(uint8_t(x));
    sub += cost(uint8_t(x - a));
    upCost += cost(uint8_t(x - b));
    average += cost(uint8_t(x - ((a + b) >> 1)));
    paethCost += cost(uint8_t(x - paeth(a, b, c)));
  }
  return {none, sub, upCost, average, paethCost};
}

void writeRow(Filter filter, const uint8_t* row, const uint8_t* up, size_t n, uint8_t* out) {
  for (size_t i = 0; i < n; ++i) {
    const int a = i >= kBytesPerPixel ? row[i - kBytesPerPixel] : 0;
    const int c = i >= kBytesPerPixel ? up[i - kBytesPerPixel] : 0;
    out[i] = uint8_t(row[i] - predict(filter, a, up[i], c));
  }
}

// Anonymous memory asked for in huge pages where the system allows: a frame-sized buffer otherwise costs
// a page fault per 4 KiB on its first touch, more than the filtering itself.
void adviseHugePages(void* start, size_t size) {
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(start) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(start) + size) & ~(kHuge - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

class Scratch {
 public:
  explicit Scratch(size_t size) : size_(size) {
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    adviseHugePages(p, size_);
    data_ = static_cast<uint8_t*>(p);
  }
  ~Scratch() { munmap(data_, size_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  uint8_t* data() const { return data_; }

 private:
  size_t size_;
  uint8_t* data_;
};

// Each row with the one of the five filters whose output costs least (the first on a tie), preceded by the
// filter's byte: the stream deflate compresses.
void filterRows(uint32_t width, uint32_t height, const uint8_t* pixels, uint8_t* out) {
  const size_t rowBytes = size_t(width) * kBytesPerPixel;
  const std::vector<uint8_t> zeros(rowBytes, 0);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = pixels + y * rowBytes;
    const uint8_t* up = y == 0 ? zeros.data() : row - rowBytes;
    const std::array<uint32_t, 5> costs = rowCosts(row, up, rowBytes);
    Filter best = kNone;
    for (Filter f : {kSub, kUp, kAverage, kPaeth})
      if (costs[f] < costs[best]) best = f;
    uint8_t* dest = out + y * (rowBytes + 1);
    dest[0] = best;
    writeRow(best, row, up, rowBytes, dest + 1);
  }
}

void putBigEndian(std::vector<uint8_t>& out, uint32_t v) {
  const uint8_t bytes[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  out.insert(out.end(), bytes, bytes + 4);
}

void putChunk(std::vector<uint8_t>& out, const char (&type)[5], const uint8_t* data, size_t length) {
  putBigEndian(out, uint32_t(length));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  if (length) out.insert(out.end(), data, data + length);
  putBigEndian(out, uint32_t(libdeflate_crc32(0, out.data() + start, length + 4)));
}

std::vector<uint8_t> encode(uint32_t width, uint32_t height, const uint8_t* pixels) {
  const std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
      libdeflate_alloc_compressor(kZlibLevel));
  if (!compressor) throw std::runtime_error(kRefused);
  const size_t rawSize = size_t(height) * (size_t(width) * kBytesPerPixel + 1);
  const Scratch raw(rawSize);
  filterRows(width, height, pixels, raw.data());

  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // 8 bits per channel, RGB with alpha, deflate, adaptive filtering, not interlaced.
  uint8_t header[13] = {0, 0, 0, 0, 0, 0, 0, 0, 8, 6, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    header[i] = uint8_t(width >> (24 - 8 * i));
    header[4 + i] = uint8_t(height >> (24 - 8 * i));
  }
  std::vector<uint8_t> png(kSignature, kSignature + 8);
  putChunk(png, "IHDR", header, sizeof header);

  // Deflate straight into the file's first IDAT chunk, after its length and type.
  const size_t bound = libdeflate_zlib_compress_bound(compressor.get(), rawSize);
  const size_t idat = png.size();
  png.reserve(idat + 8 + bound + 12 * (bound / kChunkLimit + 2));
  adviseHugePages(png.data(), png.capacity());
  png.resize(idat + 8 + bound);
  const size_t packed =
      libdeflate_zlib_compress(compressor.get(), raw.data(), rawSize, png.data() + idat + 8, bound);
  if (packed == 0) throw std::runtime_error(kRefused);
  if (packed <= kChunkLimit) {
    // The chunk's length and type before the data already in place, its CRC after.
    uint8_t* chunk = png.data() + idat;
    for (int i = 0; i < 4; ++i) chunk[i] = uint8_t(packed >> (24 - 8 * i));
    std::memcpy(chunk + 4, "IDAT", 4);
    png.resize(idat + 8 + packed);
    putBigEndian(png, uint32_t(libdeflate_crc32(0, png.data() + idat + 4, packed + 4)));
  } else {
    // Too long for one chunk: split, from a copy of the stream.
    const std::vector<uint8_t> stream(png.begin() + std::ptrdiff_t(idat + 8),
                                      png.begin() + std::ptrdiff_t(idat + 8 + packed));
    png.resize(idat);
    for (size_t at = 0; at < packed; at += kChunkLimit)
      putChunk(png, "IDAT", stream.data() + at, std::min(kChunkLimit, packed - at));
  }
  putChunk(png, "IEND", nullptr, 0);
  return png;
}

}  // namespace

std::vector<uint8_t> encodePng(uint32_t width, uint32_t height, const uint8_t* pixels, size_t length) {
  const uint64_t count = uint64_t(width) * height;
  // PNG's dimensions are 31-bit.
  constexpr uint32_t kMaxSide = 0x7fffffffu;
  if (width == 0 || height == 0 || pixels == nullptr || count > std::numeric_limits<uint64_t>::max() / 4 ||
      count * 4 != length)
    throw std::runtime_error(kWrongSize);
  if (width > kMaxSide || height > kMaxSide) throw std::runtime_error(kRefused);
  try {
    return encode(width, height, pixels);
  } catch (const std::bad_alloc&) {
    throw std::runtime_error(kRefused);
  }
}

}  // namespace tavrin::player
