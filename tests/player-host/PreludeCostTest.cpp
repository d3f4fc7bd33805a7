// The prelude's base64, which the program gets when the engine gives none of its own: megabytes decode and
// encode in a heap a few times their size, and at four times the size take about four times as long.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "HostHarness.h"

namespace tavrin::player {
namespace {

using testing::HostHarness;

HostConfig base64Config() {
  HostConfig config;
  config.timeLimitMs = 60000;
  config.heapLimit = 64ull << 20;
  return config;
}

// `encoded` holds `blocks` times the base64 of every byte value thrice over (768 bytes, 1,024 characters).
void makeEncoded(HostHarness& h, int blocks) {
  ASSERT_FALSE(h.run("globalThis.bytes = String.fromCharCode(...Array.from({ length: 768 }, (_, i) => i % 256));"
                     "globalThis.encoded = btoa(bytes).repeat(" + std::to_string(blocks) + ");"));
}

TEST(PreludeBase64, IsThePreludesOwnWhenTheEngineHasNone) {
  HostHarness h(base64Config());
  ASSERT_FALSE(h.start());
  EXPECT_EQ(h.text("[atob.name, btoa.name, atob.length, btoa.length].join()"), "atob,btoa,1,1");
  EXPECT_EQ(h.text("btoa(String.fromCharCode(0, 255, 128))"), "AP+A");
  EXPECT_EQ(h.text("escape(atob('AP+A'))"), "%00%FF%80");
}

// 8 MiB of base64 (6 MiB of text) decode and encode back in a 64 MiB heap.
TEST(PreludeBase64, MegabytesRoundTripInAHeapAFewTimesTheirSize) {
  HostHarness h(base64Config());
  ASSERT_FALSE(h.start());
  makeEncoded(h, 8192);
  EXPECT_EQ(h.text("encoded.length"), "8388608");
  EXPECT_EQ(h.text("(() => { const d = atob(encoded);"
                   " return [d.length, d.slice(0, 768) === bytes, d.slice(-768) === bytes].join(); })()"),
            "6291456,true,true");
  EXPECT_EQ(h.text("btoa(atob(encoded)) === encoded"), "true");
  for (const HostFailure& failure : h.failures) ADD_FAILURE() << toString(failure.kind) << ": " << failure.message;
}

// The least of three runs of the expression, in seconds.
double leastSeconds(HostHarness& h, const std::string& expression) {
  double least = 1e9;
  for (int run = 0; run < 3; ++run) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(h.run("globalThis.made = " + expression + "; globalThis.made = null;"));
    least = std::min(least, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
  return least;
}

TEST(PreludeBase64, FourTimesTheTextTakesAboutFourTimesAsLong) {
  for (const char* expression : {"atob(encoded)", "btoa(decoded)"}) {
    HostHarness h(base64Config());
    ASSERT_FALSE(h.start());
    double seconds[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      const int blocks = i == 0 ? 512 : 2048;
      makeEncoded(h, blocks);
      ASSERT_FALSE(h.run("globalThis.decoded = atob(encoded);"));
      seconds[i] = leastSeconds(h, expression);
    }
    std::printf("%s: %.1f ms at 512 KiB, %.1f ms at 2 MiB\n", expression, seconds[0] * 1e3, seconds[1] * 1e3);
    EXPECT_LT(seconds[1], 9 * seconds[0]) << expression;
  }
}

}  // namespace
}  // namespace tavrin::player
