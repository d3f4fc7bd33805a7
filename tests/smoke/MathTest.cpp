#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

#include "tavrin/math.h"

namespace {

// Inputs where musl's sin and glibc's sin differ in the last bit; musl's answers are pinned.
struct SinCase {
  uint64_t x;
  uint64_t musl;
};
constexpr SinCase kSinCases[] = {
    {0xc050c1f378dffb42, 0x3febde72f3bb664d},
    {0x404cdaa27dd9f6a0, 0x3fed548a21a28d15},
    {0xc02aa6fcff6c6500, 0xbfe60a5407df7078},
    {0x4052ac1b931ddea4, 0xbfe4d5dc22c55ea1},
};

TEST(PrefixedMath, SinGivesMuslBitsNotTheSystemLibm) {
  int differsFromSystem = 0;
  for (const auto& c : kSinCases) {
    const double x = std::bit_cast<double>(c.x);
    EXPECT_EQ(std::bit_cast<uint64_t>(tavrin_sin(x)), c.musl) << "x=" << std::hexfloat << x;
    if (std::bit_cast<uint64_t>(std::sin(x)) != c.musl) ++differsFromSystem;
  }
  // If every case matched the system's sin, the prefixed library could be the system's in disguise.
  EXPECT_GT(differsFromSystem, 0);
}

TEST(PrefixedMath, RoutinesAnswerSpecialValues) {
  EXPECT_EQ(tavrin_pow(2.0, 10.0), 1024.0);
  EXPECT_EQ(tavrin_log10(1000.0), 3.0);
  EXPECT_EQ(tavrin_exp(0.0), 1.0);
  EXPECT_TRUE(std::isnan(tavrin_acosh(0.5)));
  EXPECT_EQ(tavrin_log10(0.0), -INFINITY);
  EXPECT_TRUE(std::signbit(tavrin_tan(-0.0)));
}

}  // namespace
