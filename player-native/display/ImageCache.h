// The images the program registers under keys, decoded once when added (PNG and WebP only) and held as
// premultiplied pixels within the player's limits; the prepared texture of each is made at its first draw.
// JS thread only; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "display/ImageTexture.h"
#include "display/LruCache.h"
#include "display/RasterImage.h"

namespace tavrin::player::display {

class ImageCache {
 public:
  static constexpr std::uint32_t kMaxSide = 16384;
  static constexpr std::uint64_t kMaxPixels = 16777216;
  static constexpr std::uint64_t kBudget = 268435456;  // bytes of decoded pixels, all images together

  enum class AddStatus { Added = 0, NotDecodable = 1, TooLarge = 2, OverBudget = 3 };

  struct Entry {
    // The texture is declared last so that it goes first: it draws from the raster's pixels.
    std::shared_ptr<const RasterImage> raster;
    std::shared_ptr<ImageTexture> texture;
  };

  // Decodes bytes and stores the image under key, replacing one held there. width and height are set for
  // every status but NotDecodable. A refused add leaves the cache as it was; nothing is ever evicted.
  AddStatus add(std::string_view key, const std::uint8_t* bytes, std::size_t size, std::uint32_t& width,
                std::uint32_t& height);
  // The prepared image under key, made now if the entry has none; null for a key not held or a texture that
  // cannot be made. Counts a hit or a miss.
  std::shared_ptr<ImageTexture> texture(std::string_view key);
  void erase(std::string_view key) { cache_.erase(key); }
  // Keeps every image and lets go of every texture; the next draw of each makes a new one.
  void dropTextures();
  // The counters run on.
  void clear() { cache_.clear(); }
  CacheStats stats() const { return cache_.stats(); }

 private:
  LruCache<Entry> cache_{kBudget};
};

// What addImage and addImageFile answer: the decoded size, or the whole text of the error to throw.
struct ImageAddResult {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string error;
  bool ok() const { return error.empty(); }
};

inline constexpr std::uint64_t kImageFileLimit = 67108864;

ImageAddResult addImage(ImageCache& cache, std::string_view key, const std::uint8_t* bytes, std::size_t size);
// path is UTF-8 and must be absolute.
ImageAddResult addImageFile(ImageCache& cache, std::string_view key, std::string_view path);

// Reads fd to its end, but never more than limit + 1 bytes: PastLimit, with limit + 1 bytes read, when more
// came than the limit (a file that grew after its size was checked).
enum class BoundedRead { Whole, PastLimit, Failed };
BoundedRead readAtMost(int fd, std::uint64_t limit, std::vector<std::uint8_t>& bytes);

}  // namespace tavrin::player::display
