#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "display/FilterKernels.h"
#include "display/ImageFilter.h"

namespace display = tavrin::player::display;
using display::BlendMode;
using display::FilterImage;
using display::ImageFilterRef;
using display::IRect;
using display::Rgba8;
namespace filters = display::ImageFilters;

namespace filter_engine_test {

FilterImage imageOf(IRect bounds, Rgba8 fill = {}) {
  FilterImage image(bounds);
  std::fill(image.pixels.begin(), image.pixels.end(), fill);
  return image;
}

std::uint64_t alphaSum(const FilterImage& image) {
  std::uint64_t sum = 0;
  for (const Rgba8& p : image.pixels) sum += p.a;
  return sum;
}

std::int64_t litCount(const FilterImage& image) {
  std::int64_t count = 0;
  for (const Rgba8& p : image.pixels) count += p.a != 0;
  return count;
}

// One opaque pixel at (x, y) of an otherwise transparent w × h image.
FilterImage dotImage(std::int64_t w, std::int64_t h, std::int64_t x, std::int64_t y, Rgba8 color = {255, 255, 255, 255}) {
  FilterImage image = imageOf({0, 0, w, h});
  image.at(x, y) = color;
  return image;
}

Rgba8 onePixel(const ImageFilterRef& filter, Rgba8 pixel) {
  const FilterImage source = imageOf({0, 0, 1, 1}, pixel);
  return applyImageFilter(filter, source, {0, 0, 1, 1}).at(0, 0);
}

void expectNear(Rgba8 actual, Rgba8 expected, int tolerance, const std::string& what) {
  EXPECT_NEAR(actual.r, expected.r, tolerance) << what;
  EXPECT_NEAR(actual.g, expected.g, tolerance) << what;
  EXPECT_NEAR(actual.b, expected.b, tolerance) << what;
  EXPECT_NEAR(actual.a, expected.a, tolerance) << what;
}


TEST(FilterBlur, KeepsThePixelSumAndIsSymmetricOnBothMethods) {
  const IRect area{-40, -40, 81, 81};
  FilterImage block = imageOf({0, 0, 41, 41});
  for (int y = 15; y < 26; ++y)
    for (int x = 15; x < 26; ++x) block.at(x, y) = {200, 100, 50, 200};
  for (const float sigma : {0.7f, 1.5f, 2.0f, 3.0f, 5.5f, 10.0f}) {
    const FilterImage out = display::blurImage(block, sigma, sigma, area);
    const double ratio = double(alphaSum(out)) / double(alphaSum(block));
    EXPECT_NEAR(ratio, 1.0, 0.03) << "sigma " << sigma;
    for (std::int64_t y = out.bounds.top; y < out.bounds.bottom; ++y)
      for (std::int64_t x = out.bounds.left; x < out.bounds.right; ++x) {
        const Rgba8 p = out.at(x, y);
        ASSERT_EQ(p, out.at(40 - x, y)) << "mirror x at " << x << "," << y << " sigma " << sigma;
        ASSERT_EQ(p, out.at(x, 40 - y)) << "mirror y at " << x << "," << y << " sigma " << sigma;
        ASSERT_LE(p.r, p.a);
      }
    EXPECT_GT(out.at(14, 20).a, 0) << "sigma " << sigma;
    EXPECT_LT(out.at(15, 20).a, 200) << "sigma " << sigma;
  }
}

TEST(FilterBlur, SmallSigmasAreTheGaussianItself) {
  const FilterImage dot = dotImage(21, 21, 10, 10);
  for (const float sigma : {0.5f, 1.2f, 1.9f}) {
    const FilterImage out = display::blurImage(dot, sigma, sigma, {0, 0, 21, 21});
    double total = 0;
    for (int i = -6; i <= 6; ++i) total += std::exp(-i * i / (2.0 * sigma * sigma));
    const auto weight = [&](int i) { return std::exp(-i * i / (2.0 * sigma * sigma)) / total; };
    for (const auto& [dx, dy] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{2, 1}, std::pair{3, 3}})
      EXPECT_NEAR(out.at(10 + dx, 10 + dy).a, 255 * weight(dx) * weight(dy), 1.0)
          << "sigma " << sigma << " at " << dx << "," << dy;
  }
}

TEST(FilterBlur, RunningSumsAndThirdSumsGiveTheSameImage) {
  FilterImage noise = imageOf({3, -2, 60, 37});
  std::uint32_t state = 12345;
  for (Rgba8& p : noise.pixels) {
    state = state * 1664525u + 1013904223u;
    const auto a = static_cast<std::uint8_t>(state >> 24);
    p = {static_cast<std::uint8_t>(a / 2), static_cast<std::uint8_t>(a / 3), a, a};
  }
  struct Case {
    float sigmaX, sigmaY;
    IRect area;
  };
  const IRect all{-100, -100, 160, 140};
  // Areas that cut the image (the runs then read only what the area reaches), sizes that leave rows and
  // columns over after the groups of four and eight, and the widest boxes the runs take (sigma 135).
  const Case cases[] = {
      {2.0f, 3.0f, all},          {4.3f, 4.15f, all},       {9.0f, 6.5f, all},        {30.0f, 17.0f, all},
      {5.0f, 5.0f, {10, 5, 31, 20}}, {12.0f, 3.0f, {40, -30, 43, 90}}, {3.0f, 12.0f, {-50, 30, 90, 31}},
      {135.0f, 135.0f, all},      {136.0f, 2.0f, all},      {0.0f, 9.0f, {0, 0, 17, 33}}, {9.0f, 0.0f, {5, 5, 50, 6}},
  };
  for (const Case& c : cases) {
    const FilterImage runs = display::blurImage(noise, c.sigmaX, c.sigmaY, c.area);
    const FilterImage sums = display::blurImage(noise, c.sigmaX, c.sigmaY, c.area, display::BlurMethod::BoxSums);
    ASSERT_EQ(runs.bounds, sums.bounds) << "sigma " << c.sigmaX << "," << c.sigmaY;
    EXPECT_TRUE(runs.pixels == sums.pixels) << "sigma " << c.sigmaX << "," << c.sigmaY;
  }
}

// Premultiplied noise over bounds: alpha varies, colour never above it, with an opaque block and a
// transparent one so edges inside the image meet runs of equal pixels.
FilterImage premultipliedNoise(IRect bounds, std::uint32_t seed) {
  FilterImage image = imageOf(bounds);
  std::uint32_t state = seed;
  for (std::int64_t y = bounds.top; y < bounds.bottom; ++y)
    for (std::int64_t x = bounds.left; x < bounds.right; ++x) {
      state = state * 1664525u + 1013904223u;
      const auto a = static_cast<std::uint8_t>(state >> 24);
      const auto c = static_cast<std::uint8_t>((state >> 8) & 0xff);
      Rgba8 p{static_cast<std::uint8_t>(c * a / 255), static_cast<std::uint8_t>(a / 3),
              static_cast<std::uint8_t>((255 - c) * a / 255), a};
      const std::int64_t u = x - bounds.left, v = y - bounds.top;
      if (u % 50 < 9 && v % 40 < 11) p = {255, 255, 255, 255};
      if (u % 50 >= 20 && u % 50 < 31 && v % 40 >= 20) p = {};
      image.at(x, y) = p;
    }
  return image;
}

TEST(FilterBlur, DispatchedBaselineAndThirdSumsGiveTheSameImage) {
  // The processor's widest box runs (AVX2 where it has it), the baseline runs and the third-sum reference
  // must agree to the bit. Sizes leave lines over after the groups of eight and the strips of 128 columns;
  // areas cut the image, reach past it or cover a sliver; sigmas sit on the switch from the Gaussian, on
  // boxes of even width (three unequal boxes), around the first box's 128 (where the first sums' change
  // stops fitting 16 bits), and at the widest runs, whose sums pass 2^31. A wide layer under a tall
  // blur takes the one-sweep path in more than one strip.
  struct Case {
    IRect bounds;
    float sigmaX, sigmaY;
    IRect area;
    bool quadrants = false;  // opaque and transparent quadrants: long runs of full sums next to none
  };
  const Case cases[] = {
      {{0, 0, 37, 29}, 2.0f, 2.0f, {-20, -20, 60, 50}},
      {{0, 0, 37, 29}, 1.9f, 2.1f, {-20, -20, 60, 50}},
      {{5, -3, 142, 77}, 4.3f, 10.0f, {-40, -40, 200, 130}},
      {{5, -3, 142, 77}, 10.0f, 4.3f, {20, 10, 117, 51}},
      {{0, 0, 261, 83}, 10.0f, 10.0f, {0, 0, 261, 83}},
      {{0, 0, 261, 83}, 67.8f, 3.0f, {-100, -10, 400, 90}},
      {{0, 0, 261, 83}, 68.4f, 68.4f, {-100, -100, 400, 200}},
      {{0, 0, 400, 400}, 68.4f, 68.4f, {-50, -50, 450, 450}, true},
      {{0, 0, 400, 400}, 67.8f, 67.8f, {-50, -50, 450, 450}, true},
      {{0, 0, 300, 47}, 135.0f, 135.0f, {-300, -300, 600, 350}},
      {{0, 0, 300, 47}, 120.0f, 2.5f, {100, 5, 101, 40}},
      {{-7, 3, 9, 211}, 3.0f, 30.0f, {-50, -50, 60, 300}},
      {{0, 0, 130, 130}, 25.0f, 25.0f, {64, 64, 65, 130}},
      {{0, 0, 1403, 40}, 5.0f, 40.0f, {0, -120, 1403, 160}},
      {{0, 0, 130, 130}, 0.0f, 12.0f, {3, 0, 127, 130}},
      {{0, 0, 130, 130}, 12.0f, 0.0f, {0, 3, 130, 127}},
  };
  std::uint32_t seed = 7;
  for (const Case& c : cases) {
    FilterImage source = premultipliedNoise(c.bounds, seed++);
    if (c.quadrants)
      for (std::int64_t y = c.bounds.top; y < c.bounds.bottom; ++y)
        for (std::int64_t x = c.bounds.left; x < c.bounds.right; ++x)
          source.at(x, y) = ((x - c.bounds.left) * 2 < c.bounds.width()) != ((y - c.bounds.top) * 2 < c.bounds.height())
                                ? Rgba8{255, 255, 255, 255}
                                : Rgba8{};
    const std::string what = "sigma " + std::to_string(c.sigmaX) + "," + std::to_string(c.sigmaY) + " over " +
                             std::to_string(c.bounds.width()) + "x" + std::to_string(c.bounds.height());
    const FilterImage dispatched = display::blurImage(source, c.sigmaX, c.sigmaY, c.area);
    const FilterImage baseline = display::blurImage(source, c.sigmaX, c.sigmaY, c.area, display::BlurMethod::Baseline);
    ASSERT_EQ(dispatched.bounds, baseline.bounds) << what;
    EXPECT_TRUE(dispatched.pixels == baseline.pixels) << what;
    // The reference takes boxes at every sigma, so only where the automatic choice does too.
    if ((c.sigmaX == 0 || c.sigmaX >= 2.0f) && (c.sigmaY == 0 || c.sigmaY >= 2.0f)) {
      const FilterImage sums = display::blurImage(source, c.sigmaX, c.sigmaY, c.area, display::BlurMethod::BoxSums);
      ASSERT_EQ(dispatched.bounds, sums.bounds) << what;
      EXPECT_TRUE(dispatched.pixels == sums.pixels) << what;
    }
    for (const Rgba8& p : dispatched.pixels) {
      ASSERT_LE(std::max({p.r, p.g, p.b}), p.a) << what;
    }
  }
}

TEST(FilterBlur, HugeSigmasCostNoMoreThanTheImageAndFadeToNothing) {
  const FilterImage dot = dotImage(64, 64, 32, 32);
  const IRect clip{0, 0, 64, 64};
  // A blur wider than the image reaches the whole clip and no further.
  const FilterImage wide = applyImageFilter(filters::Blur(1e9f, 1e9f, display::TileMode::Decal, nullptr), dot, clip);
  EXPECT_TRUE(wide.bounds.intersect(clip) == wide.bounds);
  EXPECT_EQ(alphaSum(wide), 0u);
  const FilterImage infinite =
      applyImageFilter(filters::Blur(INFINITY, 3e38f, display::TileMode::Decal, nullptr), dot, clip);
  EXPECT_EQ(alphaSum(infinite), 0u);
  // Even an opaque image, at the sigmas where the boxes are first wide enough to leave nothing.
  const FilterImage opaque = imageOf({0, 0, 64, 64}, {255, 255, 255, 255});
  for (const float sigma : {40000.0f, 1e6f, 1e9f}) {
    EXPECT_EQ(alphaSum(display::blurImage(opaque, sigma, sigma, clip)), 0u) << "sigma " << sigma;
  }
  // One direction only: 64 opaque columns under three boxes of 1,880 pixels, whose composed peak weight is
  // 3 / (4 · 1,880), leave a faint trace.
  FilterImage bar = imageOf({0, 0, 64, 64}, {255, 255, 255, 255});
  const FilterImage horizontal = display::blurImage(bar, 1000.0f, 0.0f, {0, 0, 64, 64});
  EXPECT_NEAR(horizontal.at(32, 10).a, 255.0 * 64 * 0.75 / 1880, 1.0);
}

TEST(FilterMorphology, DilatingOnePixelGivesTheWholeSquareAndErodeShrinks) {
  for (const int r : {1, 2, 5}) {
    const FilterImage dot = dotImage(31, 31, 15, 15, {10, 20, 30, 255});
    const FilterImage grown = applyImageFilter(filters::Dilate(float(r), float(r), nullptr), dot, {0, 0, 31, 31});
    EXPECT_EQ(litCount(grown), (2 * r + 1) * (2 * r + 1)) << "radius " << r;
    EXPECT_EQ(grown.at(15 + r, 15 - r), (Rgba8{10, 20, 30, 255}));
    EXPECT_EQ(grown.at(15 + r + 1, 15).a, 0);
  }
  FilterImage square = imageOf({0, 0, 20, 20});
  for (int y = 5; y < 15; ++y)
    for (int x = 5; x < 15; ++x) square.at(x, y) = {0, 0, 255, 255};
  const FilterImage shrunk = applyImageFilter(filters::Erode(2, 3, nullptr), square, {0, 0, 20, 20});
  EXPECT_EQ(litCount(shrunk), 6 * 4);
  // Transparent edges: eroding a full image eats its border.
  const FilterImage full = imageOf({0, 0, 10, 10}, {255, 255, 255, 255});
  EXPECT_EQ(litCount(applyImageFilter(filters::Erode(1, 1, nullptr), full, {0, 0, 10, 10})), 64);
  // A radius far beyond the image erodes everything and dilates to the clip.
  EXPECT_EQ(litCount(applyImageFilter(filters::Erode(1e9f, 1e9f, nullptr), full, {0, 0, 10, 10})), 0);
  const FilterImage dot = dotImage(10, 10, 3, 3);
  EXPECT_EQ(litCount(applyImageFilter(filters::Dilate(1e9f, 1e9f, nullptr), dot, {0, 0, 10, 10})), 100);
}

TEST(FilterConvolution, IdentityKernelChangesNothingAndOffsetsShift) {
  FilterImage image = imageOf({0, 0, 8, 8});
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    const auto v = static_cast<std::uint8_t>(i * 4);
    image.pixels[i] = {static_cast<std::uint8_t>(v / 2), v, v, static_cast<std::uint8_t>(std::max<int>(v, 1))};
  }
  const IRect clip{0, 0, 8, 8};
  for (const bool convolveAlpha : {true, false})
    for (const auto mode : {display::TileMode::Clamp, display::TileMode::Decal, display::TileMode::Repeat}) {
      const auto identity = filters::MatrixConvolution(3, 3, {0, 0, 0, 0, 1, 0, 0, 0, 0}, 1, 0, 1, 1, mode, convolveAlpha, nullptr);
      const FilterImage out = applyImageFilter(identity, image, clip);
      for (std::int64_t y = 0; y < 8; ++y)
        for (std::int64_t x = 0; x < 8; ++x)
          expectNear(out.at(x, y), image.at(x, y), convolveAlpha ? 0 : 1, "identity at " + std::to_string(x));
    }
  // A lone 1 at kernel position (0, 0) with target offset (1, 1) reads the pixel up and left.
  const auto shift = filters::MatrixConvolution(2, 2, {1, 0, 0, 0}, 1, 0, 1, 1, display::TileMode::Decal, true, nullptr);
  const FilterImage moved = applyImageFilter(shift, image, clip);
  EXPECT_EQ(moved.at(5, 4), image.at(4, 3));
  // Gain and bias: bias is in the unit range, as the colours are.
  const auto biased = filters::MatrixConvolution(1, 1, {1}, 0.5f, 0.25f, 0, 0, display::TileMode::Clamp, true, nullptr);
  expectNear(onePixel(biased, {100, 100, 100, 200}), {114, 114, 114, 164}, 1, "gain and bias");
}

TEST(FilterColor, MatrixTableGammaAndLumaAtSinglePixels) {
  using display::ColorFilter;
  // Swap red and blue, halve alpha, add 0.2 to green; results clamp to the unit range.
  const std::array<float, 20> swap{0, 0, 1, 0, 0, 0, 1, 0, 0, 0.2f, 1, 0, 0, 0, 0, 0, 0, 0, 0.5f, 0};
  expectNear(onePixel(filters::ColorFilter(ColorFilter::Matrix(swap), nullptr), {200, 100, 50, 200}),
             {25, 70, 100, 100}, 1, "matrix");
  const std::array<float, 20> overdrive{4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0};
  expectNear(onePixel(filters::ColorFilter(ColorFilter::Matrix(overdrive), nullptr), {100, 50, 25, 255}),
             {255, 50, 25, 255}, 0, "matrix clamps");
  std::uint8_t identity[256], invert[256], half[256];
  for (int i = 0; i < 256; ++i) {
    identity[i] = static_cast<std::uint8_t>(i);
    invert[i] = static_cast<std::uint8_t>(255 - i);
    half[i] = static_cast<std::uint8_t>(i / 2);
  }
  // Tables work on unpremultiplied bytes: colour (200, 100, 50) at alpha 128.
  expectNear(onePixel(filters::ColorFilter(ColorFilter::TableARGB(identity, invert, half, identity), nullptr),
                      {100, 50, 25, 128}),
             {28, 25, 25, 128}, 1, "table");
  expectNear(onePixel(filters::ColorFilter(ColorFilter::SRGBToLinearGamma(), nullptr), {128, 255, 10, 255}),
             {55, 255, 1, 255}, 1, "to linear");
  expectNear(onePixel(filters::ColorFilter(ColorFilter::LinearToSRGBGamma(), nullptr), {55, 255, 1, 255}),
             {128, 255, 13, 255}, 1, "to sRGB");
  expectNear(onePixel(filters::ColorFilter(ColorFilter::Luma(), nullptr), {255, 0, 0, 255}), {0, 0, 0, 54}, 1, "luma red");
  expectNear(onePixel(filters::ColorFilter(ColorFilter::Luma(), nullptr), {100, 200, 50, 255}), {0, 0, 0, 167}, 1, "luma");
}

TEST(FilterColor, FiltersThatLightTransparentPixelsFillTheClip) {
  const std::array<float, 20> opaque{1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1};
  const FilterImage dot = dotImage(4, 4, 1, 1);
  const FilterImage out =
      applyImageFilter(filters::ColorFilter(display::ColorFilter::Matrix(opaque), nullptr), dot, {-2, -2, 6, 6});
  EXPECT_EQ(out.bounds, (IRect{-2, -2, 6, 6}));
  EXPECT_EQ(out.at(-2, 5), (Rgba8{0, 0, 0, 255}));
  const std::array<float, 20> keep{1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0};
  EXPECT_EQ(applyImageFilter(filters::ColorFilter(display::ColorFilter::Matrix(keep), nullptr), dot, {-2, -2, 6, 6}).bounds,
            (IRect{0, 0, 4, 4}));
}

TEST(FilterBlend, EveryModeAtOnePixelPairMatchesTheCompositingFormulas) {
  // Source colour (0.8, 0.2, 0.5) at alpha 0.6 over backdrop (0.3, 0.7, 0.5) at alpha 0.7, premultiplied.
  const std::array<float, 4> source{0.48f, 0.12f, 0.30f, 0.6f}, backdrop{0.21f, 0.49f, 0.35f, 0.7f};
  const std::pair<BlendMode, std::array<float, 4>> cases[] = {
      {BlendMode::Clear, {0.000000f, 0.000000f, 0.000000f, 0.000000f}},
      {BlendMode::Src, {0.480000f, 0.120000f, 0.300000f, 0.600000f}},
      {BlendMode::Dst, {0.210000f, 0.490000f, 0.350000f, 0.700000f}},
      {BlendMode::SrcOver, {0.564000f, 0.316000f, 0.440000f, 0.880000f}},
      {BlendMode::DstOver, {0.354000f, 0.526000f, 0.440000f, 0.880000f}},
      {BlendMode::SrcIn, {0.336000f, 0.084000f, 0.210000f, 0.420000f}},
      {BlendMode::DstIn, {0.126000f, 0.294000f, 0.210000f, 0.420000f}},
      {BlendMode::SrcOut, {0.144000f, 0.036000f, 0.090000f, 0.180000f}},
      {BlendMode::DstOut, {0.084000f, 0.196000f, 0.140000f, 0.280000f}},
      {BlendMode::SrcATop, {0.420000f, 0.280000f, 0.350000f, 0.700000f}},
      {BlendMode::DstATop, {0.270000f, 0.330000f, 0.300000f, 0.600000f}},
      {BlendMode::Xor, {0.228000f, 0.232000f, 0.230000f, 0.460000f}},
      {BlendMode::Plus, {0.690000f, 0.610000f, 0.650000f, 1.000000f}},
      {BlendMode::Modulate, {0.100800f, 0.058800f, 0.105000f, 0.420000f}},
      {BlendMode::Screen, {0.589200f, 0.551200f, 0.545000f, 0.880000f}},
      {BlendMode::Overlay, {0.429600f, 0.450400f, 0.440000f, 0.880000f}},
      {BlendMode::Darken, {0.354000f, 0.316000f, 0.440000f, 0.880000f}},
      {BlendMode::Lighten, {0.564000f, 0.526000f, 0.440000f, 0.880000f}},
      {BlendMode::ColorDodge, {0.648000f, 0.599500f, 0.650000f, 0.880000f}},
      {BlendMode::ColorBurn, {0.280500f, 0.232000f, 0.230000f, 0.880000f}},
      {BlendMode::HardLight, {0.530400f, 0.349600f, 0.440000f, 0.880000f}},
      {BlendMode::SoftLight, {0.416426f, 0.473080f, 0.440000f, 0.880000f}},
      {BlendMode::Difference, {0.438000f, 0.442000f, 0.230000f, 0.880000f}},
      {BlendMode::Exclusion, {0.488400f, 0.492400f, 0.440000f, 0.880000f}},
      {BlendMode::Multiply, {0.328800f, 0.290800f, 0.335000f, 0.880000f}},
      {BlendMode::Hue, {0.570720f, 0.406720f, 0.488720f, 0.880000f}},
      {BlendMode::Saturation, {0.299820f, 0.555820f, 0.427820f, 0.880000f}},
      {BlendMode::Color, {0.624900f, 0.376900f, 0.500900f, 0.880000f}},
      {BlendMode::Luminosity, {0.293100f, 0.465100f, 0.379100f, 0.880000f}},
  };
  ASSERT_EQ(std::size(cases), std::size_t(display::kBlendModeCount));
  for (const auto& [mode, expected] : cases) {
    const auto actual = display::blendPixel(mode, source, backdrop);
    for (std::size_t i = 0; i < 4; ++i)
      EXPECT_NEAR(actual[i], expected[i], 1e-5) << "mode " << int(mode) << " channel " << i;
  }
  // Through the filter: the background is the first input, the foreground the second.
  const FilterImage base = imageOf({0, 0, 1, 1}, display::toRgba8(backdrop));
  const auto flood = filters::Shader(display::Shader::Solid({0.8f, 0.2f, 0.5f, 0.6f}));
  const FilterImage out = applyImageFilter(filters::Blend(BlendMode::Multiply, nullptr, flood), base, {0, 0, 1, 1});
  expectNear(out.at(0, 0), display::toRgba8({0.3288f, 0.2908f, 0.335f, 0.88f}), 1, "multiply through the filter");
}

TEST(FilterArithmetic, EachCoefficientAndPremultipliedEnforcement) {
  const FilterImage base = imageOf({0, 0, 1, 1}, {100, 50, 200, 200});               // background
  const auto foreground = filters::Shader(display::Shader::Solid({1, 0.5f, 0, 0.4f}));  // (102, 51, 0, 102)
  const auto apply = [&](float k1, float k2, float k3, float k4, bool enforce) {
    return applyImageFilter(filters::Arithmetic(k1, k2, k3, k4, enforce, nullptr, foreground), base, {0, 0, 1, 1}).at(0, 0);
  };
  expectNear(apply(1, 0, 0, 0, false), {40, 10, 0, 80}, 1, "k1: s·d");
  expectNear(apply(0, 1, 0, 0, false), {102, 51, 0, 102}, 1, "k2: s");
  expectNear(apply(0, 0, 1, 0, false), {100, 50, 200, 200}, 1, "k3: d");
  expectNear(apply(0, 0, 0, 0.5f, false), {128, 128, 128, 128}, 1, "k4: constant");
  expectNear(apply(0, 1, 1, 0, false), {202, 101, 200, 255}, 1, "sum clamps");
  expectNear(apply(0, 0, 1, -0.5f, true), {0, 0, 72, 72}, 1, "colour limited to alpha");
  // k4 above zero lights transparent pixels too: the result fills the clip.
  const FilterImage clipped = applyImageFilter(filters::Arithmetic(0, 0, 0, 0.5f, true, nullptr, nullptr),
                                               imageOf({0, 0, 2, 2}), {-3, -3, 3, 3});
  EXPECT_EQ(clipped.bounds, (IRect{-3, -3, 3, 3}));
}

TEST(FilterNoise, SameSeedSameNoiseAndStitchedTilesJoin) {
  display::NoiseShader noise;
  noise.baseFrequencyX = 0.05f;
  noise.baseFrequencyY = 0.07f;
  noise.octaves = 3;
  noise.seed = 4;
  const auto a = display::noiseAt(noise, 13.5, 7.25), b = display::noiseAt(noise, 13.5, 7.25);
  EXPECT_EQ(a, b);
  display::NoiseShader other = noise;
  other.seed = 5;
  EXPECT_NE(display::noiseAt(other, 13.5, 7.25), a);
  for (const bool fractal : {true, false}) {
    display::NoiseShader tiled = noise;
    tiled.fractal = fractal;
    tiled.tileWidth = 40;
    tiled.tileHeight = 30;
    // Stitching makes the noise repeat with the tile, so the edge of one tile meets the start of the next.
    double unstitchedGap = 0;
    for (int y = 0; y < 30; y += 3) {
      const auto left = display::noiseAt(tiled, 0, y), right = display::noiseAt(tiled, 40, y);
      for (std::size_t c = 0; c < 4; ++c) EXPECT_NEAR(left[c], right[c], 1e-6) << "row " << y;
      const auto top = display::noiseAt(tiled, y, 0), bottom = display::noiseAt(tiled, y, 30);
      for (std::size_t c = 0; c < 4; ++c) EXPECT_NEAR(top[c], bottom[c], 1e-6) << "column " << y;
      display::NoiseShader free = tiled;
      free.tileWidth = free.tileHeight = 0;
      unstitchedGap += std::fabs(display::noiseAt(free, 0, y)[0] - display::noiseAt(free, 40, y)[0]);
    }
    EXPECT_GT(unstitchedGap, 0.01) << "without stitching the edges do not meet";
  }
  // No octaves: fractal noise is a half-transparent grey, turbulence nothing.
  display::NoiseShader none = noise;
  none.octaves = 0;
  EXPECT_EQ(display::noiseAt(none, 3, 3), (std::array<float, 4>{0.5f, 0.5f, 0.5f, 0.5f}));
  none.fractal = false;
  EXPECT_EQ(display::noiseAt(none, 3, 3), (std::array<float, 4>{0, 0, 0, 0}));
}

TEST(FilterGraph, OffsetCropTileAndSharedNodes) {
  const FilterImage dot = dotImage(10, 10, 2, 3, {9, 8, 7, 255});
  const IRect clip{0, 0, 10, 10};
  const FilterImage moved = applyImageFilter(filters::Offset(4, -2, nullptr), dot, clip);
  EXPECT_EQ(moved.at(6, 1), (Rgba8{9, 8, 7, 255}));
  EXPECT_EQ(litCount(moved), 1);
  // A node's crop limits what it makes.
  const FilterImage cropped =
      applyImageFilter(filters::Dilate(3, 3, nullptr, display::FilterRect{0, 0, 4, 10}), dot, clip);
  EXPECT_EQ(cropped.bounds.right, 4);
  EXPECT_EQ(litCount(cropped), 4 * 7);
  // Crop tile modes over a 2 × 1 rect holding pixels (2,3) (lit) and (3,3) (transparent).
  const display::FilterRect rect{2, 3, 2, 1};
  const auto row = [&](display::TileMode mode) {
    const FilterImage out = applyImageFilter(filters::Crop(rect, mode, nullptr), dot, clip);
    std::string text;
    for (int x = 0; x < 8; ++x) text += out.at(x, 3).a ? '#' : '.';
    return text + (out.at(2, 0).a ? "|" : " ");
  };
  EXPECT_EQ(row(display::TileMode::Decal), "..#..... ");
  EXPECT_EQ(row(display::TileMode::Clamp), "###.....|");
  EXPECT_EQ(row(display::TileMode::Repeat), "#.#.#.#.|");
  EXPECT_EQ(row(display::TileMode::Mirror), ".##..##.|");
  // Tile repeats the source rect over the destination.
  const FilterImage tiled = applyImageFilter(filters::Tile({2, 3, 3, 1}, {0, 0, 9, 2}, nullptr), dot, clip);
  EXPECT_EQ(tiled.bounds, (IRect{0, 0, 9, 2}));
  EXPECT_EQ(litCount(tiled), 6);
  EXPECT_EQ(tiled.at(5, 1).a, 255);
  // One node read by two consumers gives what two separate copies give.
  const auto blur = filters::Blur(2, 2, display::TileMode::Decal, nullptr);
  const auto shared = filters::Merge({filters::Offset(1, 0, blur), filters::Offset(0, 1, blur)});
  const auto copies = filters::Merge({filters::Offset(1, 0, filters::Blur(2, 2, display::TileMode::Decal, nullptr)),
                                      filters::Offset(0, 1, filters::Blur(2, 2, display::TileMode::Decal, nullptr))});
  const FilterImage a = applyImageFilter(shared, dot, clip), b = applyImageFilter(copies, dot, clip);
  EXPECT_EQ(a.bounds, b.bounds);
  EXPECT_TRUE(a.pixels == b.pixels);
  EXPECT_GT(litCount(a), 20);
  // Intermediate images go after their last consumer: a chain of fifty blurs never holds more than two images
  // (each at most the clip and one clip size around it, 30 × 30 here); a node read twice is computed once.
  display::FilterRunStats chainStats;
  ImageFilterRef chain;
  for (int i = 0; i < 50; ++i) chain = filters::Blur(1, 1, display::TileMode::Decal, chain);
  applyImageFilter(chain, dot, clip, &chainStats);
  EXPECT_EQ(chainStats.nodesComputed, 50u);
  EXPECT_LE(chainStats.peakPixels, 2u * 30 * 30);
  display::FilterRunStats diamondStats;
  const auto top = filters::Blur(1, 1, display::TileMode::Decal, nullptr);
  const auto diamond = filters::Blend(BlendMode::Multiply, filters::Offset(1, 0, top), filters::Offset(0, 1, top));
  applyImageFilter(diamond, dot, clip, &diamondStats);
  EXPECT_EQ(diamondStats.nodesComputed, 4u);
  // The null filter is the source itself, limited to the clip.
  EXPECT_EQ(applyImageFilter(nullptr, dot, {0, 0, 5, 5}).bounds, (IRect{0, 0, 5, 5}));
}

TEST(FilterGraph, DropShadowDisplacementAndLighting) {
  FilterImage square = imageOf({0, 0, 20, 20});
  for (int y = 4; y < 8; ++y)
    for (int x = 4; x < 8; ++x) square.at(x, y) = {0, 0, 255, 255};
  const IRect clip{0, 0, 20, 20};
  // A hard shadow (sigma 0) in half-transparent red, 5 right and 6 down, under the content.
  const FilterImage shadowed =
      applyImageFilter(filters::DropShadow(5, 6, 0, 0, {1, 0, 0, 0.5f}, nullptr), square, clip);
  EXPECT_EQ(shadowed.at(10, 12), (Rgba8{128, 0, 0, 128}));
  EXPECT_EQ(shadowed.at(5, 5), (Rgba8{0, 0, 255, 255}));
  EXPECT_EQ(litCount(shadowed), 16 + 16);
  // Displacement: a map of red 255 (unpremultiplied) moves reads by +scale/2 in x; 128 moves nothing.
  const auto map = filters::Shader(display::Shader::Solid({1, 0.5f, 0, 1}));
  const FilterImage displaced = applyImageFilter(
      filters::DisplacementMap(display::ColorChannel::R, display::ColorChannel::G, 8, map, nullptr), square, clip);
  EXPECT_EQ(displaced.at(0, 4), (Rgba8{0, 0, 255, 255}));   // reads (4, 4)
  EXPECT_EQ(displaced.at(4, 4).a, 0);                        // reads (8, 4)
  // Diffuse light straight above a flat surface: colour × kd, opaque.
  display::LightSource light;
  light.vector = {0, 0, 1};
  light.color = {200, 100, 50};
  const FilterImage lit = applyImageFilter(filters::LitDiffuse(light, 1, 0.5f, nullptr), imageOf(clip), clip);
  EXPECT_EQ(lit.at(10, 10), (Rgba8{100, 50, 25, 255}));
  // On a slope facing the light the surface is brighter than on one facing away.
  light.vector = {1, 0, 1};
  FilterImage ramp = imageOf(clip);
  for (std::int64_t y = 0; y < 20; ++y)
    for (std::int64_t x = 0; x < 20; ++x) ramp.at(x, y) = {0, 0, 0, static_cast<std::uint8_t>(x < 10 ? x * 25 : 250 - (x - 10) * 25)};
  const FilterImage sloped = applyImageFilter(filters::LitDiffuse(light, 5, 1, nullptr), ramp, clip);
  EXPECT_GT(sloped.at(15, 10).r, sloped.at(5, 10).r);
}

}  // namespace filter_engine_test
