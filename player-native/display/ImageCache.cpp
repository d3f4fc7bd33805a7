/*
 * Checks, decodes and holds images under string keys, and turns refusals into error texts.
 * addImageFile opens and checks a file, reads it through readAtMost and hands the bytes to
 * addImage, which calls ImageCache::add and words its status. add stores pixels with no texture;
 * texture() prepares one on first demand and keeps it in the same entry. The budget is measured
 * from the cost the cache itself reports, so each insert must pass the byte count that the check
 * used.
 */
#include "display/ImageCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <new>

#include "display/ImageCodec.h"

namespace tavrin::player::display {
namespace {

// These texts spell out the limits in digits, so a change to kMaxSide, kMaxPixels, kBudget or
// kImageFileLimit needs the same change here.
constexpr const char* kNotDecodable = "EncodingError: the image could not be decoded";
constexpr const char* kImagePrefix = "RangeError: the image is ";
constexpr const char* kPastSideLimit = " pixels, past the player's limit of 16384 a side and 16777216 pixels";
constexpr const char* kPastBudget =
    " pixels, and with the images drawn it would pass the player's limit of 268435456 bytes of decoded pixels";
constexpr const char* kFileUnreadable = "Error: the image file cannot be read";
constexpr const char* kFileTooLarge = "RangeError: the image file is past the player's limit of 67108864 bytes";

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    // A failed open leaves -1 here, and there is nothing to close.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

ImageCache::AddStatus ImageCache::add(std::string_view key, const std::uint8_t* bytes, std::size_t size,
                                      std::uint32_t& width, std::uint32_t& height) {
  std::unique_ptr<ImageCodec> codec = ImageCodec::make(bytes, size);
  if (!codec) return AddStatus::NotDecodable;
  // Set before the limit checks, because the refusal texts quote the size.
  width = codec->width();
  height = codec->height();
  // Widened first: two 32-bit sides can multiply past 32 bits.
  const std::uint64_t pixels = std::uint64_t{width} * height;
  // Both tests matter: 16384 by 1024 is exactly 16777216 pixels and passes, while 16384 by 1025
  // has legal sides but too many pixels.
  if (width > kMaxSide || height > kMaxSide || pixels > kMaxPixels) return AddStatus::TooLarge;
  std::uint64_t held = cache_.stats().cost;
  // An image about to be replaced gives its bytes back. With four 4096 by 4096 images the budget
  // is full (4 × 67108864); adding one again under its key counts 201326592 + 67108864, which just
  // fits.
  if (const Entry* replaced = cache_.peek(key)) held -= std::uint64_t{replaced->raster->width} * replaced->raster->height * 4;
  const std::uint64_t cost = pixels * 4;
  if (cost > kBudget || held + cost > kBudget) return AddStatus::OverBudget;
  std::shared_ptr<RasterImage> image;
  try {
    image = std::make_shared<RasterImage>(width, height);
  } catch (const std::bad_alloc&) {
    return AddStatus::NotDecodable;
  }
  const ImageDecodeResult result = codec->decode(*image);
  // IncompleteInput passes: a cut-off image is stored with the rows that arrived.
  if (result == ImageDecodeResult::Failed) return AddStatus::NotDecodable;
  // Inserted last, so a failure above leaves the old entry in place. The null texture makes the
  // next texture() call prepare one from the new pixels.
  cache_.insert(key, Entry{std::move(image), nullptr}, cost);
  return AddStatus::Added;
}

std::shared_ptr<ImageTexture> ImageCache::texture(std::string_view key) {
  Entry* entry = cache_.find(key);
  if (!entry) return nullptr;
  // If no texture can be made the field stays null, and the next call tries again.
  if (!entry->texture) entry->texture = ImageTexture::make(entry->raster);
  return entry->texture;
}

void ImageCache::dropTextures() {
  // Drops the cache's reference; a texture that a caller still holds lives on.
  cache_.forEach([](Entry& entry) { entry.texture.reset(); });
}

ImageAddResult addImage(ImageCache& cache, std::string_view key, const std::uint8_t* bytes, std::size_t size) {
  ImageAddResult result;
  const ImageCache::AddStatus status = cache.add(key, bytes, size, result.width, result.height);
  // Captures result by reference and runs after add has filled in the size.
  const auto sized = [&](const char* rest) {
    return kImagePrefix + std::to_string(result.width) + " by " + std::to_string(result.height) + rest;
  };
  switch (status) {
    case ImageCache::AddStatus::Added: break;
    case ImageCache::AddStatus::NotDecodable: result.error = kNotDecodable; break;
    case ImageCache::AddStatus::TooLarge: result.error = sized(kPastSideLimit); break;
    case ImageCache::AddStatus::OverBudget: result.error = sized(kPastBudget); break;
  }
  return result;
}

BoundedRead readAtMost(int fd, std::uint64_t limit, std::vector<std::uint8_t>& bytes) {
  bytes.clear();
  std::uint8_t chunk[65536];
  // Reading one byte past the limit tells a file of exactly limit bytes from a longer one. With a
  // limit of 100000, the reads ask for 65536 and then 34465 bytes; filling both gives 100001 and
  // ends the loop.
  while (bytes.size() <= limit) {
    const std::uint64_t wanted = std::min<std::uint64_t>(sizeof chunk, limit + 1 - bytes.size());
    const ssize_t got = ::read(fd, chunk, wanted);
    // A signal interrupted the read before any byte came, so it is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return BoundedRead::Failed;
    if (got == 0) return BoundedRead::Whole;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  return BoundedRead::PastLimit;
}

ImageAddResult addImageFile(ImageCache& cache, std::string_view key, std::string_view path) {
  const auto refused = [](const char* text) { return ImageAddResult{0, 0, text}; };
  // A zero byte would end the name the system sees early, naming another file.
  if (path.find('\0') != std::string_view::npos) return refused(kFileUnreadable);
  const std::filesystem::path file(std::u8string(path.begin(), path.end()));
  if (!file.has_root_directory()) return refused(kFileUnreadable);
  // Checked on the opened file, so that what is read is what was checked; non-blocking so that a FIFO put
  // in its place cannot hold the open.
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  // Opening a directory for reading can succeed, so the type is checked too.
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return refused(kFileUnreadable);
  if (info.st_size < 0 || std::uint64_t(info.st_size) > kImageFileLimit) return refused(kFileTooLarge);
  std::vector<std::uint8_t> bytes;
  // The size has passed the limit check, so this reserves at most 67108865 bytes.
  bytes.reserve(std::size_t(info.st_size) + 1);
  switch (readAtMost(fd.get(), kImageFileLimit, bytes)) {
    case BoundedRead::Whole: break;
    case BoundedRead::PastLimit: return refused(kFileTooLarge);
    case BoundedRead::Failed: return refused(kFileUnreadable);
  }
  return addImage(cache, key, bytes.data(), bytes.size());
}

}  // namespace tavrin::player::display
