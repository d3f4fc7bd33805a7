// Sound declared at rates no sender uses: dropped without building a resampler for it, said once.
#include <gtest/gtest.h>

#include "support/Sound.h"

namespace {

using namespace ndi_test;
using tavrin::shell::ndi::kRateDropped;

size_t occurrences(const std::string& text, std::string_view part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(NdiSound, RatesBelowTheFloorAreDroppedWithOneLineAndTheNextSenderIsHeard) {
  auto& control = fake();
  const std::string name = "Slow";
  AudioRig rig(name);
  testing::internal::CaptureStderr();
  // A whole chunk's worth of blocks at each rate: at 1 Hz one resampled chunk would take over a minute.
  for (int32_t rate : {1, 7, 7999}) {
    for (int i = 0; i < 480; ++i) ASSERT_TRUE(control.push_audio(name, sound(rate, 2, std::min(rate, 7))));
  }
  fence(control, name);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(drain(*rig.ring).frames.empty());
  EXPECT_EQ(occurrences(said, kRateDropped), 1u) << said;
  EXPECT_NE(said.find(std::string(kRateDropped) + "1 Hz"), std::string::npos) << said;

  ASSERT_TRUE(control.push_audio(name, sound(48000, 2, 480)));
  ASSERT_TRUE(control.push_audio(name, sound(8000, 2, 480)));
  fence(control, name);
  auto heard = drain(*rig.ring);
  ASSERT_FALSE(heard.frames.empty());
  EXPECT_EQ(heard.frames.front(), 480u);
  EXPECT_EQ(heard.left[1], 1.0f + 1 / 4096.0f) << "48 kHz passes through as it came";
  size_t total = 0;
  for (size_t k : heard.frames) total += k;
  EXPECT_GT(total, 480u) << "8 kHz is resampled";
}

TEST(NdiSound, TheFloorHoldsForTheResamplerItself) {
  EXPECT_EQ(tavrin::shell::ndi::make_resampler(1), nullptr);
  EXPECT_EQ(tavrin::shell::ndi::make_resampler(7999), nullptr);
  EXPECT_NE(tavrin::shell::ndi::make_resampler(8000), nullptr);
}

}  // namespace
