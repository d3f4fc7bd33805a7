#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

// Numbers compared bit for bit, shared by the tests of every area.
namespace tavrin::test {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

inline std::uint64_t bitsOf(double x) { return std::bit_cast<std::uint64_t>(x); }

inline std::vector<std::uint64_t> bitsOf(const std::vector<double>& values) {
  std::vector<std::uint64_t> out;
  out.reserve(values.size());
  for (double v : values) out.push_back(bitsOf(v));
  return out;
}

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
