#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>

#include "tavrin_player.h"

namespace {

uint32_t wordAt(const std::array<uint8_t, 65>& bytes, int i) {
  return bytes[i * 4] | bytes[i * 4 + 1] << 8 | bytes[i * 4 + 2] << 16 | uint32_t(bytes[i * 4 + 3]) << 24;
}

TEST(FrameProbe, WritesSixteenColoursAndNothingMore) {
  std::array<uint8_t, 65> bytes;
  bytes.fill(0xAB);
  EXPECT_EQ(tavrin_player_frame_probe(bytes.data(), 63), TAVRIN_PLAYER_INVALID_ARGUMENT);
  EXPECT_EQ(bytes[0], 0xAB);
  EXPECT_EQ(tavrin_player_frame_probe(nullptr, 64), TAVRIN_PLAYER_INVALID_ARGUMENT);
  ASSERT_EQ(tavrin_player_frame_probe(bytes.data(), 64), TAVRIN_PLAYER_OK);
  EXPECT_EQ(bytes[64], 0xAB);
  EXPECT_EQ(wordAt(bytes, 0), 0xff00ff00u);   // pure green
  EXPECT_EQ(wordAt(bytes, 15), 0xffff00ffu);  // red and blue full, no green
  EXPECT_EQ(wordAt(bytes, 5), 0xff55aa55u);
}

TEST(Clock, IsTheSteadyClockInNanoseconds) {
  EXPECT_EQ(tavrin_player_clock_ns(nullptr), TAVRIN_PLAYER_INVALID_ARGUMENT);
  const auto before = std::chrono::steady_clock::now().time_since_epoch();
  uint64_t ns = 0;
  ASSERT_EQ(tavrin_player_clock_ns(&ns), TAVRIN_PLAYER_OK);
  const auto after = std::chrono::steady_clock::now().time_since_epoch();
  EXPECT_GE(ns, uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(before).count()));
  EXPECT_LE(ns, uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(after).count()));
}

}  // namespace
