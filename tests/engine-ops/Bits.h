#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <sstream>
#include <string>

namespace tavrin::test {

inline std::uint64_t bitsOf(double x) { return std::bit_cast<std::uint64_t>(x); }

inline std::string describe(double x) {
  std::ostringstream out;
  out << std::setprecision(17) << x << " (0x" << std::hex << bitsOf(x) << ")";
  return out.str();
}

// Equal bit for bit, so that -0.0 differs from 0.0; any NaN matches an expected NaN.
inline ::testing::AssertionResult sameValue(double expected, double actual) {
  if (std::isnan(expected) ? std::isnan(actual) : bitsOf(expected) == bitsOf(actual)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "expected " << describe(expected) << ", got " << describe(actual);
}

// Equal bit for bit, NaN payloads and signs included.
inline ::testing::AssertionResult sameBits(double expected, double actual) {
  if (bitsOf(expected) == bitsOf(actual)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected " << describe(expected) << ", got " << describe(actual);
}

}  // namespace tavrin::test
