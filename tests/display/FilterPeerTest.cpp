// rsvg-convert renders the SVG filter primitive that matches each kind over the same image; ours must agree
// away from the edges. Every fixture says how its primitive maps to our filter and why its tolerance is
// what it is.
#include <gtest/gtest.h>

#include <cairo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "display/ImageFilter.h"

namespace display = tavrin::player::display;

namespace filter_peer_test {

using display::FilterImage;
using display::ImageFilterRef;
using display::IRect;
using display::Rgba8;
namespace filters = display::ImageFilters;

constexpr int kSize = 48;

enum class Pattern { Opaque, Translucent, Bump, Ramps };

// Colour ramps with a little structure; Translucent varies alpha too, Bump is a soft alpha hill for lights,
// Ramps has no structure at all (every channel changes by at most 5 levels a pixel).
FilterImage patternImage(Pattern pattern) {
  FilterImage image(IRect{0, 0, kSize, kSize});
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) {
      const int r = (x * 5) % 256, g = (y * 5) % 256, b = ((x * y) / 3 + (x + y) % 7 * 20) % 256;
      int a = 255;
      if (pattern == Pattern::Ramps) {
        image.at(x, y) = {static_cast<std::uint8_t>(x * 5), static_cast<std::uint8_t>(y * 5), static_cast<std::uint8_t>((x + y) * 2), 255};
        continue;
      }
      if (pattern == Pattern::Translucent) a = 60 + ((x * 3 + y * 2) % 196);
      if (pattern == Pattern::Bump) a = int(std::lround(255 * std::exp(-((x - 24) * (x - 24) + (y - 20) * (y - 20)) / 150.0)));
      const auto pm = [&](int c) { return static_cast<std::uint8_t>((c * a + 127) / 255); };
      image.at(x, y) = {pm(r), pm(g), pm(b), static_cast<std::uint8_t>(a)};
    }
  return image;
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char name[] = "/tmp/tavrin-filter-peer-XXXXXX";
    path = mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

void writePng(const FilterImage& image, const std::filesystem::path& file) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
  auto* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) {
      const Rgba8 p = image.at(x, y);
      reinterpret_cast<std::uint32_t*>(data + y * stride)[x] =
          std::uint32_t(p.a) << 24 | std::uint32_t(p.r) << 16 | std::uint32_t(p.g) << 8 | p.b;
    }
  cairo_surface_mark_dirty(surface);
  cairo_surface_write_to_png(surface, file.c_str());
  cairo_surface_destroy(surface);
}

FilterImage readPng(const std::filesystem::path& file) {
  cairo_surface_t* surface = cairo_image_surface_create_from_png(file.c_str());
  FilterImage image;
  if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
    const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
    image = FilterImage(IRect{0, 0, w, h});
    cairo_surface_flush(surface);
    const auto* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const bool alpha = cairo_image_surface_get_format(surface) == CAIRO_FORMAT_ARGB32;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const std::uint32_t v = reinterpret_cast<const std::uint32_t*>(data + y * stride)[x];
        image.at(x, y) = {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                          static_cast<std::uint8_t>(v), alpha ? static_cast<std::uint8_t>(v >> 24) : std::uint8_t{255}};
      }
  }
  cairo_surface_destroy(surface);
  return image;
}

// The peer's rendering of primitives over the image (as SourceGraphic), at 1:1 in sRGB.
FilterImage peerRender(const FilterImage& input, const std::string& primitives) {
  TempDir dir;
  writePng(input, dir.path / "input.png");
  std::ofstream(dir.path / "filter.svg")
      << R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width=")" << kSize
      << R"(" height=")" << kSize << R"("><filter id="f" filterUnits="userSpaceOnUse" primitiveUnits="userSpaceOnUse" x="0" y="0" width=")"
      << kSize << R"(" height=")" << kSize << R"(" color-interpolation-filters="sRGB">)" << primitives
      << R"(</filter><image xlink:href="input.png" x="0" y="0" width=")" << kSize << R"(" height=")" << kSize
      << R"svg(" filter="url(#f)"/></svg>)svg";
  std::ostringstream line;
  line << TAVRIN_RSVG_CONVERT << " -f png -o " << (dir.path / "out.png") << " " << (dir.path / "filter.svg");
  const std::string command = line.str();
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  return readPng(dir.path / "out.png");
}

struct Fixture {
  std::string name;
  Pattern pattern;
  std::string primitives;  // the peer's filter
  ImageFilterRef ours;
  int margin;     // pixels at the edges left out of the comparison
  int tolerance;  // per channel, out of 255
  double allowedShare = 0;  // share of pixels that may differ beyond the tolerance
  std::optional<IRect> region = std::nullopt;  // compared instead of the image less its margin
};

struct Difference {
  int worst = 0;
  int beyond = 0;
  int compared = 0;
  std::string where;
};

Difference compare(const FilterImage& ours, const FilterImage& theirs, const IRect& region, int tolerance) {
  Difference d;
  for (std::int64_t y = region.top; y < region.bottom; ++y)
    for (std::int64_t x = region.left; x < region.right; ++x) {
      const Rgba8 a = ours.at(x, y), b = theirs.at(x, y);
      const int diff = std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b), std::abs(a.a - b.a)});
      ++d.compared;
      if (diff > tolerance) ++d.beyond;
      if (diff > d.worst) {
        d.worst = diff;
        std::ostringstream where;
        where << "(" << x << "," << y << ") ours " << int(a.r) << "," << int(a.g) << "," << int(a.b) << "," << int(a.a)
              << " peer " << int(b.r) << "," << int(b.g) << "," << int(b.b) << "," << int(b.a);
        d.where = where.str();
      }
    }
  return d;
}

void runFixtures(const std::vector<Fixture>& fixtures) {
  for (const Fixture& f : fixtures) {
    const FilterImage input = patternImage(f.pattern);
    // Both read the image as the PNG holds it.
    TempDir dir;
    writePng(input, dir.path / "same.png");
    const FilterImage source = readPng(dir.path / "same.png");
    const FilterImage theirs = peerRender(source, f.primitives);
    ASSERT_EQ(theirs.bounds, (IRect{0, 0, kSize, kSize})) << f.name;
    const FilterImage ours = applyImageFilter(f.ours, source, {0, 0, kSize, kSize});
    const IRect region = f.region.value_or(IRect{f.margin, f.margin, kSize - f.margin, kSize - f.margin});
    const Difference d = compare(ours, theirs, region, f.tolerance);
    EXPECT_LE(d.beyond, int(f.allowedShare * d.compared))
        << f.name << ": " << d.beyond << " of " << d.compared << " pixels beyond " << f.tolerance << "; worst " << d.worst
        << " at " << d.where;
  }
}

std::string svgNumbers(const std::vector<float>& values) {
  std::ostringstream out;
  for (std::size_t i = 0; i < values.size(); ++i) out << (i ? " " : "") << values[i];
  return out.str();
}

TEST(FilterPeer, PointWiseKindsMatchWithinTwoLevels) {
  using display::ColorFilter;
  const std::array<float, 20> matrix{0.5f, 0.3f, 0.2f, 0, 0.1f, 0.1f, 0.9f, 0, 0, 0, 0.2f, 0.2f, 0.2f, 0, 0.3f, 0, 0, 0, 0.8f, 0.1f};
  std::vector<std::uint8_t> tables(1024);
  std::string tableValues[4];
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 256; ++i) {
      const int v = t == 0 ? i : t == 1 ? 255 - i : t == 2 ? (i * i) / 255 : 64 + i * 3 / 4;
      tables[std::size_t(t * 256 + i)] = static_cast<std::uint8_t>(v);
      tableValues[t] += (i ? " " : "") + std::to_string(v / 255.0);
    }
  std::string linearTable;
  for (int i = 0; i < 256; ++i) {
    const double c = i / 255.0;
    linearTable += (i ? " " : "") + std::to_string(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
  }
  const auto flood = filters::Shader(display::Shader::Solid({0.2f, 0.6f, 0.9f, 0.7f}));
  const std::string svgFlood = R"svg(<feFlood flood-color="rgb(51,153,229.5)" flood-opacity="0.7" result="flood"/>)svg";
  std::vector<Fixture> fixtures{
      // feColorMatrix "matrix" takes the same 20 numbers, offsets in the unit range.
      {"colour matrix", Pattern::Translucent,
       R"(<feColorMatrix type="matrix" values=")" + svgNumbers({matrix.begin(), matrix.end()}) + R"("/>)",
       filters::ColorFilter(ColorFilter::Matrix(matrix), nullptr), 0, 2},
      // A discrete transfer of 256 values is a byte lookup (the tables' ARGB order becomes R, G, B, A functions).
      {"table", Pattern::Translucent,
       R"(<feComponentTransfer><feFuncR type="discrete" tableValues=")" + tableValues[1] +
           R"("/><feFuncG type="discrete" tableValues=")" + tableValues[2] + R"("/><feFuncB type="discrete" tableValues=")" +
           tableValues[3] + R"("/><feFuncA type="discrete" tableValues=")" + tableValues[0] + R"("/></feComponentTransfer>)",
       filters::ColorFilter(ColorFilter::TableARGB(tables.data(), tables.data() + 256, tables.data() + 512, tables.data() + 768), nullptr),
       0, 2},
      // The sRGB transfer function sampled at every byte: a 256-entry table meets it exactly at the bytes.
      {"gamma to linear", Pattern::Translucent,
       R"(<feComponentTransfer><feFuncR type="table" tableValues=")" + linearTable + R"("/><feFuncG type="table" tableValues=")" +
           linearTable + R"("/><feFuncB type="table" tableValues=")" + linearTable + R"("/></feComponentTransfer>)",
       filters::ColorFilter(ColorFilter::SRGBToLinearGamma(), nullptr), 0, 2},
      // Opaque input: our luma reads the colour as stored, the peer reads it unpremultiplied.
      {"luminance to alpha", Pattern::Opaque, R"(<feColorMatrix type="luminanceToAlpha"/>)",
       filters::ColorFilter(ColorFilter::Luma(), nullptr), 0, 2},
      {"flood", Pattern::Opaque, svgFlood, flood, 0, 2},
      {"offset", Pattern::Translucent, R"(<feOffset dx="5" dy="-3"/>)", filters::Offset(5, -3, nullptr), 0, 0},
      {"merge", Pattern::Translucent,
       svgFlood + R"(<feOffset in="SourceGraphic" dx="7" dy="4" result="moved"/><feMerge><feMergeNode in="flood"/><feMergeNode in="moved"/><feMergeNode in="SourceGraphic"/></feMerge>)",
       filters::Merge({flood, filters::Offset(7, 4, nullptr), nullptr}), 0, 2},
      // feComposite arithmetic on premultiplied colours: in is the foreground, in2 the background.
      {"arithmetic", Pattern::Translucent,
       svgFlood + R"(<feComposite in="flood" in2="SourceGraphic" operator="arithmetic" k1="0.5" k2="0.6" k3="0.7" k4="-0.1"/>)",
       filters::Arithmetic(0.5f, 0.6f, 0.7f, -0.1f, true, nullptr, flood), 0, 2},
  };
  // Porter-Duff operators of feComposite and the CSS blend modes of feBlend.
  const std::pair<display::BlendMode, std::string> modes[] = {
      {display::BlendMode::SrcOver, R"(<feComposite in="flood" in2="SourceGraphic" operator="over"/>)"},
      {display::BlendMode::SrcIn, R"(<feComposite in="flood" in2="SourceGraphic" operator="in"/>)"},
      {display::BlendMode::SrcOut, R"(<feComposite in="flood" in2="SourceGraphic" operator="out"/>)"},
      {display::BlendMode::SrcATop, R"(<feComposite in="flood" in2="SourceGraphic" operator="atop"/>)"},
      {display::BlendMode::Xor, R"(<feComposite in="flood" in2="SourceGraphic" operator="xor"/>)"},
      {display::BlendMode::Multiply, R"(<feBlend in="flood" in2="SourceGraphic" mode="multiply"/>)"},
      {display::BlendMode::Screen, R"(<feBlend in="flood" in2="SourceGraphic" mode="screen"/>)"},
      {display::BlendMode::Overlay, R"(<feBlend in="flood" in2="SourceGraphic" mode="overlay"/>)"},
      {display::BlendMode::Darken, R"(<feBlend in="flood" in2="SourceGraphic" mode="darken"/>)"},
      {display::BlendMode::Lighten, R"(<feBlend in="flood" in2="SourceGraphic" mode="lighten"/>)"},
      {display::BlendMode::ColorDodge, R"(<feBlend in="flood" in2="SourceGraphic" mode="color-dodge"/>)"},
      {display::BlendMode::ColorBurn, R"(<feBlend in="flood" in2="SourceGraphic" mode="color-burn"/>)"},
      {display::BlendMode::HardLight, R"(<feBlend in="flood" in2="SourceGraphic" mode="hard-light"/>)"},
      {display::BlendMode::SoftLight, R"(<feBlend in="flood" in2="SourceGraphic" mode="soft-light"/>)"},
      {display::BlendMode::Difference, R"(<feBlend in="flood" in2="SourceGraphic" mode="difference"/>)"},
      {display::BlendMode::Exclusion, R"(<feBlend in="flood" in2="SourceGraphic" mode="exclusion"/>)"},
      {display::BlendMode::Hue, R"(<feBlend in="flood" in2="SourceGraphic" mode="hue"/>)"},
      {display::BlendMode::Saturation, R"(<feBlend in="flood" in2="SourceGraphic" mode="saturation"/>)"},
      {display::BlendMode::Color, R"(<feBlend in="flood" in2="SourceGraphic" mode="color"/>)"},
      {display::BlendMode::Luminosity, R"(<feBlend in="flood" in2="SourceGraphic" mode="luminosity"/>)"},
  };
  // Dodge and burn divide by 1 − source or by source (0.1 and 0.2 here), which multiplies the half-level
  // rounding of each side's unpremultiplied colour by up to ten.
  for (const auto& [mode, primitive] : modes) {
    const bool dividing = mode == display::BlendMode::ColorDodge || mode == display::BlendMode::ColorBurn;
    fixtures.push_back({"blend mode " + std::to_string(int(mode)), Pattern::Translucent, svgFlood + primitive,
                        filters::Blend(mode, nullptr, flood), 0, dividing ? 8 : 2});
  }
  runFixtures(fixtures);
}

TEST(FilterPeer, NeighbourhoodKindsMatchAwayFromTheEdges) {
  display::LightSource distant;
  // Azimuth 30°, elevation 40° as a direction towards the light.
  const double az = 30 * M_PI / 180, el = 40 * M_PI / 180;
  distant.vector = {float(std::cos(az) * std::cos(el)), float(std::sin(az) * std::cos(el)), float(std::sin(el))};
  distant.color = {255, 230, 128};
  display::LightSource point = distant;
  point.kind = display::LightSource::Kind::Point;
  point.vector = {30, 12, 25};
  display::LightSource spot = point;
  spot.kind = display::LightSource::Kind::Spot;
  spot.target = {20, 24, 0};
  spot.falloffExponent = 2;
  spot.cutoffAngle = 35;
  const std::string lightColor = R"svg( lighting-color="rgb(255,230,128)")svg";
  const std::string svgSpot =
      R"(<feSpotLight x="30" y="12" z="25" pointsAtX="20" pointsAtY="24" pointsAtZ="0" specularExponent="2" limitingConeAngle="35"/>)";
  // Symmetric about its diagonal but not about its centre: the peer (librsvg 2.54) reads kernelMatrix
  // transposed (an impulse through "1 2 3 4 5 6 7 8 9" comes out as the columns 1 4 7 / 2 5 8 / 3 6 9), so only
  // the 180° turn the format asks for is tested here.
  const std::vector<float> kernel{1, 2, 0, 2, 3, -1, 0, -1, -2};
  std::vector<float> flipped(kernel.rbegin(), kernel.rend());
  const std::vector<Fixture> fixtures{
      // Both use three box passes of the same widths from sigma 2 on; rounding between passes differs.
      {"blur 2.5", Pattern::Translucent, R"(<feGaussianBlur stdDeviation="2.5"/>)",
       filters::Blur(2.5f, 2.5f, display::TileMode::Decal, nullptr), 8, 2},
      {"blur 6 by 3", Pattern::Translucent, R"(<feGaussianBlur stdDeviation="6 3"/>)",
       filters::Blur(6, 3, display::TileMode::Decal, nullptr), 18, 2},
      // Below sigma 2 the peer is no Gaussian (an impulse through stdDeviation 0.5 keeps 253 of its 255 in its
      // own pixel); FilterBlur.SmallSigmasAreTheGaussianItself checks ours against the formula instead.
      {"dilate", Pattern::Translucent, R"(<feMorphology operator="dilate" radius="2 1"/>)",
       filters::Dilate(2, 1, nullptr), 3, 0},
      {"erode", Pattern::Translucent, R"(<feMorphology operator="erode" radius="1 3"/>)", filters::Erode(1, 3, nullptr), 4, 0},
      // The SVG kernel is ours turned by 180°, its divisor our 1 / gain; preserveAlpha is our convolveAlpha off.
      {"convolve with alpha", Pattern::Translucent,
       R"(<feConvolveMatrix order="3" kernelMatrix=")" + svgNumbers(flipped) +
           R"(" divisor="4" targetX="1" targetY="0" edgeMode="duplicate"/>)",
       filters::MatrixConvolution(3, 3, kernel, 0.25f, 0, 1, 0, display::TileMode::Clamp, true, nullptr), 2, 2},
      {"convolve colour only", Pattern::Opaque,
       R"(<feConvolveMatrix order="3" kernelMatrix=")" + svgNumbers(flipped) +
           R"(" divisor="2" targetX="2" targetY="2" edgeMode="none" preserveAlpha="true"/>)",
       filters::MatrixConvolution(3, 3, kernel, 0.5f, 0, 2, 2, display::TileMode::Decal, false, nullptr), 3, 2},
      // The diffuse light is opaque on both sides; edges use the same one-sided normals.
      {"distant diffuse", Pattern::Bump,
       R"(<feDiffuseLighting surfaceScale="4" diffuseConstant="0.9")" + lightColor +
           R"(><feDistantLight azimuth="30" elevation="40"/></feDiffuseLighting>)",
       filters::LitDiffuse(distant, 4, 0.9f, nullptr), 0, 2},
      {"point diffuse", Pattern::Bump,
       R"(<feDiffuseLighting surfaceScale="4" diffuseConstant="1.2")" + lightColor +
           R"(><fePointLight x="30" y="12" z="25"/></feDiffuseLighting>)",
       filters::LitDiffuse(point, 4, 1.2f, nullptr), 0, 2},
      // Our spot light softens the last 0.016 of its cone's cosine (a ring about a pixel wide here); the peer
      // cuts it hard, so the pixels of that ring may differ.
      {"spot diffuse", Pattern::Bump,
       R"(<feDiffuseLighting surfaceScale="4" diffuseConstant="1")" + lightColor + ">" + svgSpot + "</feDiffuseLighting>",
       filters::LitDiffuse(spot, 4, 1, nullptr), 0, 2, 0.05},
      // Specular: both take the lit colour with alpha = max(r, g, b) as premultiplied pixels.
      {"distant specular", Pattern::Bump,
       R"(<feSpecularLighting surfaceScale="3" specularConstant="1.1" specularExponent="12")" + lightColor +
           R"(><feDistantLight azimuth="30" elevation="40"/></feSpecularLighting>)",
       filters::LitSpecular(distant, 3, 1.1f, 12, nullptr), 0, 2},
      {"spot specular", Pattern::Bump,
       R"(<feSpecularLighting surfaceScale="3" specularConstant="1" specularExponent="5")" + lightColor + ">" + svgSpot +
           "</feSpecularLighting>",
       filters::LitSpecular(spot, 3, 1, 5, nullptr), 0, 2, 0.05},
      // Shadow: the primitives a drop shadow stands for (this peer draws no feDropShadow): the source's alpha
      // blurred, moved, coloured by a flood through "in", and merged under the source.
      {"drop shadow", Pattern::Bump,
       R"svg(<feGaussianBlur in="SourceAlpha" stdDeviation="2.5"/><feOffset dx="4" dy="3" result="shade"/><feFlood flood-color="rgb(0,0,255)" flood-opacity="0.6"/><feComposite in2="shade" operator="in"/><feMerge><feMergeNode/><feMergeNode in="SourceGraphic"/></feMerge>)svg",
       filters::DropShadow(4, 3, 2.5f, 2.5f, {0, 0, 1, 0.6f}, nullptr), 8, 2},
  };
  runFixtures(fixtures);
}

TEST(FilterPeer, DisplacementAndTurbulenceWithTheirSamplingStated) {
  // Displacement of smooth ramps by their own red and green: the peer samples between pixels where we
  // take the nearest, so a read may land half a pixel away, half a ramp step of 5 levels, plus rounding.
  display::NoiseShader noise;
  noise.baseFrequencyX = 0.05f;
  noise.baseFrequencyY = 0.08f;
  noise.octaves = 3;
  noise.seed = 7;
  display::NoiseShader stitched = noise;
  stitched.tileWidth = kSize;
  stitched.tileHeight = kSize;
  const std::vector<Fixture> fixtures{
      {"displacement", Pattern::Ramps, R"(<feDisplacementMap in="SourceGraphic" in2="SourceGraphic" scale="9" xChannelSelector="R" yChannelSelector="G"/>)",
       filters::DisplacementMap(display::ColorChannel::R, display::ColorChannel::G, 9, nullptr, nullptr), 6, 4},
      // Both follow the reference code at each pixel's corner.
      {"fractal noise", Pattern::Opaque, R"(<feTurbulence type="fractalNoise" baseFrequency="0.05 0.08" numOctaves="3" seed="7"/>)",
       filters::Shader(display::Shader::FractalNoise(noise)), 0, 2},
      // The peer adjusts the frequencies for stitching (to 2/48 and 4/48 here) but compares lattice positions
      // after masking them, as the reference code is printed, so it never wraps; ours wraps, which changes
      // the last lattice cell before the tile's right and bottom edges. Compared before those cells.
      {"turbulence stitched", Pattern::Opaque,
       R"(<feTurbulence type="turbulence" baseFrequency="0.05 0.08" numOctaves="3" seed="7" stitchTiles="stitch"/>)",
       filters::Shader(display::Shader::Turbulence(stitched)), 0, 2, 0, IRect{0, 0, 24, 36}},
  };
  runFixtures(fixtures);
}

}  // namespace filter_peer_test
