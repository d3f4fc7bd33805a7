// Gaussian blur (exact kernel below sigma 2, three box passes above) and morphology, with transparent edges.
// Neither costs more for a larger sigma or radius than for one that spans the whole image.
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#define TAVRIN_BLUR_AVX2 1
#include <immintrin.h>
#endif

#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>

#include "display/FilterKernels.h"

namespace tavrin::player::display {
namespace {

// Three boxes as [x − lo, x + hi]; their composition approximates the Gaussian.
struct Boxes {
  std::array<std::int64_t, 3> lo{}, hi{};
  std::int64_t reachLeft() const { return lo[0] + lo[1] + lo[2]; }
  std::int64_t reachRight() const { return hi[0] + hi[1] + hi[2]; }
  // The product of the three widths: what the composed sums are divided by.
  double widths() const { return double(lo[0] + hi[0] + 1) * double(lo[1] + hi[1] + 1) * double(lo[2] + hi[2] + 1); }
};

// Box widths beyond this cover any image we compute many times over; the result is then zero everywhere.
constexpr double kMaxBoxWidth = 68719476736.0;  // 2^36

Boxes boxesFor(float sigma) {
  const double width = std::min(std::floor(double(sigma) * 3.0 * std::sqrt(2.0 * M_PI) / 4.0 + 0.5), kMaxBoxWidth);
  const auto d = static_cast<std::int64_t>(width);
  Boxes boxes;
  if (d % 2 == 1) {
    boxes.lo.fill((d - 1) / 2);
    boxes.hi.fill((d - 1) / 2);
  } else {
    // Two boxes of width d, one each side of the pixel, then one of width d + 1 centred on it.
    boxes.lo = {d / 2, d / 2 - 1, d / 2};
    boxes.hi = {d / 2 - 1, d / 2, d / 2};
  }
  return boxes;
}

bool useGaussian(float sigma, BlurMethod method) {
  const bool automatic = method == BlurMethod::Automatic || method == BlurMethod::Baseline;
  return method == BlurMethod::Gaussian || (automatic && sigma < 2.0f);
}

std::int64_t reachOf(float sigma, BlurMethod method) {
  if (sigma <= 0) return 0;
  if (useGaussian(sigma, method)) return static_cast<std::int64_t>(std::ceil(3.0 * double(sigma)));
  const Boxes b = boxesFor(sigma);
  return std::max(b.reachLeft(), b.reachRight());
}

// A composed box sum to a byte: the paths that make the same sum must round it alike.
inline std::uint8_t scaledByte(float sum, float inverse) {
  const float v = std::min(sum * inverse + 0.5f, 255.0f);
  return static_cast<std::uint8_t>(static_cast<std::int32_t>(v));
}

std::uint8_t roundByte(double value) {
  return static_cast<std::uint8_t>(std::clamp(std::floor(value + 0.5), 0.0, 255.0));
}

// One line of pixels: count pixels from first, step apart.
struct Line {
  const Rgba8* first;
  std::ptrdiff_t step;
  std::int64_t start, count;  // position of the first pixel, and how many
};
struct OutLine {
  Rgba8* first;
  std::ptrdiff_t step;
  std::int64_t start, count;
};

void gaussianLine(const Line& in, const OutLine& out, const std::vector<float>& weights, std::int64_t radius) {
  for (std::int64_t j = 0; j < out.count; ++j) {
    const std::int64_t x = out.start + j;
    const std::int64_t from = std::max(x - radius, in.start), to = std::min(x + radius, in.start + in.count - 1);
    float sum[4] = {0, 0, 0, 0};
    for (std::int64_t i = from; i <= to; ++i) {
      const Rgba8& p = in.first[(i - in.start) * in.step];
      const float w = weights[static_cast<std::size_t>(i - x + radius)];
      sum[0] += w * p.r;
      sum[1] += w * p.g;
      sum[2] += w * p.b;
      sum[3] += w * p.a;
    }
    out.first[j * out.step] = {roundByte(sum[0]), roundByte(sum[1]), roundByte(sum[2]), roundByte(sum[3])};
  }
}

// The three boxes through the third running sum S3 of the line: the composed box sum at x is a signed sum of
// S3 at eight shifted positions, and beyond the line S3 is a quadratic, so any width costs the same.
template <typename Acc>
void boxSumsLine(const Line& in, const OutLine& out, const Boxes& boxes, std::vector<Acc>& table) {
  const std::int64_t a = in.start, n = in.count;
  table.resize(static_cast<std::size_t>(n) * 4);
  Acc s1[4] = {0, 0, 0, 0}, s2[4] = {0, 0, 0, 0}, s3[4] = {0, 0, 0, 0};
  for (std::int64_t k = 0; k < n; ++k) {
    const Rgba8& p = in.first[k * in.step];
    const std::uint8_t v[4] = {p.r, p.g, p.b, p.a};
    for (int lane = 0; lane < 4; ++lane) {
      s1[lane] += v[lane];
      s2[lane] += s1[lane];
      s3[lane] += s2[lane];
      table[static_cast<std::size_t>(k * 4 + lane)] = s3[lane];
    }
  }
  const auto s3At = [&](std::int64_t x, int lane) -> Acc {
    if (x < a) return 0;
    if (x < a + n) return table[static_cast<std::size_t>((x - a) * 4 + lane)];
    const Acc m = static_cast<Acc>(x - (a + n - 1));
    return s3[lane] + m * s2[lane] + s1[lane] * (m * (m + 1) / 2);
  };
  std::array<std::int64_t, 8> shifts{};
  std::array<int, 8> signs{};
  for (int e = 0; e < 8; ++e) {
    std::int64_t shift = 0;
    int sign = 1;
    for (int k = 0; k < 3; ++k) {
      if (e & (1 << k)) {
        shift += -boxes.lo[static_cast<std::size_t>(k)] - 1;
        sign = -sign;
      } else {
        shift += boxes.hi[static_cast<std::size_t>(k)];
      }
    }
    shifts[static_cast<std::size_t>(e)] = shift;
    signs[static_cast<std::size_t>(e)] = sign;
  }
  const float inverse = 1.0f / static_cast<float>(boxes.widths());
  for (std::int64_t j = 0; j < out.count; ++j) {
    const std::int64_t x = out.start + j;
    std::uint8_t result[4];
    for (int lane = 0; lane < 4; ++lane) {
      Acc sum = 0;
      for (std::size_t e = 0; e < 8; ++e) {
        const Acc term = s3At(x + shifts[e], lane);
        sum = signs[e] > 0 ? sum + term : sum - term;
      }
      result[lane] = scaledByte(static_cast<float>(sum), inverse);
    }
    out.first[j * out.step] = {result[0], result[1], result[2], result[3]};
  }
}

using U32x4 = std::uint32_t __attribute__((vector_size(16)));
using I32x4 = std::int32_t __attribute__((vector_size(16)));
using F32x4 = float __attribute__((vector_size(16)));

inline U32x4 widened(const Rgba8* p) {
#ifdef __SSE2__
  std::int32_t bits;
  std::memcpy(&bits, p, sizeof bits);
  const __m128i zero = _mm_setzero_si128();
  return U32x4(_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(bits), zero), zero));
#else
  return U32x4{p->r, p->g, p->b, p->a};
#endif
}

// The same rounding as scaledByte, four lanes at once. Sums known to stay below 2^31 convert as signed,
// which is one instruction where unsigned takes several; the float is the same.
template <bool BelowTwoToThe31>
inline F32x4 scaledLanes(U32x4 v, float inverse) {
  const F32x4 sum = BelowTwoToThe31 ? __builtin_convertvector(I32x4(v), F32x4) : __builtin_convertvector(v, F32x4);
  return sum * inverse + 0.5f;
}

// Pixels written as one 32-bit store (or, for four adjacent ones, one 128-bit store).
template <bool BelowTwoToThe31>
inline void storeScaled(U32x4 v, float inverse, Rgba8* to) {
  const F32x4 f = scaledLanes<BelowTwoToThe31>(v, inverse);
#ifdef __SSE2__
  // A scaled sum is at most 255 and a little float error: the saturating packs make the cap at 255 that
  // the scalar rounding takes with a minimum.
  const __m128i q = _mm_cvttps_epi32(__m128(f));
  const __m128i words = _mm_packs_epi32(q, q);
  const std::int32_t bits = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
  std::memcpy(to, &bits, sizeof bits);
#else
  const F32x4 top{255.0f, 255.0f, 255.0f, 255.0f};
  const I32x4 q = __builtin_convertvector(f > top ? top : f, I32x4);
  *to = {static_cast<std::uint8_t>(q[0]), static_cast<std::uint8_t>(q[1]), static_cast<std::uint8_t>(q[2]),
         static_cast<std::uint8_t>(q[3])};
#endif
}

template <bool BelowTwoToThe31>
inline void storeScaledFour(const U32x4* v, float inverse, Rgba8* to) {
#ifdef __SSE2__
  const __m128i q0 = _mm_cvttps_epi32(__m128(scaledLanes<BelowTwoToThe31>(v[0], inverse)));
  const __m128i q1 = _mm_cvttps_epi32(__m128(scaledLanes<BelowTwoToThe31>(v[1], inverse)));
  const __m128i q2 = _mm_cvttps_epi32(__m128(scaledLanes<BelowTwoToThe31>(v[2], inverse)));
  const __m128i q3 = _mm_cvttps_epi32(__m128(scaledLanes<BelowTwoToThe31>(v[3], inverse)));
  const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(q0, q1), _mm_packs_epi32(q2, q3));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes);
#else
  for (int k = 0; k < 4; ++k) storeScaled<BelowTwoToThe31>(v[k], inverse, to + k);
#endif
}

// The three boxes in 32-bit lanes, for widths whose composed sums fit (d ≤ 255), over S lines at once: the
// lines' pixels at one position sit side by side, so a vertical pass runs over a strip of S columns read
// row by row. One sweep runs the three boxes as sliding sums in a cascade, each remembering the values that
// leave its window in a small ring; wrapping sums are harmless, since every window sum is below 2^32.
// Adjacent: the S lines are S neighbouring columns, whose results store(position, 0) onwards takes at once.
template <std::int64_t S, bool Adjacent = false>
class BoxRuns {
 public:
  explicit BoxRuns(const Boxes& boxes)
      : boxes_(boxes),
        inverse_(1.0f / static_cast<float>(boxes.widths())),
        belowTwoToThe31_(255.0 * boxes.widths() < 2147483648.0) {
    for (std::size_t k = 0; k < 3; ++k) {
      width_[k] = boxes.lo[k] + boxes.hi[k] + 1;
      std::int64_t ring = 1;
      while (ring <= width_[k]) ring *= 2;
      mask_[k] = ring - 1;
      rings_[k].reset(new U32x4[static_cast<std::size_t>(ring * S)]);
    }
  }

  // Positions [start, start + count) of the S lines, read at pixel(position, line) (a pointer); the results
  // at [outStart, outStart + outCount) go to store(position, line) (a pointer). Beyond the count the lines
  // are transparent.
  template <class Pixel, class Store>
  void run(std::int64_t start, std::int64_t count, std::int64_t outStart, std::int64_t outCount, Pixel&& pixel,
           Store&& store) {
    // Only the input the output reaches is read: the work follows the destination, not the source.
    const std::int64_t from = std::max(start, outStart - boxes_.reachLeft());
    const std::int64_t to = std::min(start + count, outStart + outCount + boxes_.reachRight());
    const U32x4 zero{0, 0, 0, 0};
    if (from >= to) {
      for (std::int64_t j = 0; j < outCount; ++j)
        for (std::int64_t l = 0; l < S; ++l) *store(outStart + j, l) = Rgba8{};
      return;
    }
    // Step t enters the input at t; the third sum is then the composed box at t − reachRight. Before the
    // first step everything is zero, as the line is before `from`.
    const std::int64_t lag = boxes_.reachRight();
    const std::int64_t first = std::min(from, outStart + lag), last = outStart + outCount + lag;
    for (std::size_t k = 0; k < 3; ++k) std::fill(rings_[k].get(), rings_[k].get() + (mask_[k] + 1) * S, zero);
    U32x4 s1[S], s2[S], s3[S];
    for (std::int64_t l = 0; l < S; ++l) s1[l] = s2[l] = s3[l] = zero;
    U32x4* r1 = rings_[0].get();
    U32x4* r2 = rings_[1].get();
    U32x4* r3 = rings_[2].get();
    for (std::int64_t t = first; t < last; ++t) {
      const bool inside = t >= from && t < to;
      U32x4* in1 = r1 + (t & mask_[0]) * S;
      const U32x4* out1 = r1 + ((t - width_[0]) & mask_[0]) * S;
      U32x4* in2 = r2 + (t & mask_[1]) * S;
      const U32x4* out2 = r2 + ((t - width_[1]) & mask_[1]) * S;
      U32x4* in3 = r3 + (t & mask_[2]) * S;
      const U32x4* out3 = r3 + ((t - width_[2]) & mask_[2]) * S;
#pragma GCC unroll 8
      for (std::int64_t l = 0; l < S; ++l) {
        const U32x4 x = inside ? widened(pixel(t, l)) : zero;
        s1[l] += x - out1[l];
        in1[l] = x;
        s2[l] += s1[l] - out2[l];
        in2[l] = s1[l];
        s3[l] += s2[l] - out3[l];
        in3[l] = s2[l];
      }
      const std::int64_t p = t - lag;
      if (p < outStart) continue;
      if (belowTwoToThe31_) {
        storeAll<true>(s3, store(p, 0), [&](std::int64_t l) { return store(p, l); });
      } else {
        storeAll<false>(s3, store(p, 0), [&](std::int64_t l) { return store(p, l); });
      }
    }
  }

 private:
  template <bool BelowTwoToThe31, class Line>
  void storeAll(const U32x4* sums, Rgba8* first, Line&& line) const {
    if constexpr (Adjacent && S % 4 == 0) {
      for (std::int64_t l = 0; l < S; l += 4) storeScaledFour<BelowTwoToThe31>(sums + l, inverse_, first + l);
    } else {
      for (std::int64_t l = 0; l < S; ++l) storeScaled<BelowTwoToThe31>(sums[l], inverse_, line(l));
    }
  }

  Boxes boxes_;
  float inverse_;
  bool belowTwoToThe31_;
  std::int64_t width_[3] = {};
  std::int64_t mask_[3] = {};
  std::unique_ptr<U32x4[]> rings_[3];
};

#ifdef TAVRIN_BLUR_AVX2
// The box runs again for eight lines at once in AVX2 registers, chosen at run time: the same wrapping sums
// and the same rounding as BoxRuns, so the images are identical. Only these functions use AVX2; nothing
// here may be reached on a processor without it.
#define TAVRIN_AVX2 __attribute__((target("avx2")))
#define TAVRIN_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

bool hasAvx2() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}

// scaledLanes for eight lanes. Unsigned sums convert in two 16-bit halves: each half is exact and the one
// addition rounds, which gives the float a direct conversion gives.
template <bool BelowTwoToThe31>
TAVRIN_AVX2_INLINE __m256i scaled8(__m256i sum, __m256 inverse) {
  __m256 f;
  if constexpr (BelowTwoToThe31) {
    f = _mm256_cvtepi32_ps(sum);
  } else {
    const __m256 high = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(sum, 16)), _mm256_set1_ps(65536.0f));
    f = _mm256_add_ps(high, _mm256_cvtepi32_ps(_mm256_and_si256(sum, _mm256_set1_epi32(0xffff))));
  }
  return _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(f, inverse), _mm256_set1_ps(0.5f)));
}

// The eight lines' composed sums (lines k and k + 4 in vector k) to eight pixels in order, saturating as
// storeScaled does.
template <bool BelowTwoToThe31>
TAVRIN_AVX2_INLINE __m256i narrow8(const __m256i (&sums)[4], __m256 inverse) {
  const __m256i words0 =
      _mm256_packs_epi32(scaled8<BelowTwoToThe31>(sums[0], inverse), scaled8<BelowTwoToThe31>(sums[1], inverse));
  const __m256i words1 =
      _mm256_packs_epi32(scaled8<BelowTwoToThe31>(sums[2], inverse), scaled8<BelowTwoToThe31>(sums[3], inverse));
  return _mm256_packus_epi16(words0, words1);
}

// Eight rows of eight pixels turned about the diagonal: row l's pixel k becomes vector k's pixel l.
TAVRIN_AVX2_INLINE void transpose8(__m256i (&r)[8]) {
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

TAVRIN_AVX2_INLINE std::int32_t bitsOf(const Rgba8* p) {
  std::int32_t bits;
  std::memcpy(&bits, p, sizeof bits);
  return bits;
}

// Where eight lines run: the input positions [from, to) (transparent around them), the steps [first, last),
// the results at [outStart, last − lag).
struct Span8 {
  std::int64_t start, from, to, first, last, lag, outStart;
};

class BoxRuns8 {
 public:
  // Columns: rows this far ahead are fetched early, each being on a page of its own, where the hardware's
  // prefetching stops.
  static constexpr std::int64_t kAhead = 16;
  // Rows: pixels this far ahead are fetched early.
  static constexpr std::int64_t kRowAhead = 64;
  // Columns are taken in strips of up to this many groups of eight, read row by row: each row of a strip is
  // then whole cache lines, and its page is looked up once for all of them.
  static constexpr std::int64_t kGroups = 16;
  static constexpr std::int64_t kRows = 4;

  explicit BoxRuns8(const Boxes& boxes, std::int64_t groups = 1)
      : boxes_(boxes),
        inverse_(1.0f / static_cast<float>(boxes.widths())),
        belowTwoToThe31_(255.0 * boxes.widths() < 2147483648.0),
        groups_(groups),
        states_(new StateStore[static_cast<std::size_t>(groups)]) {
    std::int64_t ring = 1;
    for (std::size_t k = 0; k < 3; ++k) {
      width_[k] = boxes.lo[k] + boxes.hi[k] + 1;
      while (ring <= width_[k]) ring *= 2;
    }
    mask_ = ring - 1;
    short_ = width_[0] <= 128;
    // One group steps once a slot and finds it with a mask; many share the slot's index computation, and a
    // ring no longer than it must be keeps them in the cache.
    slots_ = groups == 1 ? ring : slotsFor(boxes);
    ringSize_ = static_cast<std::size_t>(slots_ * groups * kSlot);
    ring_.reset(new Lanes[ringSize_]);
  }

  // The slots a ring of many groups has, and the bytes each group of eight columns takes of it.
  static std::int64_t slotsFor(const Boxes& boxes) {
    std::int64_t widest = 0;
    for (std::size_t k = 0; k < 3; ++k) widest = std::max(widest, boxes.lo[k] + boxes.hi[k] + 1);
    return widest + 1;
  }
  static std::int64_t ringBytesPerGroup(const Boxes& boxes) {
    return slotsFor(boxes) * kSlot * static_cast<std::int64_t>(sizeof(__m256i));
  }

  // groups · 8 columns side by side (groups at most the constructor's): in points at the pixels of position
  // start, out at those of outStart, each a stride of pixels from the next position's.
  TAVRIN_AVX2 void columns(const Rgba8* in, std::ptrdiff_t inStride, std::int64_t start, std::int64_t count,
                           Rgba8* out, std::ptrdiff_t outStride, std::int64_t outStart, std::int64_t outCount,
                           std::int64_t groups) {
    Strided rows{in, inStride, start, groups * 8 * static_cast<std::int64_t>(sizeof(Rgba8))};
    columnsFrom(rows, start, count, out, outStride, outStart, outCount, groups);
  }

  // The same with the lines' pixels at position t from rows(t), asked for in increasing t.
  template <class Rows>
  TAVRIN_AVX2 void columnsFrom(Rows& rows, std::int64_t start, std::int64_t count, Rgba8* out,
                               std::ptrdiff_t outStride, std::int64_t outStart, std::int64_t outCount,
                               std::int64_t groups) {
    Span8 s;
    if (!span(start, count, outStart, outCount, s)) {
      for (std::int64_t j = 0; j < outCount; ++j) std::fill_n(out + j * outStride, 8 * groups, Rgba8{});
      return;
    }
    if (short_ && belowTwoToThe31_) return columnsAs<true, true>(rows, out, outStride, s, groups);
    if (short_) return columnsAs<false, true>(rows, out, outStride, s, groups);
    if (belowTwoToThe31_) return columnsAs<true, false>(rows, out, outStride, s, groups);
    columnsAs<false, false>(rows, out, outStride, s, groups);
  }

  // Eight rows, each a stride of pixels from the last: in and out point at the first row's pixels of
  // positions start and outStart. Only for runs made for one group.
  TAVRIN_AVX2 void rows(const Rgba8* in, std::ptrdiff_t inStride, std::int64_t start, std::int64_t count, Rgba8* out,
                        std::ptrdiff_t outStride, std::int64_t outStart, std::int64_t outCount) {
    Span8 s;
    if (!span(start, count, outStart, outCount, s)) {
      for (int l = 0; l < 8; ++l) std::fill_n(out + l * outStride, outCount, Rgba8{});
      return;
    }
    if (short_ && belowTwoToThe31_) return rowsAs<true, true>(in, inStride, out, outStride, s);
    if (short_) return rowsAs<false, true>(in, inStride, out, outStride, s);
    if (belowTwoToThe31_) return rowsAs<true, false>(in, inStride, out, outStride, s);
    rowsAs<false, false>(in, inStride, out, outStride, s);
  }

 private:
  // The first sums in 16-bit lanes (they stay below 255 · 256), lines k, k + 1, k + 4 and k + 5 in s1[k / 2];
  // the others in 32-bit lanes, lines k and k + 4 in vector k.
  struct State {
    __m256i s1[2], s2[4], s3[4];
  };
  // Storage for vectors; a template argument would drop __m256i's alignment.
  struct alignas(32) Lanes {
    std::uint32_t v[8];
  };
  struct alignas(32) StateStore {
    std::uint32_t v[8 * 10];
  };
  // The three rings share one index: a step's slot holds, per group, the entering pixels as bytes (what
  // the first box lets go of later), then the two vectors of the first sums, then the four of the second.
  static constexpr std::int64_t kSlot = 7;

  bool span(std::int64_t start, std::int64_t count, std::int64_t outStart, std::int64_t outCount, Span8& s) const {
    s.start = start;
    s.from = std::max(start, outStart - boxes_.reachLeft());
    s.to = std::min(start + count, outStart + outCount + boxes_.reachRight());
    s.lag = boxes_.reachRight();
    s.first = std::min(s.from, outStart + s.lag);
    s.last = outStart + outCount + s.lag;
    s.outStart = outStart;
    return s.from < s.to;
  }

  void reset() {
    std::memset(ring_.get(), 0, ringSize_ * sizeof(Lanes));
    std::memset(states_.get(), 0, static_cast<std::size_t>(groups_) * sizeof(StateStore));
  }

  // Where step t stores what enters the rings and reads what leaves each, for the first of the groups.
  // Taken apart into locals by the loops: stores through vector pointers may alias any member.
  struct Slots {
    __m256i* in;
    const __m256i *out1, *out2, *out3;
  };
  template <std::int64_t Groups>
  struct Rings {
    __m256i* base;
    std::int64_t mask, slots, width1, width2, width3, groups;
    TAVRIN_AVX2_INLINE std::int64_t slot(std::int64_t t) const {
      if constexpr (Groups == 1) return t & mask;
      const std::int64_t r = t % slots;
      return r < 0 ? r + slots : r;
    }
    TAVRIN_AVX2_INLINE Slots at(std::int64_t t) const {
      const std::int64_t stride = (Groups > 0 ? Groups : groups) * kSlot;
      return {base + slot(t) * stride, base + slot(t - width1) * stride, base + slot(t - width2) * stride,
              base + slot(t - width3) * stride};
    }
  };
  template <std::int64_t Groups>
  Rings<Groups> rings(std::int64_t groups) {
    return {reinterpret_cast<__m256i*>(ring_.get()), mask_, slots_, width_[0], width_[1], width_[2], groups};
  }

  // Group g's step: pixels (one per line) enter; state.s3 is then the composed box lag positions back.
  // Short: the first box is at most 128 wide, so the change of a first sum over the second box's width
  // fits a signed 16-bit lane.
  template <bool Short>
  TAVRIN_AVX2_INLINE static void step(State& state, __m256i pixels, const Slots& at, std::int64_t g) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i* in = at.in + g * kSlot;
    const __m256i leaving = at.out1[g * kSlot];
    in[0] = pixels;
    const __m256i* out2 = at.out2 + g * kSlot + 1;
    const __m256i* out3 = at.out3 + g * kSlot + 3;
    __m256i change[4];
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
      const __m256i entering = h == 0 ? _mm256_unpacklo_epi8(pixels, zero) : _mm256_unpackhi_epi8(pixels, zero);
      const __m256i left = h == 0 ? _mm256_unpacklo_epi8(leaving, zero) : _mm256_unpackhi_epi8(leaving, zero);
      state.s1[h] = _mm256_add_epi16(state.s1[h], _mm256_sub_epi16(entering, left));
      in[1 + h] = state.s1[h];
      if constexpr (Short) {
        const __m256i d = _mm256_sub_epi16(state.s1[h], out2[h]);
        const __m256i sign = _mm256_srai_epi16(d, 15);
        change[2 * h] = _mm256_unpacklo_epi16(d, sign);
        change[2 * h + 1] = _mm256_unpackhi_epi16(d, sign);
      } else {
        change[2 * h] =
            _mm256_sub_epi32(_mm256_unpacklo_epi16(state.s1[h], zero), _mm256_unpacklo_epi16(out2[h], zero));
        change[2 * h + 1] =
            _mm256_sub_epi32(_mm256_unpackhi_epi16(state.s1[h], zero), _mm256_unpackhi_epi16(out2[h], zero));
      }
    }
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      const __m256i leaving3 = out3[k];
      state.s2[k] = _mm256_add_epi32(state.s2[k], change[k]);
      state.s3[k] = _mm256_add_epi32(state.s3[k], _mm256_sub_epi32(state.s2[k], leaving3));
      in[3 + k] = state.s2[k];
    }
  }

  TAVRIN_AVX2_INLINE static void load(State& state, const StateStore* store) {
    const __m256i* from = reinterpret_cast<const __m256i*>(store);
    state.s1[0] = from[0];
    state.s1[1] = from[1];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      state.s2[k] = from[2 + k];
      state.s3[k] = from[6 + k];
    }
  }
  TAVRIN_AVX2_INLINE static void save(const State& state, StateStore* store) {
    __m256i* to = reinterpret_cast<__m256i*>(store);
    to[0] = state.s1[0];
    to[1] = state.s1[1];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      to[2 + k] = state.s2[k];
      to[6 + k] = state.s3[k];
    }
  }

  // Rows of an image a stride apart, fetched ahead of use: each is on a page of its own, where the
  // hardware's prefetching stops.
  struct Strided {
    const Rgba8* first;
    std::ptrdiff_t stride;
    std::int64_t start, bytes;
    const Rgba8* operator()(std::int64_t t) const { return first + (t - start) * stride; }
    void ahead(std::int64_t t) const {
      const char* row = reinterpret_cast<const char*>((*this)(t));
      for (std::int64_t b = 0; b < bytes; b += 64) _mm_prefetch(row + b, _MM_HINT_T0);
    }
  };

  template <bool BelowTwoToThe31, bool Short, class Rows>
  TAVRIN_AVX2_INLINE void columnsAs(Rows& rows, Rgba8* out, std::ptrdiff_t outStride, const Span8& s,
                                    std::int64_t groups) {
    reset();
    const __m256 inverse = _mm256_set1_ps(inverse_);
    const Rings<0> r = rings<0>(groups);
    StateStore* const states = states_.get();
    for (std::int64_t t = s.first; t < s.last;) {
      const std::int64_t p = t - s.lag;
      // Inside the line and the output, each group's sums stay in registers for kRows rows.
      if (t >= s.from && t + kRows <= s.to && p >= s.outStart && t + kRows <= s.last) {
        if (t + kAhead + kRows <= s.to)
          for (std::int64_t i = 0; i < kRows; ++i) rows.ahead(t + kAhead + i);
        Slots at[kRows];
        const Rgba8* row[kRows];
#pragma GCC unroll 4
        for (std::int64_t i = 0; i < kRows; ++i) {
          at[i] = r.at(t + i);
          row[i] = rows(t + i);
        }
        Rgba8* target = out + (p - s.outStart) * outStride;
        for (std::int64_t g = 0; g < groups; ++g) {
          State state;
          load(state, states + g);
#pragma GCC unroll 4
          for (std::int64_t i = 0; i < kRows; ++i) {
            step<Short>(state, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row[i] + g * 8)), at[i], g);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(target + i * outStride + g * 8),
                                narrow8<BelowTwoToThe31>(state.s3, inverse));
          }
          save(state, states + g);
        }
        t += kRows;
        continue;
      }
      const Slots at = r.at(t);
      const bool inside = t >= s.from && t < s.to;
      if (t + kAhead >= s.from && t + kAhead < s.to) rows.ahead(t + kAhead);
      const Rgba8* row = inside ? rows(t) : nullptr;
      Rgba8* target = out + (p - s.outStart) * outStride;
      for (std::int64_t g = 0; g < groups; ++g) {
        State state;
        load(state, states + g);
        step<Short>(state,
                    inside ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + g * 8)) : _mm256_setzero_si256(),
                    at, g);
        save(state, states + g);
        if (p >= s.outStart)
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(target + g * 8), narrow8<BelowTwoToThe31>(state.s3, inverse));
      }
      ++t;
    }
  }

  // Rows are read and written eight positions at a time, turned about the diagonal in registers. Blocks
  // inside the line and the output go without a test.
  template <bool BelowTwoToThe31, bool Short>
  TAVRIN_AVX2_INLINE void rowsAs(const Rgba8* in, std::ptrdiff_t inStride, Rgba8* out, std::ptrdiff_t outStride,
                                 const Span8& s) {
    reset();
    State state;
    load(state, states_.get());
    const __m256 inverse = _mm256_set1_ps(inverse_);
    const Rings<1> r = rings<1>(1);
    for (std::int64_t t = s.first; t < s.last; t += 8) {
      const std::int64_t p0 = t - s.lag;
      __m256i block[8];
      if (t >= s.from && t + 8 <= s.to && p0 >= s.outStart && t + 8 <= s.last) {
        const Rgba8* from = in + (t - s.start);
        // Eight rows are eight streams on eight pages: more than the hardware follows ahead.
        if (t + kRowAhead + 8 <= s.to) {
#pragma GCC unroll 8
          for (int l = 0; l < 8; ++l)
            _mm_prefetch(reinterpret_cast<const char*>(from + l * inStride + kRowAhead), _MM_HINT_T0);
        }
#pragma GCC unroll 8
        for (int l = 0; l < 8; ++l)
          block[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + l * inStride));
        transpose8(block);
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
          step<Short>(state, block[k], r.at(t + k), 0);
          block[k] = narrow8<BelowTwoToThe31>(state.s3, inverse);
        }
        transpose8(block);
        Rgba8* to = out + (p0 - s.outStart);
#pragma GCC unroll 8
        for (int l = 0; l < 8; ++l) _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + l * outStride), block[l]);
        continue;
      }
      const std::int64_t steps = std::min<std::int64_t>(8, s.last - t);
      for (int k = 0; k < steps; ++k) {
        const Rgba8* from = in + (t + k - s.start);
        const bool inside = t + k >= s.from && t + k < s.to;
        const __m256i entering =
            inside ? _mm256_setr_epi32(bitsOf(from), bitsOf(from + inStride), bitsOf(from + 2 * inStride),
                                       bitsOf(from + 3 * inStride), bitsOf(from + 4 * inStride),
                                       bitsOf(from + 5 * inStride), bitsOf(from + 6 * inStride),
                                       bitsOf(from + 7 * inStride))
                   : _mm256_setzero_si256();
        step<Short>(state, entering, r.at(t + k), 0);
        if (p0 + k < s.outStart) continue;
        alignas(32) Rgba8 pixels[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(pixels), narrow8<BelowTwoToThe31>(state.s3, inverse));
        for (int l = 0; l < 8; ++l) out[p0 + k - s.outStart + l * outStride] = pixels[l];
      }
    }
  }

  Boxes boxes_;
  float inverse_;
  bool belowTwoToThe31_;
  std::int64_t groups_;
  std::unique_ptr<StateStore[]> states_;
  std::int64_t width_[3] = {};
  std::int64_t mask_ = 0, slots_ = 0;
  bool short_ = false;
  std::size_t ringSize_ = 0;
  std::unique_ptr<Lanes[]> ring_;
};
#endif

struct LineBlur {
  float sigma;
  BlurMethod method;
  std::vector<float> weights;
  std::int64_t radius = 0;
  Boxes boxes;
  std::vector<std::int64_t> table64;
  std::vector<__int128> table128;
  std::optional<BoxRuns<1>> runs;

  LineBlur(float s, BlurMethod m) : sigma(s), method(m) {
    if (useGaussian(sigma, method)) {
      radius = reachOf(sigma, method);
      weights.resize(static_cast<std::size_t>(2 * radius + 1));
      double total = 0;
      for (std::int64_t i = -radius; i <= radius; ++i)
        total += weights[static_cast<std::size_t>(i + radius)] =
            static_cast<float>(std::exp(-double(i * i) / (2.0 * double(sigma) * double(sigma))));
      for (float& w : weights) w = static_cast<float>(w / total);
    } else {
      boxes = boxesFor(sigma);
    }
  }

  // Whether lines of this length go through the 32-bit box runs.
  bool runsFor(std::int64_t length) const {
    const std::int64_t widest = boxes.lo[0] + boxes.hi[0] + 1;
    return weights.empty() && method != BlurMethod::BoxSums && widest <= 255 && length < (std::int64_t{1} << 16);
  }

  // Whether no pixel of a line of `count` pixels can come out above zero: each composed sum is at most
  // 255 · count times the product of the two narrower widths, so the scaled value stays below
  // 255 · count / (the widest width), and below a quarter it rounds to 0 whatever the float error.
  bool fadesOut(std::int64_t count) const {
    double widest = 0;
    for (std::size_t k = 0; k < 3; ++k) widest = std::max(widest, double(boxes.lo[k] + boxes.hi[k] + 1));
    return 255.0 * double(count) / widest < 0.25;
  }

  void run(const Line& in, const OutLine& out) {
    if (!weights.empty()) return gaussianLine(in, out, weights, radius);
    if (fadesOut(in.count)) {
      for (std::int64_t j = 0; j < out.count; ++j) out.first[j * out.step] = Rgba8{};
      return;
    }
    if (runsFor(in.count + out.count)) {
      if (!runs) runs.emplace(boxes);
      return runs->run(
          in.start, in.count, out.start, out.count,
          [&](std::int64_t k, std::int64_t) { return &in.first[(k - in.start) * in.step]; },
          [&](std::int64_t x, std::int64_t) { return &out.first[(x - out.start) * out.step]; });
    }
    // The composed sums of 64-bit lanes hold up to 255 · span³ / 2 and 255 · d³.
    const std::int64_t widest = boxes.lo[0] + boxes.hi[0] + 1;
    const std::int64_t span = in.count + 2 * std::max(boxes.reachLeft(), boxes.reachRight()) + out.count;
    if (span < (std::int64_t{1} << 18) && widest < (std::int64_t{1} << 17))
      return boxSumsLine<std::int64_t>(in, out, boxes, table64);
    boxSumsLine<__int128>(in, out, boxes, table128);
  }
};

#ifdef TAVRIN_BLUR_AVX2
// The horizontal pass over a strip of columns, eight rows at a time as the vertical pass reaches them, so
// the passes meet in the cache instead of through a whole intermediate layer. The last two bands are kept:
// the vertical pass asks for a few rows at once, increasing.
class BandRows {
 public:
  BandRows(const FilterImage& input, LineBlur& line, BoxRuns8& band, std::int64_t top, std::int64_t bottom,
           std::int64_t left, std::int64_t width, std::vector<Rgba8>& buffer)
      : input_(input), line_(line), band_(band), top_(top), bottom_(bottom), left_(left), width_(width),
        buffer_(buffer) {
    buffer_.resize(static_cast<std::size_t>(2 * kBand * width));
  }

  const Rgba8* operator()(std::int64_t t) {
    const std::int64_t b = (t - top_) / kBand;
    if (made_[b % 2] != b) make(b);
    return buffer_.data() + ((t - top_) % (2 * kBand)) * width_;
  }
  void ahead(std::int64_t) const {}

 private:
  static constexpr std::int64_t kBand = 8;

  void make(std::int64_t b) {
    const std::int64_t y0 = top_ + b * kBand, y1 = std::min(y0 + kBand, bottom_);
    Rgba8* to = buffer_.data() + (b % 2) * kBand * width_;
    const IRect& in = input_.bounds;
    if (y1 - y0 == kBand) {
      band_.rows(input_.row(y0) + in.left, in.width(), in.left, in.width(), to, width_, left_, width_);
    } else {
      for (std::int64_t y = y0; y < y1; ++y)
        line_.run({input_.row(y) + in.left, 1, in.left, in.width()}, {to + (y - y0) * width_, 1, left_, width_});
    }
    made_[b % 2] = b;
  }

  const FilterImage& input_;
  LineBlur& line_;
  BoxRuns8& band_;
  std::int64_t top_, bottom_, left_, width_;
  std::vector<Rgba8>& buffer_;
  std::int64_t made_[2] = {-1, -1};
};
#endif

// dst (height × width) = src (width × height) turned about its diagonal, in cache-sized blocks.
void transpose(const Rgba8* src, std::int64_t width, std::int64_t height, Rgba8* dst) {
  constexpr std::int64_t kBlock = 32;
  for (std::int64_t y0 = 0; y0 < height; y0 += kBlock)
    for (std::int64_t x0 = 0; x0 < width; x0 += kBlock)
      for (std::int64_t y = y0; y < std::min(height, y0 + kBlock); ++y)
        for (std::int64_t x = x0; x < std::min(width, x0 + kBlock); ++x) dst[x * height + y] = src[y * width + x];
}

#ifdef TAVRIN_BLUR_AVX2
// The vertical rings of a sweep stay within about this many bytes, so they stay in the processor's
// second-level cache.
constexpr std::int64_t kSweepBytes = std::int64_t{2} << 20;

// Both passes strip by strip: across (rows) is made a band at a time for the strip's columns only.
FilterImage sweptBlur(const FilterImage& input, LineBlur& line, LineBlur& column, const IRect& rows,
                      const IRect& reached, std::int64_t groupsPerStrip) {
  FilterImage result = FilterImage::overwritten(reached);
  BoxRuns8 band(line.boxes);
  BoxRuns8 strips(column.boxes, groupsPerStrip);
  std::vector<Rgba8> buffer;
  const std::int64_t h = rows.height();
  std::int64_t x = rows.left;
  while (x + 8 <= rows.right) {
    const std::int64_t groups = std::min(groupsPerStrip, (rows.right - x) / 8);
    BandRows source(input, line, band, rows.top, rows.bottom, x, groups * 8, buffer);
    strips.columnsFrom(source, rows.top, h, result.row(reached.top) + x, reached.width(), reached.top,
                       reached.height(), groups);
    x += groups * 8;
  }
  if (x < rows.right) {
    // The last few columns: their horizontal pass, then each column alone.
    const IRect side{x, rows.top, rows.right, rows.bottom};
    FilterImage across = FilterImage::overwritten(side);
    for (std::int64_t y = side.top; y < side.bottom; ++y)
      line.run({input.row(y) + input.bounds.left, 1, input.bounds.left, input.bounds.width()},
               {across.row(y) + side.left, 1, side.left, side.width()});
    BoxRuns<1> single(column.boxes);
    for (; x < rows.right; ++x)
      single.run(
          rows.top, h, reached.top, reached.height(), [&](std::int64_t y, std::int64_t) { return &across.row(y)[x]; },
          [&](std::int64_t y, std::int64_t) { return &result.row(y)[x]; });
  }
  return result;
}
#endif

}  // namespace

FilterImage blurImage(const FilterImage& input, float sigmaX, float sigmaY, const IRect& area, BlurMethod method) {
  if (!(sigmaX >= 0)) sigmaX = 0;
  if (!(sigmaY >= 0)) sigmaY = 0;
  const std::int64_t reachX = reachOf(sigmaX, method), reachY = reachOf(sigmaY, method);
  const IRect reached = input.bounds.outset(reachX, reachY).intersect(area);
  if (input.empty() || reached.empty()) return FilterImage{};

  // Horizontal pass over the rows the vertical pass will read, for the output's columns only.
  const IRect rows{reached.left, std::max(input.bounds.top, reached.top - reachY), reached.right,
                   std::min(input.bounds.bottom, reached.bottom + reachY)};
  LineBlur line(sigmaX, method), column(sigmaY, method);
  // Boxes far wider than every line leave nothing in either pass, and a blur of nothing is nothing.
  if ((sigmaX > 0 && line.weights.empty() && line.fadesOut(input.bounds.width())) ||
      (sigmaY > 0 && column.weights.empty() && column.fadesOut(rows.height())))
    return FilterImage(reached);
#ifdef TAVRIN_BLUR_AVX2
  const bool wide = method != BlurMethod::Baseline && hasAvx2();
  // Both passes in one sweep, in strips as wide as the vertical rings allow in the cache (a layer of
  // 1080p at sigma 10 is one strip). Each strip makes the horizontal boxes' reach again, so narrower strips
  // take only narrow boxes.
  if (wide && sigmaX > 0 && sigmaY > 0 && line.runsFor(input.bounds.width() + rows.width()) &&
      column.runsFor(rows.height() + reached.height())) {
    const std::int64_t all = std::max<std::int64_t>(rows.width() / 8, 1);
    const std::int64_t groups =
        std::min(all, std::max<std::int64_t>(kSweepBytes / BoxRuns8::ringBytesPerGroup(column.boxes), 16));
    if (groups == all || line.boxes.reachLeft() + line.boxes.reachRight() <= groups * 8 / 2)
      return sweptBlur(input, line, column, rows, reached, groups);
  }
#endif
  FilterImage across = FilterImage::overwritten(rows);
  if (sigmaX > 0) {
    std::int64_t y = rows.top;
    if (line.runsFor(input.bounds.width() + rows.width())) {
#ifdef TAVRIN_BLUR_AVX2
      if (wide) {
        BoxRuns8 band(line.boxes);
        for (; y + 8 <= rows.bottom; y += 8)
          band.rows(input.row(y) + input.bounds.left, input.bounds.width(), input.bounds.left, input.bounds.width(),
                    across.row(y) + rows.left, rows.width(), rows.left, rows.width());
      }
#endif
      // Rows in fours: four independent sums per step keep the adders busy.
      constexpr std::int64_t kRows = 4;
      BoxRuns<kRows> group(line.boxes);
      for (; y + kRows <= rows.bottom; y += kRows)
        group.run(
            input.bounds.left, input.bounds.width(), rows.left, rows.width(),
            [&](std::int64_t x, std::int64_t l) { return &input.row(y + l)[x]; },
            [&](std::int64_t x, std::int64_t l) { return &across.row(y + l)[x]; });
    }
    for (; y < rows.bottom; ++y)
      line.run({input.row(y) + input.bounds.left, 1, input.bounds.left, input.bounds.width()},
               {across.row(y) + rows.left, 1, rows.left, rows.width()});
  } else {
    for (std::int64_t y = rows.top; y < rows.bottom; ++y)
      for (std::int64_t x = rows.left; x < rows.right; ++x) across.at(x, y) = input.at(x, y);
  }
  if (sigmaY <= 0) {
    FilterImage result(reached);
    for (std::int64_t y = reached.top; y < reached.bottom; ++y)
      std::memcpy(result.row(y) + reached.left, across.row(y) + reached.left,
                  static_cast<std::size_t>(reached.width()) * sizeof(Rgba8));
    return result;
  }
  const std::int64_t w = rows.width(), h = rows.height();
  if (column.runsFor(h + reached.height())) {
    // Strips of columns read row by row: the lines of a strip side by side in the vectors' lanes.
    constexpr std::int64_t kStrip = 8;
    FilterImage result = FilterImage::overwritten(reached);
    BoxRuns<kStrip, true> strips(column.boxes);
    BoxRuns<1> single(column.boxes);
    std::int64_t x = rows.left;
#ifdef TAVRIN_BLUR_AVX2
    if (wide) {
      BoxRuns8 wideStrips(column.boxes, BoxRuns8::kGroups);
      for (; x + 8 <= rows.right;) {
        const std::int64_t groups = std::min(BoxRuns8::kGroups, (rows.right - x) / 8);
        wideStrips.columns(across.row(rows.top) + x, w, rows.top, h, result.row(reached.top) + x, reached.width(),
                           reached.top, reached.height(), groups);
        x += groups * 8;
      }
    }
#endif
    for (; x + kStrip <= rows.right; x += kStrip)
      strips.run(
          rows.top, h, reached.top, reached.height(),
          [&](std::int64_t y, std::int64_t l) { return &across.row(y)[x + l]; },
          [&](std::int64_t y, std::int64_t l) { return &result.row(y)[x + l]; });
    for (; x < rows.right; ++x)
      single.run(
          rows.top, h, reached.top, reached.height(),
          [&](std::int64_t y, std::int64_t) { return &across.row(y)[x]; },
          [&](std::int64_t y, std::int64_t) { return &result.row(y)[x]; });
    return result;
  }
  // Columns are blurred as rows of the transposed image, so every line is read and written in order.
  std::vector<Rgba8> columns = pixel_store::take(static_cast<std::size_t>(w * h));
  transpose(across.pixels.data(), w, h, columns.data());
  std::vector<Rgba8> blurred = pixel_store::take(static_cast<std::size_t>(w * reached.height()));
  for (std::int64_t x = 0; x < w; ++x)
    column.run({columns.data() + x * h, 1, rows.top, h}, {blurred.data() + x * reached.height(), 1, reached.top, reached.height()});
  FilterImage result(reached);
  transpose(blurred.data(), reached.height(), w, result.pixels.data());
  pixel_store::give(std::move(columns));
  pixel_store::give(std::move(blurred));
  return result;
}

std::int64_t blurReach(float sigma) { return reachOf(sigma, BlurMethod::Automatic); }

namespace {

// Sliding maximum (dilate) or minimum (erode) over [x − r, x + r] of one line, transparent outside it.
void morphologyLine(const Line& in, const OutLine& out, std::int64_t r, bool dilate) {
  const std::int64_t a = in.start, b = in.start + in.count;
  for (int lane = 0; lane < 4; ++lane) {
    const auto value = [&](std::int64_t x) -> std::uint8_t {
      const Rgba8& p = in.first[(x - a) * in.step];
      return lane == 0 ? p.r : lane == 1 ? p.g : lane == 2 ? p.b : p.a;
    };
    std::deque<std::int64_t> window;  // positions whose values are monotone from the front
    std::int64_t next = a;            // next input position to enter
    for (std::int64_t j = 0; j < out.count; ++j) {
      const std::int64_t x = out.start + j;
      const std::int64_t from = x - r, to = x + r;
      std::uint8_t v = 0;
      // An erode window that reaches past the line meets transparent pixels.
      if (dilate || (from >= a && to < b)) {
        while (next <= std::min(to, b - 1)) {
          if (next >= from) {
            const std::uint8_t entering = value(next);
            while (!window.empty() && (dilate ? value(window.back()) <= entering : value(window.back()) >= entering))
              window.pop_back();
            window.push_back(next);
          }
          ++next;
        }
        while (!window.empty() && window.front() < from) window.pop_front();
        if (!window.empty()) v = value(window.front());
      }
      Rgba8& o = out.first[j * out.step];
      (lane == 0 ? o.r : lane == 1 ? o.g : lane == 2 ? o.b : o.a) = v;
    }
  }
}

}  // namespace

FilterImage morphologyImage(const FilterImage& input, std::int64_t radiusX, std::int64_t radiusY, bool dilate,
                            const IRect& area) {
  const IRect reached = (dilate ? input.bounds.outset(radiusX, radiusY) : input.bounds).intersect(area);
  if (input.empty() || reached.empty()) return FilterImage{};
  const IRect rows{reached.left, std::max(input.bounds.top, reached.top - radiusY), reached.right,
                   std::min(input.bounds.bottom, reached.bottom + radiusY)};
  FilterImage across(rows);
  for (std::int64_t y = rows.top; y < rows.bottom; ++y)
    morphologyLine({input.row(y) + input.bounds.left, 1, input.bounds.left, input.bounds.width()},
                   {across.row(y) + rows.left, 1, rows.left, rows.width()}, radiusX, dilate);
  FilterImage result(reached);
  const auto stride = static_cast<std::ptrdiff_t>(rows.width());
  for (std::int64_t x = reached.left; x < reached.right; ++x)
    morphologyLine({across.row(rows.top) + x, stride, rows.top, rows.height()},
                   {result.row(reached.top) + x, static_cast<std::ptrdiff_t>(reached.width()), reached.top,
                    reached.height()},
                   radiusY, dilate);
  return result;
}

}  // namespace tavrin::player::display
