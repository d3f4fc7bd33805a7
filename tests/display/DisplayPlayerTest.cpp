// Display lists played onto a CPU raster: blend modes at one pixel against the compositing formulas,
// transforms and clips, layers, strokes and rounded rects, images by sampling code, paragraphs, and the
// count of ops.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "PlayTarget.h"
#include "display/DisplayList.h"
#include "display/DisplayPlayer.h"
#include "display/FilterKernels.h"
#include "display/ImageFilter.h"
#include "display/PathStyle.h"
#include "display/PlayerFonts.h"

// fontconfig keeps the default configuration that Pango makes once per process.
extern "C" const char* __lsan_default_suppressions() { return "leak:FcInitLoadConfigAndFonts\nleak:libfontconfig.so\n"; }

namespace tavrin::player::display {
namespace {

// Encodes one op as its opcode, its argument count and then the arguments. The braced list is
// built before the insert happens, so the count leaves the two header numbers out: playOp(2, {1,
// 1}) gives {2, 2, 1, 1}, and an op without arguments still carries a 0.
std::vector<float> playOp(float opcode, std::vector<float> args) {
  args.insert(args.begin(), {opcode, float(args.size())});
  return args;
}

// Joins encoded ops end to end with no separator, which works because every op states its own
// argument count. An element may itself be a joined list, and several tests use that to wrap a
// prepared list in a save and a restore.
std::vector<float> playList(std::initializer_list<std::vector<float>> ops) {
  std::vector<float> all;
  for (const auto& one : ops) all.insert(all.end(), one.begin(), one.end());
  return all;
}

// drawRect with a fill or stroke paint block.
std::vector<float> playRect(float x, float y, float w, float h, std::array<float, 4> rgba, float mode = 3, bool aa = false,
                        float style = 0, float strokeWidth = 0) {
  // Twelve arguments: the rect, the colour with straight (not premultiplied) alpha, then style (0
  // fill, 1 stroke), stroke width, anti-aliasing and blend mode. The defaults give a hard-edged
  // source-over fill, so a rect on whole pixels yields exact words to compare.
  return playOp(8, {x, y, w, h, rgba[0], rgba[1], rgba[2], rgba[3], style, strokeWidth, aa ? 1.0f : 0.0f, mode});
}

// Packs premultiplied RGBA into the 0xAARRGGBB word that PlayTarget::at is compared with. Channels
// are clamped before rounding, so a formula that overshoots slightly cannot spill into the
// neighbouring byte; 0.6 becomes 153, or 0x99.
std::uint32_t word(const std::array<float, 4>& premultiplied) {
  const auto byte = [](float v) { return std::uint32_t(std::lround(std::clamp(v, 0.0f, 1.0f) * 255)); };
  return byte(premultiplied[3]) << 24 | byte(premultiplied[0]) << 16 | byte(premultiplied[1]) << 8 | byte(premultiplied[2]);
}

// Compares the two words byte by byte and keeps the largest gap, so an error in one channel cannot
// be averaged away by three correct ones. The bytes are turned into int first because an unsigned
// subtraction would wrap for a negative difference.
int channelDistance(std::uint32_t a, std::uint32_t b) {
  int worst = 0;
  for (int shift = 0; shift < 32; shift += 8) worst = std::max(worst, std::abs(int((a >> shift) & 255) - int((b >> shift) & 255)));
  return worst;
}

// Op 0 saves and op 1 restores. The same restore also ends the layers opened by ops 7, 18 and 19,
// so a list with both a save and a layer needs two restores, the first of them closing the layer.
const std::vector<float> kSave = playOp(0, {}), kRestore = playOp(1, {});

TEST(DisplayPlay, EveryBlendModeAtOnePixelMatchesTheFormulasAndOthersFallBackToSourceOver) {
  const std::array<float, 4> colour{0.8f, 0.2f, 0.5f, 0.6f};
  const std::array<double, 4> backdrop{0.3, 0.7, 0.5, 0.7};
  // These are the two colours above with their alpha multiplied in, as blendPixel takes them: 0.8
  // × 0.6 = 0.48 for the source's red and 0.3 × 0.7 = 0.21 for the backdrop's. Change colour or
  // backdrop and these have to change with them.
  const std::array<float, 4> source{0.48f, 0.12f, 0.30f, 0.6f}, under{0.21f, 0.49f, 0.35f, 0.7f};
  struct Row {
    float mode;
    int expectedMode;
  };
  std::vector<Row> rows;
  for (int m = 0; m < kBlendModeCount; ++m) rows.push_back({float(m), m});
  const float inf = std::numeric_limits<float>::infinity();
  // Numbers that name no mode must act as mode 3, source-over. Casting 1e30 or an infinity to an
  // integer is undefined in C++, so a player has to check the range before it converts; these rows
  // hold it to that.
  for (float fallBack : {29.0f, -1.0f, 1e30f, inf, -inf}) rows.push_back({fallBack, 3});
  // A fraction is cut off, not rounded: 13.9 is mode 13, where rounding would give 14.
  rows.push_back({13.9f, 13});
  for (const Row& row : rows) {
    // Two pixels: the rect covers the first exactly, and the second is a control. Operators such
    // as source-in or clear can change pixels outside a shape when they are applied without a
    // bound, and the second pixel would show it.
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
  // Mode 5, no anti-aliasing, style 1 and width 2. The stroke straddles the edge at x = 5 and
  // covers 4 to 6, so pixel (5, 10) is on it while (10, 10) lies in the untouched middle. Over an
  // opaque target source-in yields the plain source colour, hence pure red.
  target.play(playRect(5, 5, 10, 10, {1, 0, 0, 1}, 5, false, 1, 2));
  EXPECT_EQ(target.at(10, 10), 0xff0000ffu) << "the inside of a stroked rect";
  EXPECT_EQ(target.at(5, 10), 0xffff0000u) << "on the stroke";
  EXPECT_EQ(target.at(0, 0), 0xff0000ffu);
  // A half-covered pixel of an anti-aliased fill with clear: half the target's alpha stays.
  PlayTarget half(4, 1, {0, 0, 0, 1});
  // Mode 0 clears, so the white in the colour slots has no effect. The fill ends at x = 1.5: pixel
  // 0 is wholly covered and loses its alpha, pixel 1 is half covered and keeps about 128 of 255,
  // and pixel 2 is not reached.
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
    // The L command has one coordinate where it needs two, so the path cannot be parsed. The clip
    // must then hide everything instead of being skipped, because skipping it would let the red
    // rect draw unclipped.
    target.strings = {"M 0 0 L 5"};
    // Op 6 takes the string index, the fill rule and the anti-aliasing flag. The blue rect after
    // the restore proves that the empty clip belonged to the saved level and ended with it.
    target.play(playList({kSave, playOp(6, {0, 0, 1}), playRect(0, 0, 10, 10, red), kRestore, playRect(0, 0, 2, 2, blue)}));
    EXPECT_EQ(target.at(5, 5), 0u);
    EXPECT_EQ(target.at(1, 1), 0xff0000ffu);
  }
  {
    SCOPED_TRACE("a clip path with its fill rule");
    PlayTarget target(10, 10);
    // Both squares run in the same direction, so the non-zero rule would count two windings at the
    // centre and fill it. With rule 1, even-odd, the centre is outside, and the pixel at (5, 5)
    // therefore tells the two rules apart.
    target.strings = {"M0 0 H10 V10 H0 Z M2 2 H8 V8 H2 Z"};
    target.play(playList({kSave, playOp(6, {0, 1, 0}), playRect(0, 0, 10, 10, red), kRestore}));
    EXPECT_EQ(target.at(5, 5), 0u) << "even-odd leaves the hole";
    EXPECT_EQ(target.at(1, 1), 0xffff0000u);
  }
  {
    SCOPED_TRACE("translate and concat; perspective terms are dropped; restore brings the matrix back");
    PlayTarget target(20, 20);
    // A 4 × 4 matrix in column order: the 2s scale x and y, the 4 at index 12 moves x, and 0.01
    // and 0.02 at indexes 3 and 7 are perspective terms. If those were used, the edges checked
    // below would shift.
    const std::vector<float> scale2AndMove = playOp(3, {2, 0, 0, 0.01f, 0, 2, 0, 0.02f, 0, 0, 1, 0, 4, 0, 0, 1});
    // Together the two ops map x to 1 + 4 + 2x and y to 1 + 2y, so the red rect covers 5 to 9
    // across and 1 to 5 down. Pixel (8, 4) is its last one, and (9, 4) and (8, 5) lie just
    // outside. Applying the matrices in the other order would move it.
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
    // The matrix has zeros for both scales, so it has no inverse, and cairo refuses such a matrix.
    // The clip and the translate that follow run while it is in force, and the restore has to lead
    // back to a usable state for the blue pixel to appear.
    target.play(playList({kSave, playOp(3, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}), playRect(0, 0, 10, 10, red),
                      playOp(4, {0, 0, 10, 10, 0}), playOp(2, {0, 0}), kRestore, playRect(0, 0, 1, 1, blue)}));
    EXPECT_EQ(target.at(5, 5), 0u);
    EXPECT_EQ(target.at(0, 0), 0xff0000ffu);
  }
  {
    SCOPED_TRACE("clip rects with and without anti-aliasing; an infinite one clips everything");
    PlayTarget soft(4, 1), hard(4, 1), none(4, 1);
    soft.play(playList({kSave, playOp(4, {0, 0, 1.5f, 1, 1}), playRect(0, 0, 4, 1, red), kRestore}));
    // The clip ends at x = 1.5, which is exactly the centre of pixel 1. With anti-aliasing that
    // pixel is half covered; without it the pixel may go either way, so the check accepts 0 or 255
    // and rejects anything between.
    hard.play(playList({kSave, playOp(4, {0, 0, 1.5f, 1, 0}), playRect(0, 0, 4, 1, red), kRestore}));
    none.play(playList({kSave, playOp(4, {0, 0, std::numeric_limits<float>::infinity(), 1, 0}), playRect(0, 0, 4, 1, red), kRestore}));
    EXPECT_NEAR(int(soft.alphaAt(1, 0)), 128, 2);
    EXPECT_TRUE(hard.alphaAt(1, 0) == 0 || hard.alphaAt(1, 0) == 255);
    EXPECT_EQ(none.alphaAt(0, 0), 0u);
  }
  {
    SCOPED_TRACE("layers: alpha, blend mode and what they close");
    PlayTarget target(4, 1, {1, 1, 1, 1});
    // Op 7 takes an alpha, a blend mode and a filter handle index, where -1 means no filter. The
    // first layer puts red at half strength over white, which leaves red at 255 and brings green
    // and blue to about 128.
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
    // Under the scale of 4 the rect's sides fall at 8.5 and 28.5, on pixel centres, so a line one
    // pixel wide covers exactly pixel 8 and pixel 28. A width that followed the scale would ink
    // more than those two pixels of the row.
    target.play(playList({playOp(3, {4, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}), playRect(2.125f, 2.125f, 5, 5, red, 3, false, 1, 0)}));
    int inked = 0;
    for (int x = 0; x < 40; ++x) inked += target.alphaAt(x, 20) != 0;
    EXPECT_EQ(inked, 2) << "two crossings of the row, one pixel each";
  }
  {
    SCOPED_TRACE("a rounded rect leaves its corners; a double one its inside");
    PlayTarget target(20, 20);
    const std::vector<float> radii(8, 5.0f);
    // The argument order is the rect, eight radii (an x and a y for each of the four corners),
    // then the usual paint block. Pixel (0, 0) stays empty even with anti-aliasing: its nearest
    // point to the arc's centre at (5, 5) is about 5.66 away, past the radius of 5.
    std::vector<float> rrect = {0, 0, 20, 20};
    rrect.insert(rrect.end(), radii.begin(), radii.end());
    rrect.insert(rrect.end(), {1, 0, 0, 1, 0, 0, 1, 3});
    target.play(playOp(9, rrect));
    EXPECT_EQ(target.alphaAt(0, 0), 0u);
    EXPECT_EQ(target.alphaAt(10, 10), 255u);
    EXPECT_EQ(target.alphaAt(10, 0), 255u);
    PlayTarget ring(20, 20);
    // The outer rect with its eight radii comes first, then the inner rect with its own eight,
    // then the paint. The inner rect spans 5 to 15, so (2, 2) lies in the ring and (10, 10) in the
    // hole.
    std::vector<float> args = {0, 0, 20, 20, 0, 0, 0, 0, 0, 0, 0, 0, 5, 5, 10, 10, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 3};
    ring.play(playOp(10, args));
    EXPECT_EQ(ring.alphaAt(2, 2), 255u);
    EXPECT_EQ(ring.alphaAt(10, 10), 0u);
    PlayTarget big(20, 10);
    // Two radii of 100 along one side ask for 200, while the rect is 20 wide and 10 high, so they
    // cannot be used as given. The check needs both a filled centre and empty corners: falling
    // back to a plain rect would fill (0, 0).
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
    // The surface borrows the vector's memory and does not copy it, so the vector has to outlive
    // the surface. The stride of 8 is two pixels of four bytes. Both pixels are opaque, so their
    // premultiplied and straight values are the same.
    cairo_surface_t* s = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels.pixels.data()),
                                                             CAIRO_FORMAT_ARGB32, 2, 1, 8);
    // Cairo hands the encoded file over in pieces, and the callback appends each to the vector
    // passed as closure. It must return success, since any other status makes cairo stop writing.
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
  // The sampling code is cut to a whole number: 0.9 still means nearest and 1.9 still means
  // linear. Codes 2 and 7 also have to blend, so an unknown code must not fall back to hard
  // pixels.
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
    // Op 14 takes the string index, the source rect, the target rect, the sampling code and the
    // alpha. The second op names a key that was never added; it has to leave the first op's pixels
    // alone and be counted as a miss.
    target.play(playList({playOp(14, {0, 0, 0, 2, 1, 0, 0, 8, 1, row.sampling, 1}), playOp(14, {1, 0, 0, 2, 1, 0, 0, 8, 1, 0, 1})}));
    EXPECT_EQ(target.at(0, 0), 0xffff0000u);
    EXPECT_EQ(target.at(7, 0), 0xff0000ffu);
    // Pixel 4 has its centre at 4.5, which is 1.125 in the image. Nearest sampling picks blue
    // there, while linear sampling lies between the image's pixel centres at 0.5 and 1.5 and mixes
    // about 62% blue with red. Pixels 0 and 7 lie beyond those centres, so they stay pure in both
    // cases.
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
  // A source rect far past what the drawing library can map draws nothing and leaves the target usable.
  PlayTarget vast(8, 1);
  vast.images.add("im", png.data(), png.size(), width, height);
  vast.strings = {"im"};
  // A cairo context keeps its first error and ignores every later drawing call. The ordinary image
  // after the impossible one therefore checks that the failure did not reach the context, not just
  // that nothing was drawn for it.
  vast.play(playList({playOp(14, {0, 6, 6, 6, -2.4e30f, 0, 0, 6, 6, 1, 1}), playOp(14, {0, 0, 0, 2, 1, 0, 0, 8, 1, 0, 1})}));
  EXPECT_EQ(vast.at(0, 0), 0xffff0000u);
  PlayTarget half(8, 1);
  half.images.add("im", png.data(), png.size(), width, height);
  half.strings = {"im"};
  half.play(playOp(14, {0, 0, 0, 2, 1, 0, 0, 8, 1, 0, 0.5f}));
  EXPECT_NEAR(int(half.alphaAt(0, 0)), 128, 1);
}

TEST(DisplayPlay, ParagraphsAndTheOpCount) {
  PlayTarget target(200, 40);
  target.strings = {R"({"runs": [{"text": "Hello", "size": 20, "color": [0, 0, 0, 1]}]})", "not json"};
  // Op 13 takes the string index, the left edge, the top and the width to lay out in. The second
  // string is not JSON, so it draws nothing, yet it still counts as a played op, which is why the
  // count below is 2.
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

// gradientRect: kind, rect, p0 to p3, stop count, stops of (position, r, g, b, a).
std::vector<float> gradientRect(float kind, std::array<float, 4> box, std::array<float, 4> p,
                                std::vector<std::array<float, 5>> stops) {
  // The stop count goes before the stops because their number varies; each adds five numbers. Two
  // stops make 20 arguments, ten fixed ones and ten for the stops, and the op's own argument count
  // has to agree with that.
  std::vector<float> args = {kind, box[0], box[1], box[2], box[3], p[0], p[1], p[2], p[3], float(stops.size())};
  for (const auto& stop : stops) args.insert(args.end(), stop.begin(), stop.end());
  return playOp(16, args);
}

// The gradients measured with this are opaque and run from black to white, so one channel is
// enough: red divided by 255 is the position along the gradient.
unsigned redOf(std::uint32_t pixel) { return (pixel >> 16) & 255; }

TEST(DisplayPlay, GradientRectsLinearRadialAndSweep) {
  const std::vector<std::array<float, 5>> blackToWhite = {{0, 0, 0, 0, 1}, {1, 1, 1, 1, 1}};
  {
    SCOPED_TRACE("linear from x 0 to 20");
    PlayTarget target(20, 1);
    // Colours are taken at pixel centres: pixel 10 is at 10.5 / 20 = 0.525, which is 134 of 255.
    // The end pixels are half a pixel inside the gradient, so they come to about 6 and 249 and not
    // to pure black and white.
    target.play(gradientRect(0, {0, 0, 20, 1}, {0, 0, 20, 0}, blackToWhite));
    EXPECT_LE(redOf(target.at(0, 0)), 8u);
    EXPECT_NEAR(int(redOf(target.at(10, 0))), 134, 8);
    EXPECT_GE(redOf(target.at(19, 0)), 247u);
  }
  {
    SCOPED_TRACE("radial: the centre's colour, then the last colour past the radius");
    PlayTarget target(21, 21);
    // The four points mean centre x, centre y and radius here; the 999 must have no effect on a
    // radial gradient. Pixel (15, 10) is 5 from the centre with a radius of 10, so it is half way,
    // and the corner at about 14 takes the last colour.
    target.play(gradientRect(1, {0, 0, 21, 21}, {10.5f, 10.5f, 10, 999}, blackToWhite));
    EXPECT_LE(redOf(target.at(10, 10)), 8u);
    EXPECT_NEAR(int(redOf(target.at(15, 10))), 128, 10);
    EXPECT_EQ(target.at(0, 0), 0xffffffffu);
    PlayTarget none(4, 4);
    none.play(gradientRect(1, {0, 0, 4, 4}, {2, 2, 0, 0}, blackToWhite));
    EXPECT_EQ(none.at(2, 2), 0u) << "radius 0 makes no gradient";
  }
  {
    SCOPED_TRACE("no stops draw nothing");
    PlayTarget target(4, 4);
    target.play(gradientRect(0, {0, 0, 4, 4}, {0, 0, 4, 0}, {}));
    EXPECT_EQ(target.at(1, 1), 0u);
  }
  // Angles start at the positive x axis and turn clockwise on the target, since y grows downwards:
  // right, bottom, left, top are 0, 0.25, 0.5 and 0.75 of a turn from a start of 0.
  struct SweepRow {
    float start;
    int x, y;
    double turn;  // the share of the full turn at that pixel
  } sweeps[] = {
      {0, 39, 20, 0.0},  {0, 20, 39, 0.25}, {0, 1, 20, 0.5},   {0, 20, 1, 0.75},
      {90, 19, 39, 0.0}, {90, 1, 20, 0.25}, {-90, 1, 20, 0.75}, {450, 1, 20, 0.25},
  };
  // Kinds other than 0 and 1 are drawn as a sweep, including negative ones, so 7 and -3 have to
  // give the same pixels as 2.
  for (float kind : {2.0f, 7.0f, -3.0f}) {
    for (const SweepRow& row : sweeps) {
      SCOPED_TRACE("sweep kind " + std::to_string(kind) + " start " + std::to_string(row.start) + " at " +
                   std::to_string(row.x) + "," + std::to_string(row.y));
      PlayTarget target(40, 40);
      // With a start of 90 the seam runs straight down from the centre. Pixel (19, 39) is just
      // past it and nearly black, whereas (20, 39) would be just before it and nearly white; that
      // is why the rows use x = 19. A start of 450 is a full turn more than 90 and must look the
      // same.
      target.play(gradientRect(kind, {0, 0, 40, 40}, {20, 20, row.start, 0}, blackToWhite));
      EXPECT_NEAR(int(redOf(target.at(row.x, row.y))), row.turn * 255, 6);
    }
  }
}

// A PNG of the given premultiplied ARGB words, one row.
std::vector<std::uint8_t> rowPng(const std::vector<std::uint32_t>& words) {
  return pngOfPixels(words.data(), int(words.size()), 1);
}

TEST(DisplayPlay, ImagePatternsRepeatTheirTile) {
  // Two opaque pixels of different colour, so both the period of the pattern and its starting
  // point can be read straight from the target.
  const auto png = rowPng({0xffff0000u, 0xff0000ffu});
  struct Row {
    const char* name;
    std::array<float, 4> tile;
    std::vector<std::uint32_t> expected;  // pixels 0 to 5
  } rows[] = {
      {"a tile of 4", {0, 0, 4, 1}, {0xffff0000u, 0xffff0000u, 0xff0000ffu, 0xff0000ffu, 0xffff0000u, 0xffff0000u}},
      {"shifted by 1", {1, 0, 2, 1}, {0xff0000ffu, 0xffff0000u, 0xff0000ffu, 0xffff0000u, 0xff0000ffu, 0xffff0000u}},
      {"zero width", {0, 0, 0, 1}, {0, 0, 0, 0, 0, 0}},
      {"negative width", {4, 0, -4, 1}, {0, 0, 0, 0, 0, 0}},
      {"zero height", {0, 0, 4, 0}, {0, 0, 0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PlayTarget target(6, 1);
    std::uint32_t width = 0, height = 0;
    ASSERT_EQ(target.images.add("im", png.data(), png.size(), width, height), ImageCache::AddStatus::Added);
    target.strings = {"im", "missing"};
    // Op 17 takes the string index, the rect to fill and the tile's rect. The tile also repeats to
    // the left of its origin: with a width of 2 starting at x = 1, pixel 0 belongs to the tile
    // before and shows its second half, blue. A tile without a positive width and height has no
    // period, so nothing may be drawn.
    target.play(playList({playOp(17, {0, 0, 0, 6, 1, row.tile[0], row.tile[1], row.tile[2], row.tile[3], 0}),
                          playOp(17, {1, 0, 0, 6, 1, 0, 0, 4, 1, 0})}));
    for (int x = 0; x < 6; ++x) EXPECT_EQ(target.at(x, 0), row.expected[std::size_t(x)]) << "pixel " << x;
  }
}

TEST(DisplayPlay, ACanvasIsDrawnFromItsPixels) {
  PlayTarget target(4, 1);
  const auto png = rowPng({0xff00ff00u, 0xff000080u});
  std::uint32_t width = 0, height = 0;
  ASSERT_EQ(target.images.add("canvas pixels", png.data(), png.size(), width, height), ImageCache::AddStatus::Added);
  std::vector<const DisplayTarget*> asked;
  // The canvas handle below holds a null pointer, so its pixels can come from nowhere but this
  // callback. It captures the local variables by reference and must not be called once they are
  // gone.
  target.resources.readCanvas = [&](const DisplayTarget& canvas) {
    asked.push_back(&canvas);
    return target.images.texture("canvas pixels");
  };
  // The op's first argument is an index into these handles. A filter sits at index 0 and the
  // canvas at 1, so the test would fail if canvases were counted separately from the other kinds.
  const std::vector<DisplayHandle> handles = {DisplayFilter{}, DisplayTarget{nullptr, 2, 1}};
  target.play(playOp(15, {1, 0, 0, 4, 1, 0}), handles);
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(target.at(0, 0), 0xff00ff00u);
  EXPECT_EQ(target.at(1, 0), 0xff00ff00u);
  EXPECT_EQ(target.at(3, 0), 0xff000080u);
  target.resources.readCanvas = [](const DisplayTarget&) { return std::shared_ptr<ImageTexture>(); };
  PlayTarget unread(4, 1);
  // The failing callback is given to a fresh target because the first one already holds the drawn
  // pixels, and a canvas that draws nothing would leave them standing.
  unread.resources.readCanvas = target.resources.readCanvas;
  unread.play(playOp(15, {1, 0, 0, 4, 1, 0}), handles);
  EXPECT_EQ(unread.at(0, 0), 0u) << "a canvas that cannot be read draws nothing";
}

// boxShadow: box rect, radii (square), offset, blur, spread, colour black, inset flag.
std::vector<float> boxShadow(std::array<float, 4> box, float dx, float dy, float blur, float spread, bool inset) {
  // The argument order is the box, eight corner radii of 0, the offset, blur, spread, opaque black
  // and the inset flag, 21 numbers in all.
  std::vector<float> args = {box[0], box[1], box[2], box[3], 0, 0, 0, 0, 0, 0, 0, 0, dx, dy, blur, spread, 0, 0, 0, 1,
                             inset ? 1.0f : 0.0f};
  return playOp(12, args);
}

TEST(DisplayPlay, BoxShadowsOutsideAndInsideTheBox) {
  {
    SCOPED_TRACE("outer, blur 0: a hard edge, nothing under the box");
    PlayTarget target(40, 40);
    // The shadow is the box moved by 5, so it covers 15 to 25 both ways, and the box at 10 to 20
    // is cut out of it. Pixel (24, 24) is the last one covered, (15, 15) lies in both and stays
    // clear, and (12, 22) is left of the shadow.
    target.play(boxShadow({10, 10, 10, 10}, 5, 5, 0, 0, false));
    EXPECT_EQ(target.alphaAt(22, 22), 255u);
    EXPECT_EQ(target.alphaAt(24, 24), 255u);
    EXPECT_EQ(target.alphaAt(25, 25), 0u);
    EXPECT_EQ(target.alphaAt(15, 15), 0u) << "the box itself is clipped out";
    EXPECT_EQ(target.alphaAt(12, 22), 0u);
  }
  {
    SCOPED_TRACE("outer, spread 2 and blur 4: larger and soft");
    PlayTarget target(50, 50);
    // The spread grows the moved box by 2 on each side, from 15–25 to 13–27. Pixel 26 is inside
    // that edge and pixel 28 outside it; with the blur both are partly covered, which a hard edge
    // would not give.
    target.play(boxShadow({10, 10, 10, 10}, 5, 5, 4, 2, false));
    EXPECT_EQ(target.alphaAt(15, 15), 0u);
    EXPECT_GT(target.alphaAt(26, 26), 40u) << "within the spread";
    EXPECT_LT(target.alphaAt(26, 26), 255u) << "the blur softens the edge";
    EXPECT_GT(target.alphaAt(28, 28), 0u);
    EXPECT_EQ(target.alphaAt(45, 45), 0u);
  }
  {
    SCOPED_TRACE("inset: nothing outside the box");
    PlayTarget target(40, 40);
    // An inset shadow fills the box except for a hole: the box shrunk by the spread to 11–29 and
    // moved by 3 to 14–32. The shadow therefore lies in the band from 10 to 14 at the top and
    // left, and the middle is too far from it for the blur to reach.
    target.play(boxShadow({10, 10, 20, 20}, 3, 3, 2, 1, true));
    EXPECT_GT(target.alphaAt(10, 10), 128u) << "the top left edge is in the shadow";
    EXPECT_EQ(target.alphaAt(20, 20), 0u) << "the middle is clear";
    for (int i = 0; i < 40; ++i) {
      EXPECT_EQ(target.alphaAt(i, 5), 0u);
      EXPECT_EQ(target.alphaAt(35, i), 0u);
    }
  }
  {
    SCOPED_TRACE("the blur follows the transform");
    PlayTarget small(60, 60), scaled(60, 60);
    small.play(boxShadow({20, 20, 10, 10}, 0, 0, 4, 0, false));
    // Doubled by the matrix, the box of 10 to 15 becomes 20 to 30 and the blur of 2 becomes 4, the
    // same as the shadow drawn without a transform. Pixel 32 is just outside the edge, where a
    // blur that ignored the scale would differ most visibly.
    scaled.play(playList({playOp(3, {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}), boxShadow({10, 10, 5, 5}, 0, 0, 2, 0, false)}));
    EXPECT_NEAR(int(small.alphaAt(32, 25)), int(scaled.alphaAt(32, 25)), 12);
  }
}

TEST(DisplayPlay, StyledPathsPaintsStrokesAndGradients) {
  const std::string square = "M0 0 H40 V40 H0 Z";
  const std::string blackToWhite = R"("colors":[[0,0,0,1],[1,1,1,1]],"positions":[0,1])";
  // Puts the path in string 0 and the style in string 1, then plays the styled path op after
  // whatever ops the caller wants in force, such as a scale. Each call makes its own clear target,
  // so the results can be compared side by side.
  const auto styled = [&](const std::string& path, const std::string& style, std::vector<float> before = {}) {
    auto target = std::make_unique<PlayTarget>(40, 40);
    target->strings = {path, style};
    // Op 20 written out by hand: the opcode, two arguments, then the string indexes of the path
    // and the style. It is the same as playOp(20, {0, 1}).
    before.insert(before.end(), {20, 2, 0, 1});
    target->play(before);
    return target;
  };
  {
    SCOPED_TRACE("a colour at the style's opacity");
    auto target = styled(square, R"({"paint":{"kind":"color","color":[1,0,0,1]},"opacity":0.5})");
    EXPECT_LE(channelDistance(target->at(5, 5), 0x80800000u), 1);
  }
  {
    SCOPED_TRACE("three dash lengths draw a solid stroke; two draw dashes");
    // Given three lengths, cairo itself would cycle through them and draw dashes, so the solid
    // line is a rule that the player applies before it sets the dash pattern. The line of width 2
    // at y = 5 covers rows 4 and 5 completely, which makes full alpha a fair test.
    auto solid = styled("M0 5 H40", R"({"paint":{"kind":"color","color":[0,0,0,1]},"stroke":{"width":2,"dashes":[4,4,4]}})");
    auto dashed = styled("M0 5 H40", R"({"paint":{"kind":"color","color":[0,0,0,1]},"stroke":{"width":2,"dashes":[4,4]}})");
    int solidInk = 0, dashedInk = 0;
    for (int x = 0; x < 40; ++x) {
      solidInk += solid->alphaAt(x, 5) == 255;
      dashedInk += dashed->alphaAt(x, 5) == 255;
    }
    EXPECT_EQ(solidInk, 40);
    // Dashes of 4 with gaps of 4 repeat every 8 pixels, five times over the width of 40, with 4
    // full pixels each.
    EXPECT_EQ(dashedInk, 20);
    auto phased = styled("M0 5 H40", R"({"paint":{"kind":"color","color":[0,0,0,1]},"stroke":{"width":2,"dashes":[4,4],"offset":4}})");
    EXPECT_EQ(phased->alphaAt(1, 5), 0u) << "the phase starts in a gap";
    EXPECT_EQ(dashed->alphaAt(1, 5), 255u);
  }
  {
    SCOPED_TRACE("a non-scaling stroke keeps its width in target pixels");
    const std::vector<float> scale4 = playOp(3, {4, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
    // The closing braces are left off on purpose, so that the two calls below can end the same
    // text with or without the nonScaling field.
    const std::string stroke = R"({"paint":{"kind":"color","color":[0,0,0,1]},"stroke":{"width":2)";
    // Under the scale of 4 the line at y = 5 lands at y = 20. With its width kept in target pixels
    // it covers rows 19 and 20; with the width scaled to 8 it covers rows 16 to 23.
    auto fixed = styled("M0 5 H10", stroke + R"(,"nonScaling":true}})", scale4);
    auto scaled = styled("M0 5 H10", stroke + "}}", scale4);
    int fixedRows = 0, scaledRows = 0;
    for (int y = 0; y < 40; ++y) {
      fixedRows += fixed->alphaAt(20, y) != 0;
      scaledRows += scaled->alphaAt(20, y) != 0;
    }
    EXPECT_EQ(fixedRows, 2) << "2 target pixels, at y = 20";
    EXPECT_EQ(scaledRows, 8);
    EXPECT_EQ(fixed->alphaAt(20, 19), 255u);
  }
  {
    SCOPED_TRACE("radial against conical: the focal point moves the gradient's start");
    auto radial = styled(square, R"({"paint":{"kind":"radial","center":[20,20],"focal":[20,20],"radius":20,)" + blackToWhite + "}}");
    auto conical = styled(square, R"({"paint":{"kind":"radial","center":[20,20],"focal":[10,20],"radius":20,)" + blackToWhite + "}}");
    EXPECT_NEAR(int(redOf(radial->at(11, 20))), 115, 10);
    // The focal point at x = 10 is where the colours start. Pixel 11 is about 1.5 to its right and
    // the circle's edge in that direction is 30 away, so it is only some 5% along, while measured
    // from the centre it is over 40% along.
    EXPECT_LT(redOf(conical->at(11, 20)), 40u);
    EXPECT_LE(redOf(radial->at(20, 20)), 12u);
  }
  {
    SCOPED_TRACE("linear through the style's matrix");
    // The style's matrix maps the gradient into the path's space: the points at 0 and 10 move to 0
    // and 40, so x = 20 is half way. Used the other way round, the gradient would end at 2.5 and
    // the pixel would be white.
    auto target = styled(square, R"({"paint":{"kind":"linear","points":[0,0,10,0],"matrix":[4,0,0,1,0,0],)" + blackToWhite + "}}");
    EXPECT_NEAR(int(redOf(target->at(20, 5))), 128, 10);
  }
  {
    SCOPED_TRACE("a sweep with its start angle, at the style's opacity");
    auto target = styled(square, R"({"paint":{"kind":"sweep","center":[20,20],"startAngle":90,)" + blackToWhite + "}}");
    EXPECT_LE(redOf(target->at(19, 39)), 6u);
    EXPECT_NEAR(int(redOf(target->at(1, 20))), 64, 6);
    auto faint = styled(square, R"({"paint":{"kind":"sweep","center":[20,20],"startAngle":90,)" + blackToWhite + R"(},"opacity":0.5})");
    EXPECT_NEAR(int(faint->alphaAt(1, 20)), 128, 1);
  }
  {
    SCOPED_TRACE("a missing path or style draws nothing");
    // A lone M with one coordinate and a single brace are both too short to parse. Each is paired
    // with a valid partner, so a failure of either one alone must stop the op.
    auto noPath = styled("M0", R"({"paint":{"kind":"color","color":[0,0,0,1]}})");
    auto noStyle = styled(square, "{");
    EXPECT_EQ(noPath->at(5, 5), 0u);
    EXPECT_EQ(noStyle->at(5, 5), 0u);
  }
}

int inkedPixels(PlayTarget& target, int width, int height) {
  int inked = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) inked += target.alphaAt(x, y) != 0;
  return inked;
}

TEST(DisplayPlay, LayerFiltersFromHandlesAndDescriptions) {
  const std::array<float, 4> red{1, 0, 0, 1};
  {
    SCOPED_TRACE("a blur handle spreads the layer, twice as far under a scale of 2");
    DisplayFilter blur;
    // The filter's kind is left at its default, which is the blur. The 0 in the layer op is an
    // index into the handles passed to play, where the other tests put -1 for no filter.
    blur.sigmaX = blur.sigmaY = 2;
    PlayTarget plain(40, 40), scaled(40, 40);
    plain.play(playList({playOp(7, {1, 3, 0}), playRect(15, 15, 10, 10, red), kRestore}), {blur});
    // The rect of half the size fills the same 15 to 25 square under the scale of 2, so what
    // remains to compare is the blur: a sigma of 2 in user space has to become 4 target pixels.
    // Five pixels outside the square, the wider blur leaves more ink.
    scaled.play(playList({playOp(3, {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}), playOp(7, {1, 3, 0}),
                          playRect(7.5f, 7.5f, 5, 5, red), kRestore}),
                {blur});
    EXPECT_GT(plain.alphaAt(13, 20), 0u) << "past the square's edge";
    EXPECT_EQ(plain.alphaAt(5, 20), 0u);
    EXPECT_GT(scaled.alphaAt(10, 20), plain.alphaAt(10, 20));
  }
  {
    SCOPED_TRACE("a drop shadow in its colour and offset, with the content");
    DisplayFilter shadow;
    shadow.kind = DisplayFilter::DropShadow;
    // The layer's square spans 0 to 10, so an offset of 10 puts the shadow beside it, from 10 to
    // 20, where the two colours can be read without overlapping. Pixel 25 is past both.
    shadow.dx = 10;
    shadow.color = {0, 0, 1, 1};
    PlayTarget target(40, 20);
    target.play(playList({playOp(7, {1, 3, 0}), playRect(0, 0, 10, 10, red), kRestore}), {shadow});
    EXPECT_EQ(target.at(5, 5), 0xffff0000u);
    EXPECT_EQ(target.at(15, 5), 0xff0000ffu);
    EXPECT_EQ(target.at(25, 5), 0u);
  }
  {
    SCOPED_TRACE("a colour matrix swaps red and blue");
    DisplayFilter swap;
    swap.kind = DisplayFilter::ColorMatrix;
    // Four rows of five: the weights of red, green, blue and alpha, then a constant, for each
    // output channel in turn. The first row takes red from blue and the third takes blue from red.
    swap.matrix = {0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    PlayTarget target(4, 4);
    target.play(playList({playOp(7, {1, 3, 0}), playRect(0, 0, 4, 4, red), kRestore}), {swap});
    EXPECT_EQ(target.at(1, 1), 0xff0000ffu);
  }
  {
    SCOPED_TRACE("saveLayerFilter: bounds, a negative width unbounded, an unparsed description no filter");
    // The nodes form a graph in which input and output are indexes into the list: node 1 blurs
    // node 0, the layer's own content, and is the result.
    const std::string blur = R"({"nodes":[{"kind":"source"},{"kind":"blur","input":0,"sigmaX":2,"sigmaY":2}],"output":1})";
    PlayTarget bounded(40, 40), unbounded(40, 40), unfiltered(40, 40);
    for (PlayTarget* target : {&bounded, &unbounded, &unfiltered}) target->strings = {blur, "not json"};
    // Op 18 takes the string index, alpha, blend mode and bounds. The bounds limit what goes into
    // the filter, not what comes out of it: content is cut at x = 20, yet the blur still leaves
    // ink at 22.
    bounded.play(playList({playOp(18, {0, 1, 3, 0, 0, 20, 40}), playRect(0, 0, 40, 40, red), kRestore}));
    unbounded.play(playList({playOp(18, {0, 1, 3, 0, 0, -1, 40}), playRect(0, 0, 40, 40, red), kRestore}));
    // The description cannot be parsed, but the layer still opens and is composited at its alpha
    // of 0.5. If the op were dropped, the rect would show at full strength, and a stray blur would
    // show at (9, 15).
    unfiltered.play(playList({playOp(18, {1, 0.5f, 3, 0, 0, -1, 0}), playRect(10, 10, 10, 10, red), kRestore}));
    EXPECT_EQ(bounded.alphaAt(35, 20), 0u);
    EXPECT_GT(bounded.alphaAt(22, 20), 0u) << "the blur reaches past the bounds";
    EXPECT_GT(unbounded.alphaAt(35, 20), 240u);
    EXPECT_NEAR(int(unfiltered.alphaAt(15, 15)), 128, 1);
    EXPECT_EQ(unfiltered.alphaAt(9, 15), 0u) << "no blur";
  }
  {
    SCOPED_TRACE("a backdrop filter starts its layer as the filtered backdrop under its bounds");
    const std::string swap =
        R"({"nodes":[{"kind":"source"},{"kind":"colorMatrix","input":0,"matrix":[0,0,1,0,0,0,1,0,0,0,1,0,0,0,0,0,0,0,1,0]}],"output":1})";
    PlayTarget target(10, 4);
    target.strings = {swap};
    // Op 19 takes the string index and the bounds. No content is drawn into the layer before the
    // restore, so what appears on the right half is the filtered backdrop alone, and the left half
    // outside the bounds stays red.
    target.play(playList({playRect(0, 0, 10, 4, red), playOp(19, {0, 5, 0, 5, 4}), kRestore}));
    EXPECT_EQ(target.at(2, 2), 0xffff0000u);
    EXPECT_EQ(target.at(7, 2), 0xff0000ffu);
  }
  {
    SCOPED_TRACE("a blurred backdrop repeats the target's edge pixels where the blur reaches past them");
    // A white first column on black: beside it, the blur weighs the white column once for itself and once for
    // everything past the edge (about 43% white); were the outside transparent, the layer would let the black
    // under it through instead (about 12% white).
    const std::string blur = R"({"nodes":[{"kind":"source"},{"kind":"blur","input":0,"sigmaX":3,"sigmaY":3}],"output":1})";
    PlayTarget target(16, 16, {0, 0, 0, 1});
    target.strings = {blur};
    // The layer covers the whole target and receives no content, so the pixels read afterwards are
    // the blurred backdrop itself. The white column spans the full height, which leaves the blur
    // nothing to change vertically.
    target.play(playList({playRect(0, 0, 1, 16, {1, 1, 1, 1}), playOp(19, {0, 0, 0, 16, 16}), kRestore}));
    const std::uint32_t beside = target.at(1, 8);
    EXPECT_EQ(beside >> 24, 255u);
    EXPECT_NEAR(int((beside >> 16) & 0xff), 110, 12);
    EXPECT_LT(target.at(15, 8) & 0xff, 5u) << "the far side stays black";
  }
  {
    SCOPED_TRACE("blending inside a clipped layer reads the layer's own pixels");
    PlayTarget target(6, 1, {1, 1, 1, 1});
    // The layer lies inside a clip that starts at x = 2. Modulating with an empty backdrop would
    // give nothing, so pixel 2 reaches 0x80 in red only if the blend finds the white that was
    // drawn into this layer at the same place.
    target.play(playList({kSave, playOp(4, {2, 0, 2, 1, 0}), playOp(7, {1, 3, -1}), playRect(0, 0, 6, 1, {1, 1, 1, 1}),
                          playRect(2, 0, 1, 1, {0.5f, 1, 1, 1}, 13), kRestore, kRestore}));
    EXPECT_LE(channelDistance(target.at(2, 0), 0xff80ffffu), 1);
    EXPECT_EQ(target.at(3, 0), 0xffffffffu);
    EXPECT_EQ(target.at(0, 0), 0xffffffffu);
    EXPECT_EQ(inkedPixels(target, 6, 1), 6);
  }
}

// Mitchell and Netravali's cubic with B = C = 1/3.
double mitchell(double x) {
  // The kernel is symmetric, so the absolute distance is enough. Its two pieces meet at distance
  // 1, where both give 1/18, and it reaches 0 at distance 2. The peak is 8/9, so even a pixel at
  // the centre is not fully its own colour.
  x = std::abs(x);
  if (x < 1) return (7 * x * x * x - 12 * x * x + 16.0 / 3) / 6;
  if (x < 2) return (-7.0 / 3 * x * x * x + 12 * x * x - 20 * x + 32.0 / 3) / 6;
  return 0;
}

TEST(DisplayPlay, CubicSamplingWeighsNeighboursByTheMitchellKernel) {
  // One red pixel among black ones, drawn four times larger: each target pixel is the kernel's weight at its
  // distance from the red pixel's centre.
  std::vector<std::uint32_t> row(8, 0xff000000u);
  row[3] = 0xffff0000u;
  const auto png = rowPng(row);
  PlayTarget target(32, 1);
  std::uint32_t width = 0, height = 0;
  ASSERT_EQ(target.images.add("im", png.data(), png.size(), width, height), ImageCache::AddStatus::Added);
  target.strings = {"im"};
  // Sampling code 3 asks for the cubic. The other pixels are opaque black and add nothing to red,
  // so the red channel shows the weight of one source pixel directly.
  target.play(playOp(14, {0, 0, 0, 8, 1, 0, 0, 32, 1, 3, 1}));
  for (int x = 6; x < 22; ++x) {
    // The target pixel's centre divided by the scale of 4 is its place in the image, and the red
    // pixel's centre is at 3.5. Pixel 12 gives 12.5 / 4 − 3.5 = −0.375. The loop runs from −1.875
    // to 1.875, just inside the kernel's reach of 2.
    const double distance = (x + 0.5) / 4 - 3.5;
    // The kernel dips below zero beyond a distance of 1, and a colour channel cannot, so the
    // expected weight is clamped in the same way that the stored pixel is.
    const double expected = std::clamp(mitchell(distance), 0.0, 1.0) * 255;
    EXPECT_NEAR(double(redOf(target.at(x, 0))), expected, 4) << "x " << x << " distance " << distance;
  }
  // Linear filtering would give 159 at distance 0.375, where the kernel gives 171: the loop tells them apart.
}

TEST(DisplayPlay, AnOpThatCannotBeDrawnIsLeftOutAloneAndTheRestOfTheListDraws) {
  const std::array<float, 4> green{0, 1, 0, 1};
  const float inf = std::numeric_limits<float>::infinity();
  DisplayFilter shadow;
  shadow.kind = DisplayFilter::DropShadow;
  shadow.dy = 2;  // dx stays 0: an infinite scale times 0 is not a number
  shadow.sigmaX = shadow.sigmaY = 1;
  const std::string line = "M2 2 L18 2 L18 18";
  // A case holds the strings, the ops that must fail and the op that has to be reported. That last
  // one is stated separately because some lists begin with a save and a matrix, which succeed and
  // must not be the ones named.
  struct Case {
    const char* name;
    std::vector<std::string> strings;
    std::vector<float> bad;
    DisplayOp op;
  };
  // The inputs reach failure in different ways: dash lengths, gradient matrices without a usable
  // inverse, coordinates beyond cairo's fixed-point range, font sizes, and a scale that turns a
  // filter's offset into not-a-number. Cases that change the matrix save it first, so the rect
  // that follows is drawn at its normal place.
  const std::vector<Case> cases = {
      {"a stroke whose dashes are all zero", {line, R"({"paint":{"kind":"color","color":[1,0,0,1]},"stroke":{"width":4,"dashes":[0,0]}})"},
       playOp(20, {0, 1}), DisplayOp::StyledPath},
      {"dashes too fine for the stroke's length",
       {line, R"({"paint":{"kind":"color","color":[1,0,0,1]},"stroke":{"width":4,"dashes":[1e-9,1e-9]}})"},
       playOp(20, {0, 1}), DisplayOp::StyledPath},
      {"a gradient whose matrix is six zeros",
       {line, R"({"paint":{"kind":"linear","points":[0,0,20,0],"colors":[[1,0,0,1],[0,0,1,1]],"positions":[0,1],"matrix":[0,0,0,0,0,0]}})"},
       playOp(20, {0, 1}), DisplayOp::StyledPath},
      {"a radial gradient whose matrix is not finite",
       {line, R"({"paint":{"kind":"radial","center":[5,5],"focal":[5,5],"radius":4,"colors":[[1,0,0,1],[0,0,1,1]],"positions":[0,1],"matrix":[1e39,0,0,1,0,0]}})"},
       playOp(20, {0, 1}), DisplayOp::StyledPath},
      {"a gradient whose matrix the drawing library cannot sample",
       {line, R"({"paint":{"kind":"linear","points":[0,0,20,0],"colors":[[1,0,0,1],[0,0,1,1]],"positions":[0,1],"matrix":[1e-30,0,0,1e-30,0,0]}})"},
       playOp(20, {0, 1}), DisplayOp::StyledPath},
      {"a gradient under a scale the drawing library cannot sample",
       {line, R"({"paint":{"kind":"radial","center":[5,5],"focal":[5,5],"radius":4,"colors":[[1,0,0,1],[0,0,1,1]],"positions":[0,1]}})"},
       playList({kSave, playOp(3, {1e-6f, 0, 0, 0, 0, 1e-6f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}), playOp(20, {0, 1}), kRestore}),
       DisplayOp::StyledPath},
      {"a path far past the target", {"M0 0 L3e38 3e38 L-3e38 5"}, playOp(11, {0, 0, 1, 0, 0, 1, 1, 2, 1, 3}),
       DisplayOp::DrawPath},
      {"a styled path far past the target",
       {"M0 0 L3e38 3e38 L-3e38 5", R"({"paint":{"kind":"color","color":[1,0,0,1]},"stroke":{"width":1}})"},
       playOp(20, {0, 1}), DisplayOp::StyledPath},
      {"a box shadow far past the target", {},
       playOp(12, {-1.5e32f, -1.5e32f, 3e32f, 3e32f, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 4, 1, 0, 0, 0, 1, 0}),
       DisplayOp::BoxShadow},
      {"a paragraph larger than the font engine scales",
       {R"({"runs":[{"text":"W","fontSize":70000,"color":[1,0,0,1]}]})"}, playOp(13, {0, 0, 0, 100}),
       DisplayOp::Paragraph},
      {"a paragraph just past the largest size the font engine scales",
       {R"({"runs":[{"text":"W","fontSize":65536,"color":[1,0,0,1]}]})"}, playOp(13, {0, 0, 0, 100}),
       DisplayOp::Paragraph},
      {"a paragraph the transform scales past the font engine",
       {R"({"runs":[{"text":"W","fontSize":40,"color":[1,0,0,1]}]})"},
       playList({kSave, playOp(3, {4000, 0, 0, 0, 0, 4000, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}), playOp(13, {0, 0, 0, 100}), kRestore}),
       DisplayOp::Paragraph},
      {"a drop shadow under an infinite scale",
       {},
       playList({kSave, playOp(3, {inf, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}), playOp(7, {1, 3, 0}), kRestore, kRestore}),
       DisplayOp::SaveLayer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlayTarget target(20, 20);
    target.strings = c.strings;
    // The green rect is the probe. Cairo's errors stick to a context, so one that leaked out of
    // the bad op would silence it, and a colour left set by the bad op would show in it. The
    // shadow handle is passed for all the cases, though just the last one refers to it.
    target.play(playList({c.bad, playRect(4, 4, 12, 12, green)}), {shadow});
    EXPECT_EQ(target.at(10, 10), 0xff00ff00u) << "the rect after the bad op, in its colour";
    EXPECT_EQ(target.at(1, 1), 0u);
    // This has to be an assertion that ends the test, because the next lines read the first entry.
    // Exactly one entry also means that a failing op is not reported again by the restore or by
    // the op after it.
    ASSERT_EQ(target.leftOut.size(), 1u);
    EXPECT_EQ(target.leftOut[0].first, c.op) << displayOpName(target.leftOut[0].first) << ": " << target.leftOut[0].second;
    EXPECT_FALSE(target.leftOut[0].second.empty());
  }
}

TEST(DisplayPlay, ALayerWhoseShadowIsNotFiniteDrawsItsContentWithoutTheShadowAndIsToldOnce) {
  const std::array<float, 4> red{1, 0, 0, 1};
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // The last field says whether a shadow is expected. Unlike an op that is left out, the layer
  // here still has to draw; what is dropped is its filter, and that is reported.
  struct Case {
    const char* name;
    float dx, dy, sigma;
    bool shadowed;
  };
  // The finite case shows that the pixel probed for the shadow really lies in it. Without that,
  // finding it empty in the other cases would prove nothing.
  const Case cases[] = {
      {"a finite shadow, for the probe", 0, 6, 0, true},
      {"an infinite offset", inf, 6, 0, false},
      {"an offset that is not a number", 0, nan, 0, false},
      {"an infinite blur", 0, 6, inf, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DisplayFilter shadow;
    shadow.kind = DisplayFilter::DropShadow;
    shadow.dx = c.dx;
    shadow.dy = c.dy;
    shadow.sigmaX = shadow.sigmaY = c.sigma;
    shadow.color = {0, 0, 1, 1};
    PlayTarget target(20, 20);
    target.play(playList({playOp(7, {1, 3, 0}), playRect(4, 4, 8, 8, red), kRestore}), {shadow});
    EXPECT_EQ(target.at(8, 8), 0xffff0000u) << "the content";
    // The square ends at y = 12 and the shadow, 6 lower, spans 10 to 18, so y = 15 is in the
    // shadow alone.
    EXPECT_EQ(target.at(8, 15), c.shadowed ? 0xff0000ffu : 0u) << "the shadow";
    ASSERT_EQ(target.leftOut.size(), c.shadowed ? 0u : 1u);
    if (!c.shadowed) {
      EXPECT_EQ(target.leftOut[0].first, DisplayOp::SaveLayer);
    }
  }
}

TEST(DisplayPlay, AGradientTheDrawingLibraryScalesDownItselfStillDraws) {
  // Huge points under a tiny scale: ten target pixels of gradient.
  PlayTarget target(20, 20);
  // Both the rect and the gradient's length are 1e7, which the scale of 1e-6 brings to 10 pixels.
  // A small gradient under this same scale has to be left out, so the player cannot reject by the
  // scale alone: what counts is whether the gradient can still be sampled.
  target.play(playList({kSave, playOp(3, {1e-6f, 0, 0, 0, 0, 1e-6f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}),
                        playOp(16, {0, 0, 0, 1e7f, 1e7f, 0, 0, 1e7f, 0, 2, 0, 1, 0, 0, 1, 1, 0, 0, 1, 1}), kRestore}));
  EXPECT_TRUE(target.leftOut.empty());
  EXPECT_EQ(target.alphaAt(5, 5), 255u);
  EXPECT_EQ(target.alphaAt(15, 15), 0u);
}

TEST(DisplayPlay, ADropShadowWhoseNumbersAreNotNumbersShowsOnlyItsContent) {
  // Drawn straight through the filter engine: a list cannot carry such numbers to it.
  FilterImage content(IRect{0, 0, 8, 8});
  // One opaque pixel in the middle leaves room around it, so a shadow moved by 2 or blurred by 1
  // would land on pixels compared below.
  content.at(3, 3) = {255, 0, 0, 255};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Color4f black{0, 0, 0, 1};
  // Not-a-number takes the place of the x offset, the y offset and the sigma in turn. The first
  // row spells out its type so that the compiler can deduce the list's element type; the others
  // can then be bare braces.
  for (const auto& [dx, dy, sigma] : {std::array<float, 3>{nan, 2, 1}, {2, nan, 1}, {2, 2, nan}}) {
    const FilterImage out = applyImageFilter(ImageFilters::DropShadow(dx, dy, sigma, sigma, black, nullptr), content,
                                             IRect{0, 0, 8, 8});
    for (std::int64_t y = 0; y < 8; ++y)
      for (std::int64_t x = 0; x < 8; ++x)
        ASSERT_TRUE(out.at(x, y) == content.at(x, y)) << "at " << x << ", " << y << " for " << dx << ", " << dy << ", " << sigma;
  }
}

// A translucent colour filled over a curved shape reaches the target through one mask of its coverage where
// that gives the same pixels; every pixel must be what the drawing library's own fill makes, under any
// transform, rule or anti-aliasing, on a target painted or clear, clipped or not, inside a layer or not.
TEST(DisplayPlay, TranslucentCurvedFillsMatchTheDrawingLibrarysOwnFill) {
  constexpr int kWidth = 160, kHeight = 120;
  // A curved outline with a triangle inside it. Both run clockwise on the target, so the non-zero
  // rule fills the triangle and even-odd leaves it open, and the case for the fill rule really has
  // different pixels to compare.
  const std::string shape = "M 12 14 C 60 -6 118 40 146 22 S 150 104 84 100 Q 20 118 14 62 Z M 50 40 L 90 45 L 70 80 Z";
  struct Case {
    const char* name;
    std::array<double, 6> matrix;  // xx, yx, xy, yy, x0, y0
    float alpha;
    bool antiAlias, evenOdd;
    bool painted;  // the target holds a background; otherwise it starts clear
    bool clipped, inLayer;
  };
  const Case cases[] = {
      {"identity", {1, 0, 0, 1, 0, 0}, 0.6f, true, false, true, false, false},
      {"fractional translation", {1, 0, 0, 1, 3.37, 2.81}, 0.6f, true, false, true, false, false},
      {"rotated and scaled", {0.62, 0.35, -0.35, 0.62, 60.4, 12.9}, 0.45f, true, false, true, false, false},
      {"mirrored", {-0.9, 0, 0, 0.8, 150.5, 10.25}, 0.7f, true, false, true, false, false},
      {"even-odd", {1, 0, 0, 1, 0.5, 0.5}, 0.5f, true, true, true, false, false},
      {"aliased", {0.9, 0.1, -0.1, 0.9, 9.7, 4.2}, 0.5f, false, false, true, false, false},
      {"nearly clear", {1, 0, 0, 1, 0, 0}, 0.02f, true, false, true, false, false},
      {"nearly opaque", {1, 0, 0, 1, 0, 0}, 0.985f, true, false, true, false, false},
      {"opaque", {1, 0, 0, 1, 0, 0}, 1.0f, true, false, true, false, false},
      {"clear target", {1, 0, 0, 1, 0, 0}, 0.6f, true, false, false, false, false},
      {"reaching past the target", {1.3, 0, 0, 1.3, -10.5, -5}, 0.6f, true, false, true, false, false},
      {"clipped", {1, 0, 0, 1, 0, 0}, 0.6f, true, false, true, true, false},
      {"in a layer over what it drew", {0.8, 0, 0, 0.8, 20.25, 10.5}, 0.55f, true, false, true, false, true},
  };
  const std::array<float, 3> rgb = {0.9f, 0.3f, 0.1f};
  const std::array<double, 4> background = {0.2, 0.45, 0.7, 0.85};
  const std::vector<float> layerRect = playRect(4, 4, 150, 110, {0.1f, 0.8f, 0.3f, 0.5f}, 3, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlayTarget played(kWidth, kHeight, c.painted ? background : std::array<double, 4>{0, 0, 0, 0});
    played.strings = {shape};
    const auto& m = c.matrix;
    // Spreads the six numbers over a 4 × 4 matrix in column order: xx and yx in the first column,
    // xy and yy in the second, and the translation at indexes 12 and 13.
    std::vector<float> list = playOp(3, {float(m[0]), float(m[1]), 0, 0, float(m[2]), float(m[3]), 0, 0, 0, 0, 1, 0,
                                         float(m[4]), float(m[5]), 0, 1});
    // The order of the ops matters: the matrix comes first, so the clip and the layer's rect are
    // in the shape's own coordinates, and the layer opens inside the clip. The cairo calls below
    // follow the same order.
    if (c.clipped) list = playList({list, playOp(4, {8, 6, 120, 90, 1})});
    if (c.inLayer) list = playList({list, playOp(7, {1, 3, -1}), layerRect});
    // Op 11 takes the string index, the fill rule, the colour, style, stroke width, anti-aliasing
    // and blend mode. The colour goes in with straight alpha, as cairo_set_source_rgba takes it.
    list = playList({list, playOp(11, {0, float(c.evenOdd), rgb[0], rgb[1], rgb[2], c.alpha, 0, 0, float(c.antiAlias), 3})});
    if (c.inLayer) list = playList({list, kRestore});
    played.play(list);

    // The same through the library's own calls, as the replay made them before it had the mask.
    PlayTarget reference(kWidth, kHeight, c.painted ? background : std::array<double, 4>{0, 0, 0, 0});
    const Path* path = reference.paths.get(shape);
    ASSERT_NE(path, nullptr);
    cairo_t* cr = cairo_create(reference.surface);
    // The list's numbers are floats; the replay reads them so.
    cairo_matrix_t user;
    cairo_matrix_init(&user, float(m[0]), float(m[1]), float(m[2]), float(m[3]), float(m[4]), float(m[5]));
    cairo_set_matrix(cr, &user);
    // Repeats one fill with its settings held between a save and a restore. The current path is
    // not part of what cairo saves, and cairo_fill_preserve keeps it, so the path has to be
    // cleared before each build or the next fill would include the previous shape.
    const auto fill = [&](const std::function<void()>& build, std::array<float, 4> rgba, bool aa, cairo_fill_rule_t rule) {
      cairo_save(cr);
      cairo_set_antialias(cr, aa ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
      cairo_set_fill_rule(cr, rule);
      cairo_new_path(cr);
      build();
      cairo_set_source_rgba(cr, rgba[0], rgba[1], rgba[2], rgba[3]);
      cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
      cairo_fill_preserve(cr);
      cairo_restore(cr);
    };
    if (c.clipped) {
      cairo_new_path(cr);
      cairo_rectangle(cr, 8, 6, 120, 90);
      cairo_clip(cr);
    }
    if (c.inLayer) {
      cairo_push_group(cr);
      // The translucent rect goes into the group first, so that the shape blends with what the
      // layer already holds and not with the target below.
      fill([&] { cairo_rectangle(cr, 4, 4, 150, 110); }, {0.1f, 0.8f, 0.3f, 0.5f}, true, CAIRO_FILL_RULE_WINDING);
    }
    fill([&] { path->applyTo(cr); }, {rgb[0], rgb[1], rgb[2], c.alpha}, c.antiAlias,
         c.evenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
    if (c.inLayer) {
      cairo_pattern_t* group = cairo_pop_group(cr);
      cairo_save(cr);
      cairo_identity_matrix(cr);
      cairo_matrix_t identity;
      cairo_matrix_init_identity(&identity);
      // Cairo gives the popped group a matrix suited to the transform in force. With both that and
      // the context's matrix set to identity, the group's pixels map one to one onto the target;
      // leaving the rotation or scale in place on one side would move or resample them.
      cairo_pattern_set_matrix(group, &identity);
      cairo_set_source(cr, group);
      cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
      cairo_paint_with_alpha(cr, 1);
      cairo_restore(cr);
      // cairo_pop_group hands its reference to the caller, and the context holds its own for the
      // source, so this one has to be released here.
      cairo_pattern_destroy(group);
    }
    cairo_destroy(cr);

    int differing = 0, inked = 0;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        differing += played.at(x, y) != reference.at(x, y);
        // On a painted target the bottom left pixel stands for the background, so a case's shape
        // must not reach that corner. On a clear target the background is simply 0.
        inked += played.at(x, y) != (c.painted ? played.at(0, kHeight - 1) : 0u);
      }
    EXPECT_EQ(differing, 0);
    EXPECT_GT(inked, 2000) << "the shape is drawn";
  }
}


// A gradient filled or stroked over a shape with curves or slanted edges reaches the target through one mask
// of its coverage; against the drawing library's own fill or stroke, every channel of every pixel stays
// within one level (a linear gradient's steps may round apart where the library's runs began), and radial
// gradients and translucent styles match exactly.
// How far two targets of one size lie apart: the pixels that differ, those of the first that are not the
// ground's, and the largest difference of a channel.
struct Distance {
  int differing = 0, inked = 0, furthest = 0;
};
// The size is taken from the first target alone, so the second must be at least as large. The
// ground colour is compared with the first target too: it guards against two empty targets passing
// as a perfect match.
Distance distance(PlayTarget& played, PlayTarget& reference, std::uint32_t ground) {
  Distance d;
  const int width = cairo_image_surface_get_width(played.surface), height = cairo_image_surface_get_height(played.surface);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const std::uint32_t a = played.at(x, y), b = reference.at(x, y);
      d.differing += a != b;
      d.inked += a != ground;
      for (int shift = 0; shift < 32; shift += 8)
        d.furthest = std::max(d.furthest, std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)));
    }
  return d;
}

TEST(DisplayPlay, GradientFillsAndStrokesMatchTheDrawingLibrarysOwnWithinALevel) {
  constexpr int kWidth = 200, kHeight = 150;
  const std::string curved = "M 12 14 C 60 -6 118 40 146 22 S 170 124 84 120 Q 20 138 14 62 Z";
  // The star has straight edges but no horizontal or vertical ones, so its edges are still partly
  // covered pixels. Its sharp points make joins and miter limits visible, which the smooth outline
  // above would not.
  const std::string star = "M 100 8 L 124 70 L 190 74 L 138 112 L 156 144 L 100 122 L 44 144 L 62 112 L 10 74 L 76 70 Z";
  const std::string stops = R"("colors":[[1,0,0,1],[0.1,0.9,0.2,1],[0,0,1,1]],"positions":[0,0.4,1])";
  const std::string linear = R"({"kind":"linear","points":[10,0,180,30],)" + stops + "}";
  const std::string radial = R"({"kind":"radial","center":[100,70],"focal":[100,70],"radius":90,)" + stops + "}";
  const std::string conical = R"({"kind":"radial","center":[100,70],"focal":[70,60],"radius":90,)" + stops + "}";
  // The exact field demands identical pixels. Where it is false, a few pixels may differ by one
  // level, because a linear gradient's steps can round differently depending on where a run of
  // pixels starts.
  struct Case {
    const char* name;
    const std::string* path;
    std::string style;
    std::array<double, 6> matrix;  // xx, yx, xy, yy, x0, y0
    bool exact;
  };
  const std::array<double, 6> identity{1, 0, 0, 1, 0, 0};
  const std::array<double, 6> turned{0.62, 0.35, -0.35, 0.62, 70.4, 2.9};
  const Case cases[] = {
      {"linear stroke", &curved, R"({"paint":)" + linear + R"(,"stroke":{"width":3}})", identity, false},
      {"linear stroke, fractional translation", &curved, R"({"paint":)" + linear + R"(,"stroke":{"width":2.5}})",
       {1, 0, 0, 1, 3.37, 2.81}, false},
      {"linear stroke, turned and scaled", &curved, R"({"paint":)" + linear + R"(,"stroke":{"width":4}})", turned, false},
      {"linear stroke, mirrored, round caps and joins, dashed", &star,
       R"({"paint":)" + linear + R"(,"stroke":{"width":5,"cap":"round","join":"round","dashes":[14,6],"offset":3}})",
       {-0.9, 0, 0, 0.8, 185.5, 10.25}, false},
      {"linear stroke, long miters", &star, R"({"paint":)" + linear + R"(,"stroke":{"width":6,"miter":10}})", identity,
       false},
      {"linear stroke through the style's matrix", &curved,
       R"({"paint":{"kind":"linear","points":[10,0,180,30],"matrix":[0.5,0.3,-0.2,1.1,20,5],)" + stops +
           R"(},"stroke":{"width":3}})",
       identity, false},
      {"linear fill", &curved, R"({"paint":)" + linear + "}", turned, false},
      {"radial stroke", &curved, R"({"paint":)" + radial + R"(,"stroke":{"width":3}})", identity, true},
      {"radial stroke, turned", &star, R"({"paint":)" + radial + R"(,"stroke":{"width":3,"join":"bevel"}})", turned, true},
      {"conical fill", &curved, R"({"paint":)" + conical + "}", identity, true},
      {"translucent linear stroke", &curved, R"({"paint":)" + linear + R"(,"opacity":0.6,"stroke":{"width":3}})",
       turned, true},
      {"radial stroke reaching past the target", &star, R"({"paint":)" + radial + R"(,"stroke":{"width":4}})",
       {1.3, 0, 0, 1.2, -30.5, -12}, true},
  };
  const std::array<double, 4> background = {0.2, 0.45, 0.7, 0.85};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlayTarget played(kWidth, kHeight, background);
    played.strings = {*c.path, c.style};
    const auto& m = c.matrix;
    const std::vector<float> list = playList({playOp(3, {float(m[0]), float(m[1]), 0, 0, float(m[2]), float(m[3]), 0, 0,
                                                         0, 0, 1, 0, float(m[4]), float(m[5]), 0, 1}),
                                              playOp(20, {0, 1})});
    played.play(list);
    // The message reads the front of the list, which is allowed only when the list is not empty.
    // GoogleTest evaluates the streamed part just when the assertion fails, and it fails exactly
    // when there is an entry.
    ASSERT_TRUE(played.leftOut.empty()) << played.leftOut.front().second;

    // The same through the library's own calls.
    std::string error;
    // The reference reads the same text through the same parser, so a difference in the pixels
    // comes from the drawing and not from two readings of the style.
    const std::optional<PathStyle> style = parsePathStyle(c.style, error);
    ASSERT_TRUE(style) << error;
    PlayTarget reference(kWidth, kHeight, background);
    const Path* path = reference.paths.get(*c.path);
    ASSERT_NE(path, nullptr);
    cairo_t* cr = cairo_create(reference.surface);
    cairo_matrix_t user;
    cairo_matrix_init(&user, float(m[0]), float(m[1]), float(m[2]), float(m[3]), float(m[4]), float(m[5]));
    cairo_set_matrix(cr, &user);
    const auto& g = style->geometry;
    // For a linear gradient the geometry is the two end points. For a radial one it is the centre,
    // the radius and then the focal point, so cairo's starting circle has radius 0 at g[3], g[4]
    // and the outer circle comes from the first three numbers.
    cairo_pattern_t* pattern = style->kind == 1 ? cairo_pattern_create_linear(g[0], g[1], g[2], g[3])
                                                : cairo_pattern_create_radial(g[3], g[4], 0, g[0], g[1], g[2]);
    for (std::size_t i = 0; i < style->colors.size(); ++i) {
      const auto& rgba = style->colors[i];
      cairo_pattern_add_color_stop_rgba(pattern, style->positions[i], rgba[0], rgba[1], rgba[2], rgba[3]);
    }
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    const auto& sm = style->matrix;
    cairo_matrix_t toPattern;
    cairo_matrix_init(&toPattern, sm[0], sm[1], sm[2], sm[3], sm[4], sm[5]);
    // The style's matrix goes from the gradient to the path, while cairo's pattern matrix goes
    // from user space to the pattern, so it has to be inverted. A style that stretches x by 4
    // means that cairo must divide x by 4 before looking up the colour.
    ASSERT_EQ(cairo_matrix_invert(&toPattern), CAIRO_STATUS_SUCCESS);
    cairo_pattern_set_matrix(pattern, &toPattern);
    if (style->opacity < 1) {
      // The opacity applies to the finished gradient: it is painted into a group at that strength,
      // and the group becomes the source. Multiplying the opacity into the stops would round at
      // another point, and the translucent case asks for exact equality.
      cairo_push_group(cr);
      cairo_set_source(cr, pattern);
      cairo_paint_with_alpha(cr, style->opacity);
      cairo_pop_group_to_source(cr);
    } else {
      cairo_set_source(cr, pattern);
    }
    path->applyTo(cr);
    if (const auto& stroke = style->stroke) {
      // The line width is in user units and the matrix is still set, so the stroke is scaled and
      // turned with the path.
      cairo_set_line_width(cr, stroke->width);
      cairo_set_line_cap(cr, stroke->cap == 1 ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT);
      cairo_set_line_join(cr, stroke->join == 1   ? CAIRO_LINE_JOIN_ROUND
                              : stroke->join == 2 ? CAIRO_LINE_JOIN_BEVEL
                                                  : CAIRO_LINE_JOIN_MITER);
      cairo_set_miter_limit(cr, stroke->miter);
      // cairo_set_dash takes doubles, so the lengths are copied into a vector of them. An empty
      // list is left alone, which keeps cairo's default solid line.
      const std::vector<double> dashes(stroke->dashes.begin(), stroke->dashes.end());
      if (!dashes.empty()) cairo_set_dash(cr, dashes.data(), int(dashes.size()), stroke->offset);
      cairo_stroke(cr);
    } else {
      cairo_fill(cr);
    }
    cairo_pattern_destroy(pattern);
    cairo_destroy(cr);

    // The bottom right pixel serves as the background colour, so the shapes have to stay clear of
    // that corner.
    const auto [differing, inked, furthest] = distance(played, reference, played.at(kWidth - 1, kHeight - 1));
    EXPECT_LE(furthest, 1);
    if (c.exact) EXPECT_EQ(differing, 0);
    // Besides being small, the differences have to be rare: with 2000 inked pixels at most 20 may
    // differ. This catches a gradient that is shifted slightly everywhere, which the limit of one
    // level would let through.
    EXPECT_LT(differing, inked / 100 + 1);
    EXPECT_GT(inked, 800) << "the shape is drawn";
  }
}


// A gradientRect's colours are worked out by the replay itself; pixels stay within a level of the library's own
// gradient over the same rect, and stops that share a position take the library's way, exactly.
TEST(DisplayPlay, GradientRectsMatchTheDrawingLibrarysOwnGradientWithinALevel) {
  constexpr int kWidth = 160, kHeight = 120;
  using Stops = std::vector<std::array<float, 5>>;
  // The middle stop is translucent and not in the centre, so the colours, the alpha and the uneven
  // spacing all vary, and swapping or mirroring the stops would change the pixels.
  const Stops three = {{0, 1, 0, 0, 1}, {0.4f, 0.1f, 0.9f, 0.2f, 0.6f}, {1, 0, 0, 1, 1}};
  struct Case {
    const char* name;
    float kind;
    std::array<float, 4> box, points;
    Stops stops;
    std::array<double, 6> matrix;  // xx, yx, xy, yy, x0, y0
    std::array<float, 4> clip;     // none when empty
    bool exact;                    // drawn the library's way
  };
  const std::array<double, 6> identity{1, 0, 0, 1, 0, 0};
  const std::array<double, 6> turned{0.62, 0.35, -0.35, 0.62, 70.4, 2.9};
  const Case cases[] = {
      {"linear, two stops", 0, {5.3f, 4.7f, 140, 100}, {10, 0, 150, 30}, {{0, 0, 0, 0, 1}, {1, 1, 1, 1, 1}}, identity, {}, false},
      {"linear, three translucent stops, backwards", 0, {0, 0, 160, 120}, {150, 110, 20, 5}, three, identity, {}, false},
      {"linear, vertical and short: padded past both ends", 0, {0, 0, 160, 120}, {0, 50, 0, 58}, three, identity, {}, false},
      {"linear, turned and scaled", 0, {-20, -10, 150, 130}, {0, 0, 120, 40}, three, turned, {}, false},
      {"linear, mirrored, under a clip", 0, {0, 0, 160, 120}, {20, 0, 140, 0}, three, {-0.9, 0, 0, 0.8, 150.5, 10.25},
       {30.5f, 20, 60, 70}, false},
      {"radial", 1, {2, 3, 150, 110}, {80, 60, 70, 0}, three, identity, {}, false},
      {"radial, small, past the target", 1, {-40, -30, 260, 200}, {150, 10, 9, 0}, three, identity, {}, false},
      {"radial, turned", 1, {0, 0, 160, 120}, {60, 50, 50, 0}, three, turned, {}, false},
      {"stops out of order and past [0, 1]", 0, {0, 0, 160, 120}, {10, 10, 150, 100},
       {{0.7f, 0, 0, 1, 1}, {-0.5f, 1, 1, 0, 1}, {0.2f, 0, 1, 0, 0.3f}, {1.8f, 1, 0, 1, 1}}, identity, {}, false},
      {"a colour that jumps at one position", 0, {0, 0, 160, 120}, {0, 0, 160, 0},
       {{0, 1, 0, 0, 1}, {0.5f, 1, 0, 0, 1}, {0.5f, 0, 0, 1, 1}, {1, 0, 1, 0, 1}}, identity, {}, true},
      {"a steep slope", 1, {0, 0, 160, 120}, {80, 60, 50, 0}, {{0.5f, 1, 1, 1, 1}, {0.5001f, 0, 0, 0, 1}}, identity,
       {}, false},
  };
  const std::array<double, 4> background = {0.2, 0.45, 0.7, 0.85};
  // The background word is read from a separate one-pixel target, because these rects can cover
  // every corner of the large one and leave no untouched pixel to sample.
  const std::uint32_t ground = PlayTarget(1, 1, background).at(0, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& m = c.matrix;
    std::vector<float> ops = playOp(3, {float(m[0]), float(m[1]), 0, 0, float(m[2]), float(m[3]), 0, 0, 0, 0, 1, 0,
                                        float(m[4]), float(m[5]), 0, 1});
    // A case without a clip has an array of zeros, so a width above 0 tells the two apart. The
    // clip is added after the matrix and is mirrored with it, like the reference's.
    if (c.clip[2] > 0) {
      const std::vector<float> clip = playOp(4, {c.clip[0], c.clip[1], c.clip[2], c.clip[3], 0});
      ops.insert(ops.end(), clip.begin(), clip.end());
    }
    const std::vector<float> gradient = gradientRect(c.kind, c.box, c.points, c.stops);
    ops.insert(ops.end(), gradient.begin(), gradient.end());
    PlayTarget played(kWidth, kHeight, background);
    played.play(playList({kSave, ops, kRestore}));
    ASSERT_TRUE(played.leftOut.empty()) << played.leftOut.front().second;

    PlayTarget reference(kWidth, kHeight, background);
    cairo_t* cr = cairo_create(reference.surface);
    cairo_matrix_t user;
    cairo_matrix_init(&user, float(m[0]), float(m[1]), float(m[2]), float(m[3]), float(m[4]), float(m[5]));
    cairo_set_matrix(cr, &user);
    // The op draws its rect with hard edges, and cairo must do so as well, or partly covered
    // pixels along the border would differ by far more than a level. The setting comes before the
    // clip because it applies to clipping too.
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    if (c.clip[2] > 0) {
      cairo_rectangle(cr, c.clip[0], c.clip[1], c.clip[2], c.clip[3]);
      cairo_clip(cr);
    }
    const auto& p = c.points;
    // The radial gradient uses two circles with the same centre, the first of radius 0, so colour
    // depends on distance alone. The fourth number of the points is not used for it.
    cairo_pattern_t* pattern = c.kind == 0 ? cairo_pattern_create_linear(p[0], p[1], p[2], p[3])
                                           : cairo_pattern_create_radial(p[0], p[1], 0, p[0], p[1], p[2]);
    // Stops go in as the case lists them. Cairo clamps their positions to the range 0 to 1 and
    // orders them itself, so −0.5 acts as 0 and 1.8 as 1, and the op has to arrive at the same
    // gradient. Stops at an equal position keep the order in which they were added, which decides
    // the side of a jump that each colour takes.
    for (const auto& stop : c.stops) cairo_pattern_add_color_stop_rgba(pattern, stop[0], stop[1], stop[2], stop[3], stop[4]);
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    cairo_set_source(cr, pattern);
    cairo_rectangle(cr, c.box[0], c.box[1], c.box[2], c.box[3]);
    cairo_fill(cr);
    cairo_pattern_destroy(pattern);
    cairo_destroy(cr);

    const auto [differing, inked, furthest] = distance(played, reference, ground);
    EXPECT_LE(furthest, 1);
    // Stops with the same position must match without any difference. The steep slope from 0.5 to
    // 0.5001 is close to a jump but is not one, so it gets the tolerance of one level.
    if (c.exact) EXPECT_EQ(differing, 0);
    EXPECT_GT(inked, 1000) << "the gradient is drawn";
  }
}
}  // namespace
}  // namespace tavrin::player::display
