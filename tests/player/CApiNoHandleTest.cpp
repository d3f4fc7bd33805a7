/*
 * Tests two C entry points that take no player handle. The frame probe must fill exactly 64 bytes
 * and reject a 63-byte buffer or a null one; the clock must agree with the C++ steady clock and
 * reject a null output.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>

#include "tavrin_player.h"

namespace {

uint32_t wordAt(const std::array<uint8_t, 65>& bytes, int i) {
  // The top byte is widened first: 255 << 24 does not fit in a signed int, while the lower three
  // shifts do.
  return bytes[i * 4] | bytes[i * 4 + 1] << 8 | bytes[i * 4 + 2] << 16 | uint32_t(bytes[i * 4 + 3]) << 24;
}

TEST(FrameProbe, WritesSixteenColoursAndNothingMore) {
  std::array<uint8_t, 65> bytes;
  // The fill marks untouched bytes; byte 64 lies just past the buffer and must keep 0xAB.
  bytes.fill(0xAB);
  EXPECT_EQ(tavrin_player_frame_probe(bytes.data(), 63), TAVRIN_PLAYER_INVALID_ARGUMENT);
  EXPECT_EQ(bytes[0], 0xAB);
  EXPECT_EQ(tavrin_player_frame_probe(nullptr, 64), TAVRIN_PLAYER_INVALID_ARGUMENT);
  ASSERT_EQ(tavrin_player_frame_probe(bytes.data(), 64), TAVRIN_PLAYER_OK);
  EXPECT_EQ(bytes[64], 0xAB);
  // Colour k is R 17k, G 255 - 17k, B 85 (k mod 4), A 255, bytes in that order.
  for (int k = 0; k < 16; ++k) {
    const uint8_t expected[4] = {uint8_t(17 * k), uint8_t(255 - 17 * k), uint8_t(85 * (k % 4)), 255};
    for (int b = 0; b < 4; ++b) EXPECT_EQ(bytes[k * 4 + b], expected[b]) << "colour " << k << " byte " << b;
  }
  EXPECT_EQ(wordAt(bytes, 1), 0xff55ee11u);  // 17, 238, 85: red first in memory
}

TEST(Clock, IsTheSteadyClockInNanoseconds) {
  EXPECT_EQ(tavrin_player_clock_ns(nullptr), TAVRIN_PLAYER_INVALID_ARGUMENT);
  const auto before = std::chrono::steady_clock::now().time_since_epoch();
  uint64_t ns = 0;
  ASSERT_EQ(tavrin_player_clock_ns(&ns), TAVRIN_PLAYER_OK);
  const auto after = std::chrono::steady_clock::now().time_since_epoch();
  // Two readings bracket the call, so no tolerance is needed.
  EXPECT_GE(ns, uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(before).count()));
  EXPECT_LE(ns, uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(after).count()));
}

}  // namespace
