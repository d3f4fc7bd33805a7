// Point-wise filter work: colour filters and the blend modes.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "display/FilterKernels.h"

namespace tavrin::player::display {
namespace {

using Float4 = std::array<float, 4>;

// NaN passes through std::clamp unchanged; unitByte turns it into 0 later.
float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

std::uint8_t unit8(float v) { return unitByte(v); }

// Unpremultiplied 0..1 colour of a premultiplied pixel; transparent pixels have no colour.
Float4 unpremultiply(Rgba8 p) {
  if (p.a == 0) return {0, 0, 0, 0};
  const float inverse = 1.0f / p.a;
  // The limit of 1 catches rounding and colour bytes larger than their alpha.
  return {std::min(p.r * inverse, 1.0f), std::min(p.g * inverse, 1.0f), std::min(p.b * inverse, 1.0f), p.a / 255.0f};
}

// Colour is limited before the multiplication, so no channel can exceed alpha: 1.4 at alpha 0.5 is
// stored as 0.5.
Rgba8 premultiply(const Float4& c) {
  const float a = clamp01(c[3]);
  return {unit8(clamp01(c[0]) * a), unit8(clamp01(c[1]) * a), unit8(clamp01(c[2]) * a), unit8(a)};
}

// The sRGB transfer curve and, below, its inverse: a straight line near black and a power curve
// above it. Both expect unpremultiplied values.
float srgbToLinear(float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }
float linearToSrgb(float c) { return c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f; }

// The W3C separable blend functions B(backdrop, source) on unpremultiplied components.
float hardLight(float cb, float cs) { return cs <= 0.5f ? cb * 2 * cs : cb + (2 * cs - 1) - cb * (2 * cs - 1); }
// Overlay is hard light with the two layers swapped. Modes without a case return the source
// colour.
float separable(BlendMode mode, float cb, float cs) {
  switch (mode) {
    case BlendMode::Overlay: return hardLight(cs, cb);
    case BlendMode::Darken: return std::min(cb, cs);
    case BlendMode::Lighten: return std::max(cb, cs);
    case BlendMode::ColorDodge:
      // The order of the tests decides the corner case: a black backdrop stays black even under a
      // white source. The second test prevents a division by zero.
      if (cb == 0) return 0;
      if (cs >= 1) return 1;
      return std::min(1.0f, cb / (1 - cs));
    case BlendMode::ColorBurn:
      // Mirrors the dodge: a white backdrop stays white even under a black source. Otherwise cb
      // 0.8 and cs 0.5 give 1 - 0.4 = 0.6.
      if (cb >= 1) return 1;
      if (cs <= 0) return 0;
      return 1 - std::min(1.0f, (1 - cb) / cs);
    case BlendMode::HardLight: return hardLight(cb, cs);
    case BlendMode::SoftLight: {
      if (cs <= 0.5f) return cb - (1 - 2 * cs) * cb * (1 - cb);
      // The two branches meet at 0.25, where both give 0.5.
      const float d = cb <= 0.25f ? ((16 * cb - 12) * cb + 4) * cb : std::sqrt(cb);
      return cb + (2 * cs - 1) * (d - cb);
    }
    case BlendMode::Difference: return std::fabs(cb - cs);
    case BlendMode::Exclusion: return cb + cs - 2 * cb * cs;
    case BlendMode::Multiply: return cb * cs;
    default: return cs;
  }
}

using Rgb = std::array<float, 3>;
float lum(const Rgb& c) { return 0.3f * c[0] + 0.59f * c[1] + 0.11f * c[2]; }
// Pulls channels outside 0..1 towards the luminosity l, which stays the same. Red 1.2 with green
// and blue 0.6 has l 0.78 and becomes 1.0 with about 0.686 twice. l, n and x must be taken before
// the loop changes c.
Rgb clipColor(Rgb c) {
  const float l = lum(c);
  const float n = std::min({c[0], c[1], c[2]}), x = std::max({c[0], c[1], c[2]});
  for (float& v : c) {
    if (n < 0) v = l + (v - l) * l / (l - n);
    if (x > 1) v = l + (v - l) * (1 - l) / (x - l);
  }
  return c;
}
Rgb setLum(Rgb c, float l) {
  // The weights in lum add up to 1, so adding d to each channel moves the luminosity by exactly d.
  // The result may leave 0..1, hence clipColor.
  const float d = l - lum(c);
  for (float& v : c) v += d;
  return clipColor(c);
}
float sat(const Rgb& c) { return std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]}); }
Rgb setSat(Rgb c, float s) {
  // Sorts pointers, not values, so the writes below land in the right channels of c.
  std::array<float*, 3> order{&c[0], &c[1], &c[2]};
  std::sort(order.begin(), order.end(), [](float* a, float* b) { return *a < *b; });
  float &cmin = *order[0], &cmid = *order[1], &cmax = *order[2];
  if (cmax > cmin) {
    // The middle value must be scaled before the other two are overwritten. For (0.2, 0.6, 1.0)
    // and s 0.4 the result is (0, 0.2, 0.4).
    cmid = (cmid - cmin) * s / (cmax - cmin);
    cmax = s;
  } else {
    cmid = cmax = 0;
  }
  cmin = 0;
  return c;
}
Rgb nonSeparable(BlendMode mode, const Rgb& cb, const Rgb& cs) {
  switch (mode) {
    // setSat disturbs the luminosity, so setLum has to come last to restore the backdrop's.
    case BlendMode::Hue: return setLum(setSat(cs, sat(cb)), lum(cb));
    case BlendMode::Saturation: return setLum(setSat(cb, sat(cs)), lum(cb));
    case BlendMode::Color: return setLum(cs, lum(cb));
    default: return setLum(cb, lum(cs));
  }
}

}  // namespace


ColorFilter ColorFilter::Matrix(const std::array<float, 20>& rows) {
  ColorFilter filter;
  filter.kind = Kind::Matrix;
  filter.matrix = rows;
  return filter;
}

ColorFilter ColorFilter::TableARGB(const std::uint8_t alpha[256], const std::uint8_t red[256],
                                   const std::uint8_t green[256], const std::uint8_t blue[256]) {
  ColorFilter filter;
  filter.kind = Kind::Table;
  // The order alpha, red, green, blue is what apply() indexes by, in blocks of 256.
  std::memcpy(filter.table.data(), alpha, 256);
  std::memcpy(filter.table.data() + 256, red, 256);
  std::memcpy(filter.table.data() + 512, green, 256);
  std::memcpy(filter.table.data() + 768, blue, 256);
  return filter;
}

Rgba8 ColorFilter::apply(Rgba8 p) const {
  switch (kind) {
    case Kind::Matrix: {
      const Float4 c = unpremultiply(p);
      Float4 out;
      for (std::size_t row = 0; row < 4; ++row) {
        const float* m = &matrix[row * 5];
        // Each row holds four factors and an offset in 0..1 units. A transparent pixel enters as
        // zeros, so the offsets alone can make it visible.
        out[row] = clamp01(m[0] * c[0] + m[1] * c[1] + m[2] * c[2] + m[3] * c[3] + m[4]);
      }
      return premultiply(out);
    }
    case Kind::Table: {
      const auto unpremultiplied = [&](std::uint8_t v) -> std::uint8_t {
        // Integer division rounded to nearest: 64 at alpha 128 gives 16384 / 128 = 128.
        return p.a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255, (v * 255 + p.a / 2) / p.a));
      };
      const int a = table[p.a];
      const auto lookup = [&](std::size_t which, std::uint8_t v) {
        // The tables work on unpremultiplied values, so the result is multiplied by the new alpha,
        // not the old one.
        return static_cast<std::uint8_t>((table[which * 256 + unpremultiplied(v)] * a + 127) / 255);
      };
      return {lookup(1, p.r), lookup(2, p.g), lookup(3, p.b), static_cast<std::uint8_t>(a)};
    }
    case Kind::SrgbToLinear:
    case Kind::LinearToSrgb: {
      Float4 c = unpremultiply(p);
      for (int i = 0; i < 3; ++i) c[i] = kind == Kind::SrgbToLinear ? srgbToLinear(c[i]) : linearToSrgb(c[i]);
      c[3] = p.a / 255.0f;
      return premultiply(c);
    }
    case Kind::Luma: {
      // Alpha becomes the luminance of the colour as stored; the input's alpha takes no further part.
      const float luma = (0.2126f * p.r + 0.7152f * p.g + 0.0722f * p.b) / 255.0f;
      return {0, 0, 0, unit8(luma)};
    }
  }
  return p;
}

std::array<float, 4> blendPixel(BlendMode mode, const Float4& s, const Float4& d) {
  const float sa = s[3], da = d[3];
  Float4 out{};
  // Runs over alpha as well: on premultiplied values these modes use the same formula for all four
  // components.
  const auto each = [&](auto f) {
    for (int i = 0; i < 4; ++i) out[i] = f(s[i], d[i]);
  };
  switch (mode) {
    case BlendMode::Clear: return {0, 0, 0, 0};
    case BlendMode::Src: return s;
    case BlendMode::Dst: return d;
    case BlendMode::SrcOver: each([&](float x, float y) { return x + y * (1 - sa); }); return out;
    case BlendMode::DstOver: each([&](float x, float y) { return y + x * (1 - da); }); return out;
    case BlendMode::SrcIn: each([&](float x, float) { return x * da; }); return out;
    case BlendMode::DstIn: each([&](float, float y) { return y * sa; }); return out;
    case BlendMode::SrcOut: each([&](float x, float) { return x * (1 - da); }); return out;
    case BlendMode::DstOut: each([&](float, float y) { return y * (1 - sa); }); return out;
    case BlendMode::SrcATop: each([&](float x, float y) { return x * da + y * (1 - sa); }); return out;
    case BlendMode::DstATop: each([&](float x, float y) { return y * sa + x * (1 - da); }); return out;
    case BlendMode::Xor: each([&](float x, float y) { return x * (1 - da) + y * (1 - sa); }); return out;
    case BlendMode::Plus: each([](float x, float y) { return std::min(x + y, 1.0f); }); return out;
    case BlendMode::Modulate: each([](float x, float y) { return x * y; }); return out;
    case BlendMode::Screen: each([](float x, float y) { return x + y - x * y; }); return out;
    default: break;
  }
  // Coverage of the two layers together: 0.5 and 0.5 give 0.75.
  const float alpha = sa + da - sa * da;
  // The blend functions need unpremultiplied colour; a transparent layer counts as black to avoid
  // dividing by zero.
  const Rgb cs{sa > 0 ? s[0] / sa : 0, sa > 0 ? s[1] / sa : 0, sa > 0 ? s[2] / sa : 0};
  const Rgb cb{da > 0 ? d[0] / da : 0, da > 0 ? d[1] / da : 0, da > 0 ? d[2] / da : 0};
  Rgb mixed;
  // Depends on the order of the enum: Hue and every mode after it are treated as non-separable.
  if (mode >= BlendMode::Hue) {
    mixed = nonSeparable(mode, cb, cs);
  } else {
    for (int i = 0; i < 3; ++i) mixed[i] = separable(mode, cb[i], cs[i]);
  }
  // Adds the source where it lies alone, the backdrop where it lies alone, and the mixed colour
  // where they overlap. With both alphas 0.5 the mixed colour weighs 0.25.
  for (int i = 0; i < 3; ++i) out[i] = s[i] * (1 - da) + d[i] * (1 - sa) + sa * da * mixed[i];
  out[3] = alpha;
  return out;
}

}  // namespace tavrin::player::display
