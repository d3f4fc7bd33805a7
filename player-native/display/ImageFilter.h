// Our image-filter engine (the drawing library has none): immutable filter nodes that share their inputs,
// made by the factories in `ImageFilters`, and `applyImageFilter`, which runs a graph over a layer.
// A null filter, as a whole or as an input, stands for the source image, the content being filtered.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "display/FilterImage.h"

namespace tavrin::player {
class CostMeter;
}

namespace tavrin::player::display {

enum class TileMode : std::int32_t { Clamp = 0, Decal = 1, Repeat = 2, Mirror = 3 };
enum class ColorChannel : std::int32_t { R = 0, G = 1, B = 2, A = 3 };

// The blend modes, numbered as a display list's paints number them.
enum class BlendMode : std::int32_t {
  Clear, Src, Dst, SrcOver, DstOver, SrcIn, DstIn, SrcOut, DstOut, SrcATop, DstATop, Xor, Plus, Modulate,
  Screen, Overlay, Darken, Lighten, ColorDodge, ColorBurn, HardLight, SoftLight, Difference, Exclusion,
  Multiply, Hue, Saturation, Color, Luminosity,
};
inline constexpr int kBlendModeCount = 29;

// A float rectangle x, y, width, height as the descriptions give it.
struct FilterRect {
  float x = 0, y = 0, width = 0, height = 0;
  IRect roundOut() const { return IRect::roundOut(x, y, width, height); }
};
using CropRect = std::optional<FilterRect>;

using Color4f = std::array<float, 4>;  // unpremultiplied red, green, blue, alpha

struct ColorFilter {
  enum class Kind { Matrix, Table, SrgbToLinear, LinearToSrgb, Luma } kind = Kind::Matrix;
  std::array<float, 20> matrix{};  // rows red, green, blue, alpha; the fifth column is an offset in 0..1
  std::array<std::uint8_t, 1024> table{};  // alpha, red, green, blue tables

  static ColorFilter Matrix(const std::array<float, 20>& rows);
  static ColorFilter TableARGB(const std::uint8_t alpha[256], const std::uint8_t red[256],
                               const std::uint8_t green[256], const std::uint8_t blue[256]);
  static ColorFilter SRGBToLinearGamma() { return ColorFilter{Kind::SrgbToLinear, {}, {}}; }
  static ColorFilter LinearToSRGBGamma() { return ColorFilter{Kind::LinearToSrgb, {}, {}}; }
  static ColorFilter Luma() { return ColorFilter{Kind::Luma, {}, {}}; }

  Rgba8 apply(Rgba8 premultiplied) const;
};

struct NoiseShader {
  bool fractal = true;
  float baseFrequencyX = 0, baseFrequencyY = 0;
  int octaves = 0;
  float seed = 0;
  int tileWidth = 0, tileHeight = 0;  // stitching when both are at least 1
};

struct Shader {
  enum class Kind { Color, Noise } kind = Kind::Color;
  Color4f color{0, 0, 0, 0};
  NoiseShader noise;

  static Shader Solid(const Color4f& color) { return Shader{Kind::Color, color, {}}; }
  static Shader Turbulence(NoiseShader noise) {
    noise.fractal = false;
    return Shader{Kind::Noise, {}, noise};
  }
  static Shader FractalNoise(NoiseShader noise) {
    noise.fractal = true;
    return Shader{Kind::Noise, {}, noise};
  }
};

struct LightSource {
  enum class Kind { Distant, Point, Spot } kind = Kind::Distant;
  std::array<float, 3> vector{0, 0, 1};  // direction of a distant light, location of the others
  std::array<float, 3> target{0, 0, 0};
  float falloffExponent = 1;
  float cutoffAngle = 90;  // degrees
  std::array<std::uint8_t, 3> color{255, 255, 255};
};

class ImageFilter;
using ImageFilterRef = std::shared_ptr<const ImageFilter>;

class ImageFilter {
 public:
  enum class Kind {
    Empty, ColorFilter, Shader, Crop, Blur, Offset, Merge, Blend, Arithmetic, DropShadow, Dilate, Erode,
    Displacement, Convolution, Lighting, Tile, Image,
  };

  Kind kind = Kind::Empty;
  std::vector<ImageFilterRef> inputs;  // a null input is the source image
  std::optional<IRect> crop;
  // Scalars of the kind: sigmas, offsets, radii, coefficients, gain and bias, surface scale and constants.
  std::vector<float> params;
  display::ColorFilter colorFilter;
  display::Shader shader;
  TileMode tileMode = TileMode::Decal;
  BlendMode blendMode = BlendMode::SrcOver;
  bool flag = false;  // enforce premultiplied (arithmetic), convolve alpha, specular (lighting)
  ColorChannel xChannel = ColorChannel::R, yChannel = ColorChannel::R;
  Color4f color{0, 0, 0, 0};
  std::vector<float> kernel;
  std::array<int, 4> kernelGeometry{1, 1, 0, 0};  // sizeX, sizeY, offsetX, offsetY
  LightSource light;
  FilterRect sourceRect, destinationRect;
  std::shared_ptr<const FilterImage> image;
};

// The factories of the filter kinds. Every input may be null (the source image). A crop rectangle bounds
// the node's result; what lies outside it is transparent.
namespace ImageFilters {
ImageFilterRef Empty();
ImageFilterRef ColorFilter(const display::ColorFilter& filter, ImageFilterRef input, const CropRect& crop = {});
ImageFilterRef Shader(const display::Shader& shader, const CropRect& crop = {});
ImageFilterRef Crop(const FilterRect& rect, TileMode mode, ImageFilterRef input);
ImageFilterRef Blur(float sigmaX, float sigmaY, TileMode mode, ImageFilterRef input, const CropRect& crop = {});
ImageFilterRef Offset(float dx, float dy, ImageFilterRef input, const CropRect& crop = {});
ImageFilterRef Merge(std::vector<ImageFilterRef> inputs, const CropRect& crop = {});
ImageFilterRef Blend(BlendMode mode, ImageFilterRef background, ImageFilterRef foreground, const CropRect& crop = {});
ImageFilterRef Arithmetic(float k1, float k2, float k3, float k4, bool enforcePremultipliedColor,
                          ImageFilterRef background, ImageFilterRef foreground, const CropRect& crop = {});
ImageFilterRef DropShadow(float dx, float dy, float sigmaX, float sigmaY, const Color4f& color, ImageFilterRef input,
                          const CropRect& crop = {});
ImageFilterRef Dilate(float radiusX, float radiusY, ImageFilterRef input, const CropRect& crop = {});
ImageFilterRef Erode(float radiusX, float radiusY, ImageFilterRef input, const CropRect& crop = {});
ImageFilterRef DisplacementMap(ColorChannel xChannel, ColorChannel yChannel, float scale, ImageFilterRef displacement,
                               ImageFilterRef color, const CropRect& crop = {});
ImageFilterRef MatrixConvolution(int sizeX, int sizeY, const std::vector<float>& kernel, float gain, float bias,
                                 int offsetX, int offsetY, TileMode mode, bool convolveAlpha, ImageFilterRef input,
                                 const CropRect& crop = {});
ImageFilterRef LitDiffuse(const LightSource& light, float surfaceScale, float kd, ImageFilterRef input,
                          const CropRect& crop = {});
ImageFilterRef LitSpecular(const LightSource& light, float surfaceScale, float ks, float shininess,
                           ImageFilterRef input, const CropRect& crop = {});
ImageFilterRef Tile(const FilterRect& source, const FilterRect& destination, ImageFilterRef input);
ImageFilterRef Image(std::shared_ptr<const FilterImage> image, const FilterRect& source,
                     const FilterRect& destination);
}  // namespace ImageFilters

// What one run cost: the nodes it computed, and the most intermediate pixels alive at once.
struct FilterRunStats {
  std::size_t nodesComputed = 0;
  std::uint64_t peakPixels = 0;
};

// The result of filter over source, computed for the pixels of clip only. Every node of the graph is
// computed once, over the union of what its consumers need, and released after its last consumer. Content
// further than one clip size beyond the clip is not computed, which bounds the cost of any graph: a blur much
// wider than the layer over content that has no edge (a flood) therefore fades towards that limit.
// Each node's pixels (times its inputs) are charged to meter (may be null) before the node is computed, and a
// merge's inputs one by one; once the meter says the time is up, the result is empty.
FilterImage applyImageFilter(const ImageFilterRef& filter, const FilterImage& source, const IRect& clip,
                             FilterRunStats* stats = nullptr, CostMeter* meter = nullptr);

// Exposed for tests: the blur of one image over area, with the method chosen by size or forced. Baseline is
// Automatic on the x86-64 baseline instructions alone, as a processor without AVX2 runs it.
enum class BlurMethod { Automatic, Gaussian, BoxSums, Baseline };
FilterImage blurImage(const FilterImage& input, float sigmaX, float sigmaY, const IRect& area,
                      BlurMethod method = BlurMethod::Automatic);

}  // namespace tavrin::player::display
