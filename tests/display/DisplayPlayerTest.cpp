// Display lists played onto a CPU raster: blend modes at one pixel against the compositing formulas,
// transforms and clips, layers, strokes and rounded rects, images by sampling code, paragraphs, and the
// count of ops.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "display/DisplayList.h"
#include "display/DisplayPlayer.h"
#include "display/FilterKernels.h"
#include "display/ImageFilter.h"
#include "display/PlayerFonts.h"

namespace tavrin::player::display {
namespace {

struct PlayTarget {
  PlayerFonts fonts;
  ParagraphCache paragraphs{fonts};
  PathCache paths;
  PathStyleCache styles;
  FilterCache filters;
  ImageCache images;
  DisplayResources resources{paths, styles, paragraphs, filters, images};
  std::vector<std::string> strings;
  cairo_surface_t* surface;
  std::uint64_t ops = 0;

  PlayTarget(int width, int height, std::array<double, 4> fill = {0, 0, 0, 0})
      : surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height)) {
    cairo_t* cr = cairo_create(surface);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, fill[0], fill[1], fill[2], fill[3]);
    cairo_paint(cr);
    cairo_destroy(cr);
  }
  ~PlayTarget() { cairo_surface_destroy(surface); }

  void play(const std::vector<float>& list) {
    const DisplayList view{list, strings, {}};
    const auto fault = validateDisplayList(view);
    ASSERT_FALSE(fault) << *fault;
    playDisplayList(view, resources, surface, ops);
  }
  // Premultiplied ARGB word of one pixel.
  std::uint32_t at(int x, int y) {
    cairo_surface_flush(surface);
    const auto* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
    return reinterpret_cast<const std::uint32_t*>(row)[x];
  }
  unsigned alphaAt(int x, int y) { return at(x, y) >> 24; }
};

std::vector<float> playOp(float opcode, std::vector<float> args) {
  args.insert(args.begin(), {opcode, float(args.size())});
  return args;
}

std::vector<float> playList(std::initializer_list<std::vector<float>> ops) {
  std::vector<float> all;
  for (const auto& one : ops) all.insert(all.end(), one.begin(), one.end());
  return all;
}

// drawRect with a fill or stroke paint block.
std::vector<float> playRect(float x, float y, float w, float h, std::array<float, 4> rgba, float mode = 3, bool aa = false,
                        float style = 0, float strokeWidth = 0) {
  return playOp(8, {x, y, w, h, rgba[0], rgba[1], rgba[2], rgba[3], style, strokeWidth, aa ? 1.0f : 0.0f, mode});
}

std::uint32_t word(const std::array<float, 4>& premultiplied) {
  const auto byte = [](float v) { return std::uint32_t(std::lround(std::clamp(v, 0.0f, 1.0f) * 255)); };
  return byte(premultiplied[3]) << 24 | byte(premultiplied[0]) << 16 | byte(premultiplied[1]) << 8 | byte(premultiplied[2]);
}

int channelDistance(std::uint32_t a, std::uint32_t b) {
  int worst = 0;
  for (int shift = 0; shift < 32; shift += 8) worst = std::max(worst, std::abs(int((a >> shift) & 255) - int((b >> shift) & 255)));
  return worst;
}

const std::vector<float> kSave = playOp(0, {}), kRestore = playOp(1, {});

TEST(DisplayPlay, EveryBlendModeAtOnePixelMatchesTheFormulasAndOthersFallBackToSourceOver) {
  const std::array<float, 4> colour{0.8f, 0.2f, 0.5f, 0.6f};
  const std::array<double, 4> backdrop{0.3, 0.7, 0.5, 0.7};
  const std::array<float, 4> source{0.48f, 0.12f, 0.30f, 0.6f}, under{0.21f, 0.49f, 0.35f, 0.7f};
  struct Row {
    float mode;
    int expectedMode;
  };
  std::vector<Row> rows;
  for (int m = 0; m < kBlendModeCount; ++m) rows.push_back({float(m), m});
  const float inf = std::numeric_limits<float>::infinity();
  for (float fallBack : {29.0f, -1.0f, 1e30f, inf, -inf}) rows.push_back({fallBack, 3});
  rows.push_back({13.9f, 13});
  for (const Row& row : rows) {
    PlayTarget target(2, 1, backdrop);
    const std::uint32_t untouched = target.at(1, 0);
    target.play(playRect(0, 0, 1, 1, colour, row.mode));
    const std::uint32_t expected = word(blendPixel(BlendMode(row.expectedMode), source, under));
    // cairo blends in 8 bits; the non-separable modes round on the way through their luminosity.
    EXPECT_LE(channelDistance(target.at(0, 0), expected), 2) << "mode " << row.mode << std::hex << " got " << target.at(0, 0)
                                                            << " expected " << expected;
    EXPECT_EQ(target.at(1, 0), untouched) << "mode " << row.mode << ": only what the shape covers changes";
  }
}

TEST(DisplayPlay, ABlendModeReachesOnlyWhatAStrokeCoversAndCoverageBlendsIt) {
  // Source-in under a stroke: outside the stroke the target keeps its colour, inside it takes the source.
  PlayTarget target(20, 20, {0, 0, 1, 1});
  target.play(playRect(5, 5, 10, 10, {1, 0, 0, 1}, 5, false, 1, 2));
  EXPECT_EQ(target.at(10, 10), 0xff0000ffu) << "the inside of a stroked rect";
  EXPECT_EQ(target.at(5, 10), 0xffff0000u) << "on the stroke";
  EXPECT_EQ(target.at(0, 0), 0xff0000ffu);
  // A half-covered pixel of an anti-aliased fill with clear: half the target's alpha stays.
  PlayTarget half(4, 1, {0, 0, 0, 1});
  half.play(playOp(8, {0, 0, 1.5f, 1, 1, 1, 1, 1, 0, 0, 1, 0}));
  EXPECT_EQ(half.alphaAt(0, 0), 0u);
  EXPECT_NEAR(int(half.alphaAt(1, 0)), 128, 2);
  EXPECT_EQ(half.alphaAt(2, 0), 255u);
}

TEST(DisplayPlay, TransformsClipsAndLevels) {
  const std::array<float, 4> red{1, 0, 0, 1}, blue{0, 0, 1, 1};
  {
    SCOPED_TRACE("an invalid clip path hides everything to its restore");
    PlayTarget target(10, 10);
    target.strings = {"M 0 0 L 5"};
    target.play(playList({kSave, playOp(6, {0, 0, 1}), playRect(0, 0, 10, 10, red), kRestore, playRect(0, 0, 2, 2, blue)}));
    EXPECT_EQ(target.at(5, 5), 0u);
    EXPECT_EQ(target.at(1, 1), 0xff0000ffu);
  }
  {
    SCOPED_TRACE("a clip path with its fill rule");
    PlayTarget target(10, 10);
    target.strings = {"M0 0 H10 V10 H0 Z M2 2 H8 V8 H2 Z"};
    target.play(playList({kSave, playOp(6, {0, 1, 0}), playRect(0, 0, 10, 10, red), kRestore}));
    EXPECT_EQ(target.at(5, 5), 0u) << "even-odd leaves the hole";
    EXPECT_EQ(target.at(1, 1), 0xffff0000u);
  }
  {
    SCOPED_TRACE("translate and concat; perspective terms are dropped; restore brings the matrix back");
    PlayTarget target(20, 20);
    const std::vector<float> scale2AndMove = playOp(3, {2, 0, 0, 0.01f, 0, 2, 0, 0.02f, 0, 0, 1, 0, 4, 0, 0, 1});
    target.play(playList({kSave, playOp(2, {1, 1}), scale2AndMove, playRect(0, 0, 2, 2, red), kRestore, playRect(0, 0, 1, 1, blue)}));
    EXPECT_EQ(target.at(6, 3), 0xffff0000u) << "(1 + 4) + 2 × 0.5";
    EXPECT_EQ(target.at(8, 4), 0xffff0000u);
    EXPECT_EQ(target.at(9, 4), 0u);
    EXPECT_EQ(target.at(8, 5), 0u);
    EXPECT_EQ(target.at(0, 0), 0xff0000ffu);
    EXPECT_EQ(target.at(1, 1), 0u);
  }
  {
    SCOPED_TRACE("a singular matrix draws nothing and clips everything away");
    PlayTarget target(10, 10);
    target.play(playList({kSave, playOp(3, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}), playRect(0, 0, 10, 10, red),
                      playOp(4, {0, 0, 10, 10, 0}), playOp(2, {0, 0}), kRestore, playRect(0, 0, 1, 1, blue)}));
    EXPECT_EQ(target.at(5, 5), 0u);
    EXPECT_EQ(target.at(0, 0), 0xff0000ffu);
  }
  {
    SCOPED_TRACE("clip rects with and without anti-aliasing; an infinite one clips everything");
    PlayTarget soft(4, 1), hard(4, 1), none(4, 1);
    soft.play(playList({kSave, playOp(4, {0, 0, 1.5f, 1, 1}), playRect(0, 0, 4, 1, red), kRestore}));
    hard.play(playList({kSave, playOp(4, {0, 0, 1.5f, 1, 0}), playRect(0, 0, 4, 1, red), kRestore}));
    none.play(playList({kSave, playOp(4, {0, 0, std::numeric_limits<float>::infinity(), 1, 0}), playRect(0, 0, 4, 1, red), kRestore}));
    EXPECT_NEAR(int(soft.alphaAt(1, 0)), 128, 2);
    EXPECT_TRUE(hard.alphaAt(1, 0) == 0 || hard.alphaAt(1, 0) == 255);
    EXPECT_EQ(none.alphaAt(0, 0), 0u);
  }
  {
    SCOPED_TRACE("layers: alpha, blend mode and what they close");
    PlayTarget target(4, 1, {1, 1, 1, 1});
    target.play(playList({playOp(7, {0.5f, 3, -1}), playRect(0, 0, 2, 1, red), kRestore, playOp(7, {1, 1e30f, -1}),
                          playRect(2, 0, 1, 1, red), kRestore}));
    EXPECT_LE(channelDistance(target.at(0, 0), 0xffff8080u), 1) << "half red over white";
    EXPECT_EQ(target.at(2, 0), 0xffff0000u) << "1e30 is source-over";
    EXPECT_EQ(target.at(3, 0), 0xffffffffu);
    // A modulating layer covers the whole clip: where it is transparent the product is nothing.
    PlayTarget modulated(4, 1, {1, 1, 1, 1});
    modulated.play(playList({playOp(7, {1, 13, -1}), playRect(3, 0, 1, 1, {0.5f, 1, 1, 1}), kRestore}));
    EXPECT_LE(channelDistance(modulated.at(3, 0), 0xff80ffffu), 1) << "modulate multiplies";
    EXPECT_EQ(modulated.at(0, 0), 0u);
  }
}

TEST(DisplayPlay, StrokesAndRoundedRects) {
  const std::array<float, 4> red{1, 0, 0, 1};
  {
    SCOPED_TRACE("a stroke of width 0 is one device pixel under any scale");
    PlayTarget target(40, 40);
    target.play(playList({playOp(3, {4, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}), playRect(2.125f, 2.125f, 5, 5, red, 3, false, 1, 0)}));
    int inked = 0;
    for (int x = 0; x < 40; ++x) inked += target.alphaAt(x, 20) != 0;
    EXPECT_EQ(inked, 2) << "two crossings of the row, one pixel each";
  }
  {
    SCOPED_TRACE("a rounded rect leaves its corners; a double one its inside");
    PlayTarget target(20, 20);
    const std::vector<float> radii(8, 5.0f);
    std::vector<float> rrect = {0, 0, 20, 20};
    rrect.insert(rrect.end(), radii.begin(), radii.end());
    rrect.insert(rrect.end(), {1, 0, 0, 1, 0, 0, 1, 3});
    target.play(playOp(9, rrect));
    EXPECT_EQ(target.alphaAt(0, 0), 0u);
    EXPECT_EQ(target.alphaAt(10, 10), 255u);
    EXPECT_EQ(target.alphaAt(10, 0), 255u);
    PlayTarget ring(20, 20);
    std::vector<float> args = {0, 0, 20, 20, 0, 0, 0, 0, 0, 0, 0, 0, 5, 5, 10, 10, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 3};
    ring.play(playOp(10, args));
    EXPECT_EQ(ring.alphaAt(2, 2), 255u);
    EXPECT_EQ(ring.alphaAt(10, 10), 0u);
    PlayTarget big(20, 10);
    std::vector<float> huge = {0, 0, 20, 10, 100, 100, 100, 100, 100, 100, 100, 100, 1, 0, 0, 1, 0, 0, 1, 3};
    big.play(playOp(9, huge));
    EXPECT_EQ(big.alphaAt(10, 5), 255u) << "radii past the sides shrink to fit, the rect stays";
    EXPECT_EQ(big.alphaAt(0, 0), 0u);
  }
}

TEST(DisplayPlay, ImagesBySamplingCode) {
  // A 2 × 1 image, red then blue, drawn 8 × 1.
  RasterImage pixels(2, 1);
  pixels.pixels = {0xffff0000u, 0xff0000ffu};
  std::vector<std::uint8_t> png;
  {
    cairo_surface_t* s = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels.pixels.data()),
                                                             CAIRO_FORMAT_ARGB32, 2, 1, 8);
    cairo_surface_write_to_png_stream(
        s,
        [](void* closure, const unsigned char* data, unsigned int length) {
          auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
          out->insert(out->end(), data, data + length);
          return CAIRO_STATUS_SUCCESS;
        },
        &png);
    cairo_surface_destroy(s);
  }
  struct Row {
    float sampling;
    bool blended;  // the middle pixels mix the two colours
  } rows[] = {{0, false}, {0.9f, false}, {1, true}, {1.9f, true}, {2, true}, {7, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sampling);
    PlayTarget target(8, 1);
    std::uint32_t width = 0, height = 0;
    ASSERT_EQ(target.images.add("im", png.data(), png.size(), width, height), ImageCache::AddStatus::Added);
    target.strings = {"im", "missing"};
    target.play(playList({playOp(14, {0, 0, 0, 2, 1, 0, 0, 8, 1, row.sampling, 1}), playOp(14, {1, 0, 0, 2, 1, 0, 0, 8, 1, 0, 1})}));
    EXPECT_EQ(target.at(0, 0), 0xffff0000u);
    EXPECT_EQ(target.at(7, 0), 0xff0000ffu);
    const std::uint32_t middle = target.at(4, 0);
    EXPECT_EQ(middle != 0xffff0000u && middle != 0xff0000ffu, row.blended) << std::hex << middle;
    EXPECT_EQ(target.images.stats().hits, 1u);
    EXPECT_EQ(target.images.stats().misses, 1u) << "the missing key is a miss and draws nothing";
  }
  PlayTarget faded(8, 1);
  std::uint32_t width = 0, height = 0;
  faded.images.add("im", png.data(), png.size(), width, height);
  faded.strings = {"im"};
  faded.play(playOp(14, {0, 0, 0, 2, 1, 0, 0, 8, 1, 0, 7}));
  EXPECT_EQ(faded.at(0, 0), 0xffff0000u) << "alpha 7 is clamped to 1";
  PlayTarget half(8, 1);
  half.images.add("im", png.data(), png.size(), width, height);
  half.strings = {"im"};
  half.play(playOp(14, {0, 0, 0, 2, 1, 0, 0, 8, 1, 0, 0.5f}));
  EXPECT_NEAR(int(half.alphaAt(0, 0)), 128, 1);
}

TEST(DisplayPlay, ParagraphsAndTheOpCount) {
  PlayTarget target(200, 40);
  target.strings = {R"({"runs": [{"text": "Hello", "size": 20, "color": [0, 0, 0, 1]}]})", "not json"};
  target.play(playList({playOp(13, {0, 10, 5, 180}), playOp(13, {1, 0, 0, 100})}));
  int inked = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 200; ++x) inked += target.alphaAt(x, y) != 0;
  EXPECT_GT(inked, 50);
  for (int y = 0; y < 40; ++y) EXPECT_EQ(target.alphaAt(5, y), 0u) << "left of x = 10";
  EXPECT_EQ(target.ops, 2u);
  target.play({});
  EXPECT_EQ(target.ops, 2u) << "an empty list plays no op";
}

}  // namespace
}  // namespace tavrin::player::display
