/*
 * Feeds JSON filter descriptions to FilterCache together with an image lookup, and checks both the
 * filter that comes back and the counters that move. A get either finds its text among the entries
 * or parses and compiles it; the result, null included, is then stored under that text unless an
 * image it needs was absent. The tests start from fresh caches, because hits, misses, evictions
 * and failures are compared as exact totals. Images plays the lookup, and single and chain wrap
 * node text into whole descriptions.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "display/FilterCache.h"

namespace display = tavrin::player::display;

namespace filter_cache_test {

using display::FilterCache;
using display::FilterImage;
using display::ImageFilter;
using display::ImageFilterRef;

// The image cache's stand-in: images by key, counting lookups.
struct Images {
  std::map<std::string, std::shared_ptr<const FilterImage>> byKey;
  int lookups = 0;
  display::FilterImageLookup lookup() {
    // The function holds a pointer to this Images, so the object must stay in place for as long as
    // the function may be called. It reads byKey at call time, which lets a test add an image
    // between two gets.
    return [this](const std::string& key) -> std::shared_ptr<const FilterImage> {
      ++lookups;
      const auto found = byKey.find(key);
      return found == byKey.end() ? nullptr : found->second;
    };
  }
};

std::string single(const std::string& node) { return R"({"nodes":[)" + node + R"(],"output":0})"; }
// Node 0 is the source, so the second node can read it with input 0.
std::string chain(const std::string& second) {
  return R"({"nodes":[{"kind":"source"},)" + second + R"(],"output":1})";
}

// Null comes back both for a faulty description and for one that amounts to its input, so a null
// check alone does not tell them apart. The cache is gone on return, hence the result has to keep
// its filter alive by itself.
ImageFilterRef compiled(const std::string& text) {
  FilterCache cache;
  Images images;
  return cache.get(text, images.lookup());
}

TEST(FilterCache, MissThenHitGivesTheSameFilterObject) {
  FilterCache cache;
  Images images;
  const std::string text = chain(R"({"kind":"blur","input":0,"sigmaX":2,"sigmaY":3})");
  const ImageFilterRef first = cache.get(text, images.lookup());
  const ImageFilterRef second = cache.get(text, images.lookup());
  ASSERT_TRUE(first);
  // Equal pointers show that the second get returned the stored object instead of compiling an
  // equal one.
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(cache.stats().misses, 1u);
  EXPECT_EQ(cache.stats().hits, 1u);
  EXPECT_EQ(first->kind, ImageFilter::Kind::Blur);
  EXPECT_EQ(first->params, (std::vector<float>{2, 3}));
}

TEST(FilterCache, FailuresAndSourceOutputsAreStoredAsNull) {
  FilterCache cache;
  Images images;
  EXPECT_FALSE(cache.get("not JSON", images.lookup()));
  EXPECT_EQ(cache.failures(), 1u);
  EXPECT_EQ(cache.stats().misses, 1u);
  EXPECT_FALSE(cache.get("not JSON", images.lookup()));
  // Still 1: the failure was counted when the text was compiled, and the second get is a hit on
  // the stored null.
  EXPECT_EQ(cache.failures(), 1u);
  EXPECT_EQ(cache.stats().hits, 1u);
  // A faulty node is a failure as well; a source output is not, but it is null and stored.
  EXPECT_FALSE(cache.get(single(R"({"kind":"blur","input":0})"), images.lookup()));
  // The blur is node 0 and names node 0 as its input, which is not an earlier node.
  EXPECT_EQ(cache.failures(), 2u);
  const std::string source = single(R"({"kind":"source"})");
  EXPECT_FALSE(cache.get(source, images.lookup()));
  EXPECT_FALSE(cache.get(source, images.lookup()));
  EXPECT_EQ(cache.failures(), 2u);
  // One hit from the repeated bad text and one from the repeated source. The three entries are
  // those two texts and the blur.
  EXPECT_EQ(cache.stats().hits, 2u);
  EXPECT_EQ(cache.stats().entries, 3u);
}

TEST(FilterCache, KindsCompileAsTheirFactories) {
  // Blur 0, 0: the input itself without a crop, a blur with one.
  EXPECT_FALSE(compiled(chain(R"({"kind":"blur","input":0,"sigmaX":0,"sigmaY":0})")));
  const ImageFilterRef croppedBlur = compiled(chain(R"({"kind":"blur","input":0,"sigmaX":0,"sigmaY":0,"crop":[1,2,3,4]})"));
  ASSERT_TRUE(croppedBlur);
  EXPECT_EQ(croppedBlur->kind, ImageFilter::Kind::Blur);
  // A crop is written as x, y, width, height and compiled to edges: 1 + 3 = 4 and 2 + 4 = 6.
  EXPECT_EQ(croppedBlur->crop, (display::IRect{1, 2, 4, 6}));
  // Crop: passes through without a crop member; decal unless tileMode says otherwise.
  EXPECT_FALSE(compiled(chain(R"({"kind":"crop","input":0})")));
  const ImageFilterRef decal = compiled(chain(R"({"kind":"crop","input":0,"crop":[0,0,5,5]})"));
  ASSERT_TRUE(decal);
  EXPECT_EQ(decal->kind, ImageFilter::Kind::Crop);
  EXPECT_EQ(decal->tileMode, display::TileMode::Decal);
  EXPECT_EQ(compiled(chain(R"({"kind":"crop","input":0,"crop":[0,0,5,5],"tileMode":"mirror"})"))->tileMode,
            display::TileMode::Mirror);
  // Source and sourceAlpha ignore their crop.
  EXPECT_FALSE(compiled(single(R"({"kind":"source","crop":[0,0,1,1]})")));
  const ImageFilterRef alpha = compiled(single(R"({"kind":"sourceAlpha","crop":[0,0,1,1]})"));
  ASSERT_TRUE(alpha);
  EXPECT_FALSE(alpha->crop);
  // A null input stands for the source image, as it does for the merge's third input further down.
  EXPECT_FALSE(alpha->inputs[0]);
  // Displacement: colour from the first input, map from the second.
  const ImageFilterRef displaced = compiled(
      R"({"nodes":[{"kind":"flood","color":[1,0,0,1]},{"kind":"flood","color":[0,1,0,1]},)"
      R"({"kind":"displacementMap","color":0,"displacement":1,"scale":3,"xChannel":"G","yChannel":"A"}],"output":2})");
  ASSERT_TRUE(displaced);
  const auto floodColor = [](const ImageFilterRef& f) { return f->shader.color; };
  // The compiled order is the reverse of the parsed one: a description lists the colour node
  // first, the filter takes the map as input 0.
  EXPECT_EQ(floodColor(displaced->inputs[0]), (display::Color4f{0, 1, 0, 1}));  // map
  EXPECT_EQ(floodColor(displaced->inputs[1]), (display::Color4f{1, 0, 0, 1}));  // colour
  EXPECT_EQ(displaced->xChannel, display::ColorChannel::G);
  // A node read twice is compiled once and shared.
  const ImageFilterRef merged = compiled(
      R"({"nodes":[{"kind":"source"},{"kind":"blur","input":0,"sigmaX":1,"sigmaY":1},{"kind":"merge","inputs":[1,1,0]}],"output":2})");
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->inputs[0].get(), merged->inputs[1].get());
  EXPECT_FALSE(merged->inputs[2]);
  // Turbulence stitches only with both tile sides.
  const std::string noise = R"({"kind":"turbulence","noise":"fractalNoise","octaves":2,"baseFrequencyX":0.1,"baseFrequencyY":0.1,"seed":1,)";
  // A side of 0 turns stitching off, so the width becomes 0 too; with both sides given, 10.5 is
  // rounded up to 11.
  EXPECT_EQ(compiled(single(noise + R"("tileWidth":10.5,"tileHeight":0})"))->shader.noise.tileWidth, 0);
  EXPECT_EQ(compiled(single(noise + R"("tileWidth":10.5,"tileHeight":2})"))->shader.noise.tileWidth, 11);
  // Lighting's colour becomes 8-bit.
  const ImageFilterRef lit = compiled(chain(
      R"({"kind":"lighting","input":0,"lighting":"specular","color":[1,0.5,2,1],"surfaceScale":1,"constant":1,"shininess":9,"light":{"kind":"point","location":[1,2,3]}})"));
  ASSERT_TRUE(lit);
  // 0.5 * 255 = 127.5 rounds to 128, and 2 is clamped to 255.
  EXPECT_EQ(lit->light.color, (std::array<std::uint8_t, 3>{255, 128, 255}));
  EXPECT_EQ(lit->light.kind, display::LightSource::Kind::Point);
  EXPECT_TRUE(lit->flag);
}

TEST(FilterCache, ImageNodesAreStoredOnlyOnceTheirImageExists) {
  FilterCache cache;
  Images images;
  const std::string text = single(R"({"kind":"image","key":"logo","source":[0,0,2,2],"destination":[0,0,4,4]})");
  const ImageFilterRef missing = cache.get(text, images.lookup());
  ASSERT_TRUE(missing);
  // A missing image is no failure: the filter is Empty rather than null.
  EXPECT_EQ(missing->kind, ImageFilter::Kind::Empty);
  cache.get(text, images.lookup());
  // The second get misses too, since the first stored nothing. A stored Empty filter would go on
  // being returned after the image had arrived.
  EXPECT_EQ(cache.stats().misses, 2u);
  EXPECT_EQ(cache.stats().entries, 0u);
  images.byKey["logo"] = std::make_shared<FilterImage>(display::IRect{0, 0, 2, 2});
  const ImageFilterRef found = cache.get(text, images.lookup());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, ImageFilter::Kind::Image);
  EXPECT_EQ(found->image.get(), images.byKey["logo"].get());
  EXPECT_EQ(cache.get(text, images.lookup()).get(), found.get());
  EXPECT_EQ(cache.stats().misses, 3u);
  EXPECT_EQ(cache.stats().hits, 1u);
  // One lookup for each of the three misses; the hit asks for no image.
  EXPECT_EQ(images.lookups, 3);
  // With a crop the image filter is cropped with transparent edges.
  const ImageFilterRef cropped = cache.get(
      single(R"({"kind":"image","key":"logo","source":[0,0,2,2],"destination":[0,0,4,4],"crop":[0,0,1,1]})"),
      images.lookup());
  ASSERT_TRUE(cropped);
  EXPECT_EQ(cropped->kind, ImageFilter::Kind::Crop);
  EXPECT_EQ(cropped->tileMode, display::TileMode::Decal);
}

TEST(FilterCache, TheEntryPastCapacityEvictsAndClearKeepsTheCounters) {
  FilterCache cache;
  Images images;
  const auto text = [](int i) {
    return chain(R"({"kind":"offset","input":0,"dx":)" + std::to_string(i) + R"(,"dy":0})");
  };
  // The texts differ in dx, so they are 1024 separate keys and fill the cache exactly.
  for (int i = 0; i < 1024; ++i) cache.get(text(i), images.lookup());
  EXPECT_EQ(cache.stats().evictions, 0u);
  cache.get(text(0), images.lookup());  // now the most recent: text(1) is the oldest
  cache.get(text(1024), images.lookup());
  EXPECT_EQ(cache.stats().evictions, 1u);
  EXPECT_EQ(cache.stats().entries, 1024u);
  const auto hits = cache.stats().hits;
  cache.get(text(0), images.lookup());
  EXPECT_EQ(cache.stats().hits, hits + 1);
  cache.get(text(1), images.lookup());
  // The misses are the fill, text(1024) and the evicted text(1). Storing text(1) again pushes out
  // another entry, the second eviction.
  EXPECT_EQ(cache.stats().misses, 1024u + 1 + 1);
  // A failure takes an entry like other results, so this is miss 1027 and the third eviction.
  cache.get("{", images.lookup());
  cache.clear();
  const display::CacheStats stats = cache.stats();
  EXPECT_EQ(stats.entries, 0u);
  EXPECT_EQ(stats.hits, hits + 1);
  EXPECT_EQ(stats.misses, 1024u + 3);
  // Clearing drops 1024 entries without counting them as evictions.
  EXPECT_EQ(stats.evictions, 3u);
  EXPECT_EQ(cache.failures(), 1u);
}

}  // namespace filter_cache_test
