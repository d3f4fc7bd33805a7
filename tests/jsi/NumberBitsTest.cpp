// Numbers cross between C++ and JavaScript with their exact bits: -0, the infinities, and NaNs with a
// payload, whichever way they enter the engine (a property, an argument, a host function's result).
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>

#include "RuntimeFixture.h"

namespace tavrin::js::testing {
namespace {

TEST(NumberBits, NumbersKeepTheirBitsIntoJavaScriptAndBack) {
  auto rt = makeRuntime();
  run(*rt, R"(
    var bitsOf = function (n) {
      const w = new Uint32Array(new Float64Array([n]).buffer);
      return w[1].toString(16).padStart(8, '0') + w[0].toString(16).padStart(8, '0');
    };
  )");
  // Then integers at and past int32's edges (2^31 - 1, -2^31, 2^31, -2^31 - 1, 2^32), -1, 1.5 and 2^30 + 0.5
  // (the lowest fraction bit an int32-sized number can have): a result that fits goes back as a small
  // integer, and one outside, or with a fraction, must not come back truncated.
  const std::uint64_t patterns[] = {0x8000000000000000u, 0x7ff0000000000000u, 0xfff0000000000000u,
                                    0x7ff8000000000000u, 0x7ff8000000000001u, 0xfff8000000000abcu,
                                    0x0000000000000001u, 0x41dfffffffc00000u, 0xc1e0000000000000u,
                                    0x41e0000000000000u, 0xc1e0000000200000u, 0x41f0000000000000u,
                                    0xbff0000000000000u, 0x3ff8000000000000u, 0x41d0000000200000u};
  jsi::Function bitsOf = rt->global().getPropertyAsFunction(*rt, "bitsOf");
  for (std::uint64_t bits : patterns) {
    const double number = std::bit_cast<double>(bits);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
    // As an argument, as a property, and as a host function's result.
    EXPECT_EQ(bitsOf.call(*rt, number).getString(*rt).utf8(*rt), hex) << "argument";
    rt->global().setProperty(*rt, "n", number);
    EXPECT_EQ(run(*rt, "bitsOf(n)").getString(*rt).utf8(*rt), hex) << "property";
    rt->global().setProperty(*rt, "give",
                             jsi::Function::createFromHostFunction(
                                 *rt, jsi::PropNameID::forAscii(*rt, "give"), 0,
                                 [number](jsi::Runtime&, const jsi::Value&, const jsi::Value*, size_t) {
                                   return jsi::Value(number);
                                 }));
    EXPECT_EQ(run(*rt, "bitsOf(give())").getString(*rt).utf8(*rt), hex) << "result";
    // And back out, unchanged.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(run(*rt, "n").getNumber()), bits) << hex;
  }
}

}  // namespace
}  // namespace tavrin::js::testing
