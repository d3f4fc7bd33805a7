// Bodies of the display fuzz targets: each target's entry calls one of them.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "display/FilterCache.h"
#include "display/ImageCache.h"
#include "display/ImageCodec.h"
#include "display/ImageFilter.h"
#include "display/Json.h"
#include "display/ParagraphDescription.h"
#include "display/PathData.h"
#include "display/PathStyle.h"

namespace tavrin::player::display::fuzz {

// Aborts instead of using assert, so the checks also hold in builds with NDEBUG and the fuzzer
// records the input that failed.
inline void require(bool condition) {
  if (!condition) std::abort();
}

// The view borrows the fuzzer's bytes and has no terminating zero, so it may be used only while
// data lives and only up to size.
inline std::string_view textOf(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A failure message is one of the reader's, followed by " at " and an offset inside the text.
inline void checkJsonMessage(const std::string& error, std::size_t size) {
  // Searching from the end finds the separator before the offset even when the message itself
  // contains " at ". A position of 0 would mean that no message stands before it.
  const std::size_t at = error.rfind(" at ");
  require(at != std::string::npos && at > 0);
  const std::string offset = error.substr(at + 4);
  // Digits are checked first because std::stoull would also take leading spaces or a sign, and
  // throws when it finds no number.
  require(!offset.empty() && offset.find_first_not_of("0123456789") == std::string::npos);
  // An offset equal to size is allowed: it points just past the last byte, where a text that ends
  // too early fails.
  require(std::stoull(offset) <= size);
}

// Counts the node and all those below it, checking each on the way. The root has depth 0, so 65
// nested levels pass and a 66th aborts. For [1,[2]] the result is 1 + 1 + 2 = 4.
inline std::size_t walk(const json::Node& node, int depth) {
  require(depth <= 64);
  std::size_t count = 1;
  if (const json::Array* array = json::asArray(&node))
    for (const json::Node& element : *array) count += walk(element, depth + 1);
  if (const json::Object* object = json::asObject(node))
    for (const auto& [key, member] : *object) {
      // Compares addresses, not values: looking a key up must lead back to this very member. An
      // object holding the same key twice would fail here, since one lookup can't return both.
      require(json::field(*object, key) == &member);
      count += walk(member, depth + 1);
    }
  // A literal too large for its type, such as 1e999, must not come out of the parser as infinity.
  if (const auto number = json::asNumber(&node)) require(!std::isinf(*number) && !std::isnan(*number));
  return count;
}

// Parsing must end in one of two ways: a tree with an empty error, or no tree and a message that
// names a place in the text.
inline int descriptionJson(const std::uint8_t* data, std::size_t size) {
  std::string error;
  const auto node = json::parse(textOf(data, size), error);
  if (node) {
    require(error.empty());
    walk(*node, 0);
    std::array<float, 4> color{};
    // The root can be of any shape here, so this tries the colour reader on values that are not
    // colours too. Its answer is not checked.
    json::readColor(&*node, color);
  } else {
    checkJsonMessage(error, size);
  }
  return 0;
}

// Refused text ends the run early, as the parser gives no message to check. Accepted text must
// give a path whose verbs and points agree.
inline int pathData(const std::uint8_t* data, std::size_t size) {
  const auto path = parsePathData(textOf(data, size));
  if (!path) return 0;
  std::size_t expectedPoints = 0;
  // A cubic takes three points, a close none and any other verb one. A move, two cubics and a
  // close need 1 + 6 + 0 = 7 points. Code that steps through the points by verb relies on this
  // sum.
  for (PathVerb verb : path->verbs())
    expectedPoints += verb == PathVerb::Cubic ? 3 : verb == PathVerb::Close ? 0 : 1;
  require(expectedPoints == path->points().size());
  for (const PathPoint& p : path->points()) require(std::isfinite(p.x) && std::isfinite(p.y));
  // An empty path is a valid result, and testing for it first keeps front() from being called on
  // an empty list.
  require(path->empty() || path->verbs().front() == PathVerb::Move);
  return 0;
}

inline int pathStyle(const std::uint8_t* data, std::size_t size) {
  std::string error;
  const auto style = parsePathStyle(textOf(data, size), error);
  if (!style) {
    require(!error.empty());
    return 0;
  }
  // These comparisons are false for NaN, so the opacity check, like those on stroke lengths below,
  // rejects NaN as well as values out of range.
  require(style->kind >= 0 && style->kind <= 3);
  require(style->blendMode >= 0 && style->blendMode <= 28);
  require(style->opacity >= 0 && style->opacity <= 1);
  // Kinds above 0 need at least one colour, and each colour needs its own position, because the
  // two lists are read side by side.
  if (style->kind > 0) {
    require(!style->colors.empty() && style->colors.size() <= kMaxGradientStops);
    require(style->colors.size() == style->positions.size());
  }
  if (style->stroke) {
    require(style->stroke->width >= 0 && style->stroke->miter >= 0);
    require(style->stroke->dashes.size() <= kMaxDashes);
    for (float length : style->stroke->dashes) require(length >= 0);
  }
  return 0;
}

// A refusal must carry a message and a success must not. The lists in each run are held to their
// limits, and each font feature tag has exactly four characters.
inline int paragraphDescription(const std::uint8_t* data, std::size_t size) {
  std::string error;
  const auto description = parseParagraphDescription(textOf(data, size), error);
  if (!description) {
    require(!error.empty());
    return 0;
  }
  require(error.empty());
  for (const TextRunDescription& run : description->runs) {
    require(run.shadows.size() <= kMaxTextShadows);
    for (const TextShadowDescription& shadow : run.shadows) require(shadow.blur >= 0);
    require(run.fontFeatures.size() <= kMaxFontFeatures);
    for (const std::string& tag : run.fontFeatures) require(tag.size() == 4);
  }
  return 0;
}

// Parse, compile and apply to a 32 × 32 image. The result stays inside the clip and premultiplied.
inline int filterDescription(const std::uint8_t* data, std::size_t size) {
  std::string error;
  const auto description = parseFilterDescription(textOf(data, size), error);
  // One comparison covers both directions: a description comes without a message, and a refusal
  // never comes without one.
  require(description.has_value() == error.empty());
  if (!description) return 0;
  require(!description->nodes.empty() && description->nodes.size() <= kMaxFilterNodes);
  require(description->output < description->nodes.size());
  // Built on the first accepted description and shared by later runs. Its 20 pixels reach at most
  // 19 * 9 = 171 red and 19 * 5 = 95 green, below the alpha of 220, so the input is premultiplied.
  static const auto image = [] {
    auto made = std::make_shared<FilterImage>(IRect{0, 0, 5, 4});
    for (std::size_t i = 0; i < made->pixels.size(); ++i)
      made->pixels[i] = {static_cast<std::uint8_t>(i * 9), static_cast<std::uint8_t>(i * 5), 40, 220};
    return made;
  }();
  bool missing = false;
  // Only the key "image" resolves; any other gets null, so graphs with absent images are compiled
  // and applied too.
  const ImageFilterRef filter = compileFilterDescription(
      *description, [](const std::string& key) { return key == "image" ? image : nullptr; }, missing);
  FilterImage source(IRect{0, 0, 32, 32});
  for (std::size_t i = 0; i < source.pixels.size(); ++i) {
    // As 37 is odd, the 1024 pixels go through all 256 alpha values four times. The colours a / 2,
    // a / 3 and a never exceed a: pixel 7 has alpha 259 % 256 = 3 and becomes (1, 1, 3, 3).
    const auto a = static_cast<std::uint8_t>((i * 37) % 256);
    source.pixels[i] = {static_cast<std::uint8_t>(a / 2), static_cast<std::uint8_t>(a / 3), a, a};
  }
  const IRect clip{0, 0, 32, 32};
  const FilterImage result = applyImageFilter(filter, source, clip);
  // Intersecting with the clip changes nothing only if the bounds already lie inside it.
  require(result.bounds.intersect(clip) == result.bounds);
  require(result.pixels.size() == static_cast<std::size_t>(result.bounds.width() * result.bounds.height()));
  for (const Rgba8& p : result.pixels) require(p.r <= p.a && p.g <= p.a && p.b <= p.a);
  return 0;
}

// Bytes as a PNG or WebP: an image is either refused, leaving the cache as it was, or held within the
// limits, premultiplied, with a texture that has every level. Images above a million pixels are only sized:
// decoding them would slow the search far more than it widens it.
inline int imageAdd(const std::uint8_t* data, std::size_t size) {
  // Only images within both side limits are skipped for their area, so oversized ones still reach
  // add and its refusal. A 1024 × 1024 image is exactly 2^20 pixels and is decoded. The 64-bit
  // product keeps two large sides from wrapping.
  if (auto codec = ImageCodec::make(data, size);
      codec && codec->width() <= ImageCache::kMaxSide && codec->height() <= ImageCache::kMaxSide &&
      std::uint64_t{codec->width()} * codec->height() > (std::uint64_t{1} << 20))
    return 0;
  // A new cache for each input makes the expected statistics exact: no entries after a refusal,
  // one after success.
  ImageCache cache;
  std::uint32_t width = 0, height = 0;
  const auto status = cache.add("k", data, size, width, height);
  const CacheStats stats = cache.stats();
  if (status != ImageCache::AddStatus::Added) {
    require(stats.entries == 0 && stats.cost == 0);
    // TooLarge must be justified by the reported size, so add has to set width and height even
    // when it refuses for that reason.
    require(status != ImageCache::AddStatus::TooLarge || width > ImageCache::kMaxSide ||
            height > ImageCache::kMaxSide || std::uint64_t{width} * height > ImageCache::kMaxPixels);
    return 0;
  }
  require(width > 0 && height > 0 && width <= ImageCache::kMaxSide && height <= ImageCache::kMaxSide);
  // The cost is four bytes a pixel: a 10 × 20 image costs 800.
  require(stats.entries == 1 && stats.cost == std::uint64_t{width} * height * 4);
  const auto texture = cache.texture("k");
  require(texture && texture->width() == width && texture->height() == height && texture->levels() >= 1);
  for (std::uint32_t pixel : texture->raster().pixels) {
    const std::uint32_t alpha = pixel >> 24;
    require(((pixel >> 16) & 0xff) <= alpha && ((pixel >> 8) & 0xff) <= alpha && (pixel & 0xff) <= alpha);
  }
  return 0;
}

}  // namespace tavrin::player::display::fuzz
