// Filters that read a neighbourhood: matrix convolution, lighting, displacement; and the noise shader.
#include <cmath>

#include "display/FilterKernels.h"

namespace tavrin::player::display {
namespace {

using Vec3 = std::array<double, 3>;

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
// A zero, infinite or NaN length gives the zero vector instead of a division by it. Any dot
// product with that result is 0, so a light sitting exactly on a surface point adds nothing there.
Vec3 normalized(const Vec3& v) {
  const double length = std::sqrt(dot(v, v));
  if (!(length > 0) || !std::isfinite(length)) return {0, 0, 0};
  return {v[0] / length, v[1] / length, v[2] / length};
}

// Rounds half up and limits to 0..255. The negated test also sends NaN to 0, which matters because
// converting NaN to an integer is undefined.
std::uint8_t byteOf(double v) {
  if (!(v > 0)) return 0;
  return static_cast<std::uint8_t>(std::min(255.0, std::floor(v + 0.5)));
}

// Maps v into [start, start + size), with size above 0. C++ remainders take the sign of the
// dividend, hence the correction: v 9, start 10, size 4 gives -1, then 3, so the result is 13, the
// last pixel of the range.
std::int64_t wrap(std::int64_t v, std::int64_t start, std::int64_t size) {
  std::int64_t m = (v - start) % size;
  if (m < 0) m += size;
  return start + m;
}

}  // namespace

FilterImage convolveImage(const ImageFilter& node, const FilterImage& input, const IRect& area) {
  const IRect b = input.bounds;
  // The Clamp and Repeat reads below need at least one pixel: an empty range would break
  // std::clamp and make wrap divide by zero.
  if (b.empty()) return FilterImage{};
  const auto [sizeX, sizeY, offsetX, offsetY] = node.kernelGeometry;
  const float gain = node.params[0], bias = node.params[1];
  const bool convolveAlpha = node.flag;
  // An output pixel x reads x - offsetX up to x + sizeX - 1 - offsetX, so an input pixel spreads
  // the opposite way. With sizeX 3 and offsetX 0 the result grows 2 pixels to the left and none to
  // the right. The other tile modes keep the input's rectangle.
  const IRect reach =
      node.tileMode == TileMode::Decal
          ? IRect::clamped({b.left - (sizeX - 1 - offsetX), b.top - (sizeY - 1 - offsetY), b.right + offsetX, b.bottom + offsetY})
          : b;
  FilterImage out(reach.intersect(area));
  const auto fetch = [&](std::int64_t x, std::int64_t y) -> Rgba8 {
    switch (node.tileMode) {
      case TileMode::Clamp: return input.at(std::clamp(x, b.left, b.right - 1), std::clamp(y, b.top, b.bottom - 1));
      case TileMode::Repeat: return input.at(wrap(x, b.left, b.width()), wrap(y, b.top, b.height()));
      // The const overload of at() checks the bounds, so Decal reads outside the input count as
      // transparent.
      default: return input.at(x, y);
    }
  };
  for (std::int64_t y = out.bounds.top; y < out.bounds.bottom; ++y)
    for (std::int64_t x = out.bounds.left; x < out.bounds.right; ++x) {
      double sum[4] = {0, 0, 0, 0};
      for (int ky = 0; ky < sizeY; ++ky)
        for (int kx = 0; kx < sizeX; ++kx) {
          const Rgba8 p = fetch(x + kx - offsetX, y + ky - offsetY);
          // The kernel is stored row after row and applied unflipped: entry 0 weighs the pixel at
          // x - offsetX, y - offsetY.
          const double k = node.kernel[static_cast<std::size_t>(ky * sizeX + kx)];
          if (convolveAlpha) {
            sum[0] += k * p.r;
            sum[1] += k * p.g;
            sum[2] += k * p.b;
            sum[3] += k * p.a;
          } else if (p.a) {
            // The colour of an unconvolved alpha is convolved unpremultiplied.
            sum[0] += k * (p.r * 255.0 / p.a);
            sum[1] += k * (p.g * 255.0 / p.a);
            sum[2] += k * (p.b * 255.0 / p.a);
          }
        }
      // The sums are on the byte scale while bias is in units of 1, hence the factor 255.
      const auto channel = [&](int i) { return std::clamp(sum[i] * gain + bias * 255.0, 0.0, 255.0); };
      if (convolveAlpha) {
        const double a = channel(3);
        // Colour is limited to the new alpha to keep the pixel premultiplied: red 200 with alpha
        // 120 is stored as 120.
        out.at(x, y) = {byteOf(std::min(channel(0), a)), byteOf(std::min(channel(1), a)),
                        byteOf(std::min(channel(2), a)), byteOf(a)};
      } else {
        // Alpha is copied from the input pixel at the same place. Outside the input it is 0, so
        // the margin added for Decal stays transparent here.
        const double a = input.at(x, y).a;
        out.at(x, y) = {byteOf(channel(0) * a / 255), byteOf(channel(1) * a / 255), byteOf(channel(2) * a / 255),
                        static_cast<std::uint8_t>(a)};
      }
    }
  return out;
}

FilterImage lightingImage(const ImageFilter& node, const FilterImage& input, const IRect& area) {
  const IRect b = input.bounds;
  FilterImage out(b.intersect(area));
  if (out.empty()) return out;
  const double surfaceScale = node.params[0], constant = node.params[1];
  // The third parameter is optional, while the first two must be present.
  const double shininess = node.params.size() > 2 ? node.params[2] : 1;
  const bool specular = node.flag;
  const LightSource& light = node.light;
  const Vec3 lightColor{double(light.color[0]), double(light.color[1]), double(light.color[2])};
  // For a distant light this vector is a direction; for the other kinds it is a position in the
  // same space as the pixels.
  const Vec3 location{light.vector[0], light.vector[1], light.vector[2]};
  const Vec3 distantDirection = normalized(location);
  const Vec3 spotAxis = normalized({light.target[0] - location[0], light.target[1] - location[1], light.target[2] - location[2]});
  const double cosOuter = std::cos(double(light.cutoffAngle) * M_PI / 180.0);
  // The spot's edge is softened over this cosine range. A cutoff of 60 degrees gives cosOuter 0.5,
  // so the light rises from nothing at 0.5 to its full value at 0.516.
  const double cosInner = cosOuter + 0.016;
  const double spotExponent = std::clamp(double(light.falloffExponent), 1.0, 128.0);

  // Alpha serves as the height of the surface, from 0 to 1 before surfaceScale.
  const auto alpha = [&](std::int64_t x, std::int64_t y) { return input.at(x, y).a / 255.0; };
  // A derivative along one axis: central where both neighbours exist, otherwise one-sided and doubled; the
  // lines beside it count half as much as its own line, as far as they exist.
  const auto slope = [&](std::int64_t x, std::int64_t y, bool alongX) {
    const auto diff = [&](std::int64_t px, std::int64_t py) {
      const std::int64_t p = alongX ? px : py;
      // The neighbours are tested against the input's bounds, not against the computed area.
      // Reading past the edge would return alpha 0 and make a false cliff there.
      const bool before = alongX ? p - 1 >= b.left : p - 1 >= b.top;
      const bool after = alongX ? p + 1 < b.right : p + 1 < b.bottom;
      const auto at = [&](std::int64_t q) { return alongX ? alpha(q, py) : alpha(px, q); };
      if (before && after) return at(p + 1) - at(p - 1);
      // The doubling matches the two-pixel span of the central difference: on a ramp of 0.1 per
      // pixel both forms give 0.2. An image one pixel wide along the axis has no slope.
      if (after) return 2 * (at(p + 1) - at(p));
      if (before) return 2 * (at(p) - at(p - 1));
      return 0.0;
    };
    // Away from the edges the weights are 1, 2, 1 over 4. On a border line one side is absent and
    // the divisor is 3, so the average stays on the same scale.
    double sum = 2 * diff(x, y), weight = 2;
    const bool sideBefore = alongX ? y - 1 >= b.top : x - 1 >= b.left;
    const bool sideAfter = alongX ? y + 1 < b.bottom : x + 1 < b.right;
    if (sideBefore) sum += alongX ? diff(x, y - 1) : diff(x - 1, y), weight += 1;
    if (sideAfter) sum += alongX ? diff(x, y + 1) : diff(x + 1, y), weight += 1;
    return sum / weight;
  };

  for (std::int64_t y = out.bounds.top; y < out.bounds.bottom; ++y)
    for (std::int64_t x = out.bounds.left; x < out.bounds.right; ++x) {
      // The z component of 1 keeps the length above zero; a flat area gets the normal (0, 0, 1),
      // facing the viewer.
      const Vec3 normal = normalized({-surfaceScale * slope(x, y, true), -surfaceScale * slope(x, y, false), 1});
      const Vec3 surface{double(x), double(y), surfaceScale * alpha(x, y)};
      const Vec3 toLight = light.kind == LightSource::Kind::Distant
                               ? distantDirection
                               : normalized({location[0] - surface[0], location[1] - surface[1], location[2] - surface[2]});
      Vec3 color = lightColor;
      if (light.kind == LightSource::Kind::Spot) {
        // toLight points from the surface to the light and spotAxis from the light to its target,
        // so the sign is turned to give 1 on the axis.
        const double cosAngle = -dot(toLight, spotAxis);
        double scale = 0;
        if (cosAngle >= cosOuter) {
          scale = std::pow(cosAngle, spotExponent);
          // The ramp starts at 0 on the outer edge: with cosOuter 0.5, a cosine of 0.508 keeps
          // half of the light.
          if (cosAngle < cosInner) scale *= (cosAngle - cosOuter) / 0.016;
        }
        for (double& c : color) c *= scale;
      }
      double factor;
      if (specular) {
        // The vector halfway between the light and a viewer looking straight down the z axis; the
        // normal is compared with it for the highlight.
        const Vec3 half = normalized({toLight[0], toLight[1], toLight[2] + 1});
        factor = constant * std::pow(dot(normal, half), shininess);
      } else {
        factor = constant * dot(normal, toLight);
      }
      // Each channel is limited on its own: a bright light on a pale colour saturates some channels only.
      if (!(factor > 0)) factor = 0;
      // byteOf expects 0..255, so the light's colour is on that scale and a factor of 1 reproduces
      // it unchanged.
      const std::uint8_t r = byteOf(color[0] * factor), g = byteOf(color[1] * factor), bl = byteOf(color[2] * factor);
      // A highlight takes its largest channel as alpha, which keeps it premultiplied and lets it
      // be laid over other content. Diffuse light is opaque, even where it is black.
      out.at(x, y) = specular ? Rgba8{r, g, bl, std::max({r, g, bl})} : Rgba8{r, g, bl, 255};
    }
  return out;
}

FilterImage displacementImage(const ImageFilter& node, const FilterImage& color, const FilterImage& map,
                              const IRect& area) {
  // The map, not the colour image, decides which pixels exist in the result.
  FilterImage out(map.bounds.intersect(area));
  const double scale = node.params[0];
  // Returns the map's channel unpremultiplied on 0..255: red 64 at alpha 128 gives 128. A
  // transparent map pixel gives 0, which is a full negative shift and not the absence of one.
  const auto channel = [](Rgba8 p, ColorChannel c) -> double {
    if (c == ColorChannel::A) return p.a;
    if (p.a == 0) return 0;
    const std::uint8_t v = c == ColorChannel::R ? p.r : c == ColorChannel::G ? p.g : p.b;
    return std::min(255.0, std::floor(v * 255.0 / p.a + 0.5));
  };
  const auto shift = [&](double value) {
    // The middle of the channel range means no movement. With scale 10, value 255 shifts by 5, 128
    // by 0 and 0 by -5.
    const double d = std::floor(scale * (value / 255.0 - 0.5) + 0.5);
    if (std::isnan(d)) return std::int64_t{0};
    return static_cast<std::int64_t>(std::clamp(d, -2e9, 2e9));
  };
  for (std::int64_t y = out.bounds.top; y < out.bounds.bottom; ++y)
    for (std::int64_t x = out.bounds.left; x < out.bounds.right; ++x) {
      const Rgba8 m = map.at(x, y);
      // The colour is read through the bounds-checked const at(), so a shift past its edge yields
      // transparent.
      out.at(x, y) = color.at(x + shift(channel(m, node.xChannel)), y + shift(channel(m, node.yChannel)));
    }
  return out;
}

// The noise of SVG's turbulence primitive: the lattice of gradients its reference code builds from a seed,
// summed over octaves, with stitching that makes the tile an integral number of lattice periods.
class Noise {
 public:
  explicit Noise(const NoiseShader& shader) : shader_(shader) {
    long seed = std::lround(std::clamp(double(shader.seed), -2e9, 2e9));
    // The generator needs a seed from 1 to kRandM - 1. Zero becomes 1 and -5 becomes 6.
    if (seed <= 0) seed = -(seed % (kRandM - 1)) + 1;
    if (seed > kRandM - 1) seed = kRandM - 1;
    int i = 0;
    for (int k = 0; k < 4; ++k)
      for (i = 0; i < kB; ++i) {
        lattice_[i] = i;
        // Both gradients and the shuffle below draw from one running seed, so changing the order
        // or number of draws changes the pattern of every seed. A remainder of 384 gives (384 -
        // 256) / 256 = 0.5.
        for (int j = 0; j < 2; ++j) gradient_[k][i][j] = double(((seed = random(seed)) % (kB + kB)) - kB) / kB;
        const double s = std::sqrt(gradient_[k][i][0] * gradient_[k][i][0] + gradient_[k][i][1] * gradient_[k][i][1]);
        if (s > 0) gradient_[k][i][0] /= s, gradient_[k][i][1] /= s;
      }
    // Relies on i having left the loop above as kB: the shuffle swaps entries 255 down to 1 and
    // stops at 0.
    while (--i) {
      const int k = lattice_[i];
      const int j = static_cast<int>((seed = random(seed)) % kB);
      lattice_[i] = lattice_[j];
      lattice_[j] = k;
    }
    // Repeating the tables lets noise2 add two indices of up to 255 without masking again. The
    // order must ascend, because the last two passes read entries written by the first two.
    for (i = 0; i < kB + 2; ++i) {
      lattice_[kB + i] = lattice_[i];
      for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 2; ++j) gradient_[k][kB + i][j] = gradient_[k][i][j];
    }
    frequencyX_ = shader.baseFrequencyX;
    frequencyY_ = shader.baseFrequencyY;
    stitching_ = shader.tileWidth >= 1 && shader.tileHeight >= 1;
    if (stitching_) {
      const auto adjust = [](double frequency, double size) {
        // A zero frequency would end in 0 / 0 below.
        if (frequency == 0) return frequency;
        const double lo = std::floor(size * frequency) / size, hi = std::ceil(size * frequency) / size;
        // Picks the whole number of cells nearest by ratio. Size 100 and frequency 0.024 offer
        // 0.02 and 0.03; 1.2 is less than 1.25, so 0.02 wins. When lo is 0 the ratio is infinite
        // and hi is taken.
        return frequency / lo < hi / frequency ? lo : hi;
      };
      frequencyX_ = adjust(frequencyX_, shader.tileWidth);
      frequencyY_ = adjust(frequencyY_, shader.tileHeight);
    }
  }

  std::array<float, 4> at(double x, double y) const {
    Stitch stitch{};
    if (stitching_) {
      // Lattice counts beyond 2^40 never meet a lattice position we reach; the limit keeps 16 doublings in range.
      const auto cells = [](double v) { return static_cast<std::int64_t>(std::min(v + 0.5, 1099511627776.0)); };
      stitch.width = cells(shader_.tileWidth * frequencyX_);
      // noise2 offsets its positions by kPerlinN, so the wrap limit carries the same offset: a
      // tile of 3 cells wraps at 4099.
      stitch.wrapX = kPerlinN + stitch.width;
      stitch.height = cells(shader_.tileHeight * frequencyY_);
      stitch.wrapY = kPerlinN + stitch.height;
    }
    std::array<float, 4> color{};
    for (int channel = 0; channel < 4; ++channel) {
      // Each channel starts from a fresh copy, since the octaves double the values in it.
      Stitch s = stitch;
      double vx = x * frequencyX_, vy = y * frequencyY_, ratio = 1, sum = 0;
      for (int octave = 0; octave < shader_.octaves; ++octave) {
        const double n = noise2(channel, vx, vy, stitching_ ? &s : nullptr);
        sum += (shader_.fractal ? n : std::fabs(n)) / ratio;
        vx *= 2;
        vy *= 2;
        ratio *= 2;
        if (stitching_) {
          s.width *= 2;
          // Doubles only the part above the offset: 4099 for 3 cells becomes 4102 for 6.
          s.wrapX = 2 * s.wrapX - kPerlinN;
          s.height *= 2;
          s.wrapY = 2 * s.wrapY - kPerlinN;
        }
      }
      // Fractal sums are signed and centred on 0, so they are moved to centre on 0.5. With no
      // octaves this gives 0.5, and plain turbulence gives 0.
      const double value = shader_.fractal ? (sum + 1) / 2 : sum;
      color[static_cast<std::size_t>(channel)] = static_cast<float>(std::clamp(value, 0.0, 1.0));
    }
    return color;
  }

 private:
  static constexpr int kB = 0x100, kBM = 0xff, kPerlinN = 0x1000;
  static constexpr long kRandM = 2147483647, kRandA = 16807, kRandQ = 127773, kRandR = 2836;
  struct Stitch {
    std::int64_t width, height, wrapX, wrapY;
  };

  // Computes kRandA * seed modulo kRandM by splitting the seed at kRandQ, so that no intermediate
  // value exceeds 32 bits. It works because kRandA * kRandQ + kRandR equals kRandM.
  static long random(long seed) {
    long result = kRandA * (seed % kRandQ) - kRandR * (seed / kRandQ);
    if (result <= 0) result += kRandM;
    return result;
  }

  double noise2(int channel, double vx, double vy, const Stitch* stitch) const {
    // Far positions lose their fraction in a double anyway; limiting them (0 · ∞ included) keeps the int
    // conversion defined.
    const auto limited = [](double v) { return std::fabs(v) < 1e9 ? v : std::isnan(v) ? 0.0 : std::copysign(1e9, v); };
    // The offset makes truncation act as floor for positions down to -4096: -0.25 becomes 4095.75,
    // cell 4095 with fraction 0.75.
    double t = limited(vx) + kPerlinN;
    std::int64_t bx0 = static_cast<std::int64_t>(t), bx1 = bx0 + 1;
    const double rx0 = t - static_cast<double>(bx0), rx1 = rx0 - 1;
    t = limited(vy) + kPerlinN;
    std::int64_t by0 = static_cast<std::int64_t>(t), by1 = by0 + 1;
    const double ry0 = t - static_cast<double>(by0), ry1 = ry0 - 1;
    if (stitch) {
      // Both edges of the cell wrap separately. In a tile of 3 cells, bx0 4098 stays while bx1
      // 4099 becomes 4096, joining the last column to the first.
      if (bx0 >= stitch->wrapX) bx0 -= stitch->width;
      if (bx1 >= stitch->wrapX) bx1 -= stitch->width;
      if (by0 >= stitch->wrapY) by0 -= stitch->height;
      if (by1 >= stitch->wrapY) by1 -= stitch->height;
    }
    // Must follow the wrap tests, which need the unmasked positions.
    bx0 &= kBM, bx1 &= kBM, by0 &= kBM, by1 &= kBM;
    const int i = lattice_[bx0], j = lattice_[bx1];  // masked to the lattice above
    const int b00 = lattice_[i + by0], b10 = lattice_[j + by0], b01 = lattice_[i + by1], b11 = lattice_[j + by1];
    // Smooth weights with zero slope at both ends, so neighbouring cells join without creases:
    // 0.25 gives 0.15625 and 0.5 gives 0.5.
    const double sx = rx0 * rx0 * (3 - 2 * rx0), sy = ry0 * ry0 * (3 - 2 * ry0);
    const auto& g = gradient_[channel];
    // Each corner contributes its gradient dotted with the offset from that corner, so the noise
    // is 0 on the lattice points themselves.
    double u = rx0 * g[b00][0] + ry0 * g[b00][1], v = rx1 * g[b10][0] + ry0 * g[b10][1];
    const double a = u + sx * (v - u);
    u = rx0 * g[b01][0] + ry1 * g[b01][1];
    v = rx1 * g[b11][0] + ry1 * g[b11][1];
    const double bb = u + sx * (v - u);
    return a + sy * (bb - a);
  }

  NoiseShader shader_;
  int lattice_[kB + kB + 2] = {};
  double gradient_[4][kB + kB + 2][2] = {};
  double frequencyX_ = 0, frequencyY_ = 0;
  bool stitching_ = false;
};

// Builds all the tables for a single point; for many points keep one Noise, as noiseImage does.
std::array<float, 4> noiseAt(const NoiseShader& noise, double x, double y) { return Noise(noise).at(x, y); }

FilterImage noiseImage(const NoiseShader& shader, const IRect& area) {
  FilterImage out(area);
  if (out.empty()) return out;
  const Noise noise(shader);
  for (std::int64_t y = area.top; y < area.bottom; ++y)
    for (std::int64_t x = area.left; x < area.right; ++x) {
      // Sampled at the pixel's corner, as the reference code samples its points.
      const std::array<float, 4> c = noise.at(double(x), double(y));
      // The noise colour is unpremultiplied, so it is multiplied by its own alpha: 0.5 at alpha
      // 0.4 is stored as 0.2.
      out.at(x, y) = toRgba8({c[0] * c[3], c[1] * c[3], c[2] * c[3], c[3]});
    }
  return out;
}

}  // namespace tavrin::player::display
