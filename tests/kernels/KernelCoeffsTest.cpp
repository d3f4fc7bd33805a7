/*
 * Checks when coefficients are recomputed, how a shelf's coefficients depend on its mode, and that
 * updates and steps allocate no memory. The cache compares mode, input values and both masks with
 * those of its last update and counts each recomputation, so the tests read that counter instead
 * of timing anything. The allocation tests count heap use inside a scope, and one of them shows
 * that the counter does notice an allocation.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

#include "AllocationCounter.h"
#include "KernelHarness.h"

namespace tavrin::kernels {
namespace {

using testing::bits;


struct SvfKeyCase {
  const char* name;
  Svf::Mode mode;
  std::array<double, 3> values;
  std::uint32_t programMask, constantMask;
  // Relative to the row before, so moving or inserting a row can change what this must be.
  bool recomputes;
};

// Each case is applied after the previous one; the first one fills the cache.
TEST(KernelCoeffs, SvfRecomputesOnlyWhenTheKeyChanges) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const SvfKeyCase cases[] = {
      {"first block", Svf::Mode::lowpass, {1000.0, 0.7, 0.0}, 0b011, 0b011, true},
      {"same key", Svf::Mode::lowpass, {1000.0, 0.7, 0.0}, 0b011, 0b011, false},
      {"new cut-off", Svf::Mode::lowpass, {1000.5, 0.7, 0.0}, 0b011, 0b011, true},
      {"new q", Svf::Mode::lowpass, {1000.5, 0.8, 0.0}, 0b011, 0b011, true},
      {"signal value is part of the key", Svf::Mode::lowpass, {1000.5, 0.8, 0.25}, 0b111, 0b011, true},
      {"same again", Svf::Mode::lowpass, {1000.5, 0.8, 0.25}, 0b111, 0b011, false},
      {"mode", Svf::Mode::highpass, {1000.5, 0.8, 0.25}, 0b111, 0b011, true},
      {"program mask", Svf::Mode::highpass, {1000.5, 0.8, 0.25}, 0b011, 0b011, true},
      {"constant mask", Svf::Mode::highpass, {1000.5, 0.8, 0.25}, 0b011, 0b001, true},
      {"+0 to -0 is a change of bits", Svf::Mode::highpass, {1000.5, 0.8, -0.0}, 0b011, 0b001, true},
      {"NaN", Svf::Mode::highpass, {nan, 0.8, -0.0}, 0b011, 0b001, true},
      {"the same NaN is the same key", Svf::Mode::highpass, {nan, 0.8, -0.0}, 0b011, 0b001, false},
  };
  KernelCoeffs<Svf> cache;
  EXPECT_FALSE(cache.valid());
  std::uint64_t expected = 0;
  for (const auto& c : cases) {
    // Values are compared by their bits: -0 after +0 recomputes, while a repeated NaN does not,
    // although NaN != NaN.
    cache.update({c.mode}, c.values.data(), c.programMask, c.constantMask, 48000.0);
    if (c.recomputes) ++expected;
    EXPECT_EQ(cache.recomputations(), expected) << c.name;
  }
  EXPECT_TRUE(cache.valid());
  cache.invalidate();
  // Row 11 is the last one applied, so the key is unchanged and the extra recomputation can only
  // come from invalidate.
  cache.update({Svf::Mode::highpass}, cases[11].values.data(), 0b011, 0b001, 48000.0);
  EXPECT_EQ(cache.recomputations(), expected + 1);
}

TEST(KernelCoeffs, ShelfCoefficientsDependOnTheMode) {
  const std::array<double, 4> values{2000.0, 0.7, 6.0, 0.0};
  KernelCoeffs<SvfShelf> cache;
  // Plain auto copies each result, so the three sets stay comparable after the cache moves on to
  // the next mode.
  const auto low = cache.update({SvfShelf::Mode::lowshelf}, values.data(), 0b0111, 0b0111, 48000.0);
  const auto high = cache.update({SvfShelf::Mode::highshelf}, values.data(), 0b0111, 0b0111, 48000.0);
  const auto bell = cache.update({SvfShelf::Mode::bell}, values.data(), 0b0111, 0b0111, 48000.0);
  EXPECT_EQ(cache.recomputations(), 3u);
  EXPECT_DOUBLE_EQ(low.g * low.A, high.g / high.A);  // the same warped g, divided or multiplied by A
  EXPECT_EQ(low.k, high.k);
  // A is 10^(6 / 40), about 1.41. The bell divides k by A, while both shelves leave k alone.
  EXPECT_DOUBLE_EQ(bell.k * bell.A, low.k);
  EXPECT_EQ(bits(low.A), bits(tavrin_pow(10.0, 6.0 / 40.0)));
}

TEST(KernelCoeffs, SteadyParametersComputeOnceOverManyBlocks) {
  testing::Harness<Svf> h;
  // The signal is child-fed, so its slot in the key stays 0.0 and the samples can't cause a
  // recomputation.
  h.feed(0, 800.0).feed(1, 0.9).bind(2, std::vector<double>(128, 0.5));
  for (int i = 0; i < 100; ++i) h.block(128);
  EXPECT_EQ(h.cache.recomputations(), 1u);
  h.feed(0, 801.0);
  h.block(128);
  EXPECT_EQ(h.cache.recomputations(), 2u);
}

// The steps run on the audio thread: none of them may allocate.
TEST(KernelCoeffs, StepsAndCoefficientUpdatesAllocateNothing) {
  // These vectors are built before the counting scope opens, so their own allocations aren't
  // counted.
  std::vector<double> in(128, 0.5), out(128);
  std::array<const double*, 10> inputs;
  inputs.fill(in.data());
  const std::array<double, 10> values{0.1, 0.9, 0.5, -25.0, -15.0, 10.0, 0.375, 0.75, -20.0, 0.0};
  // The pointer argument only lets K be deduced; it is null and isn't dereferenced.
  auto exercise = [&]<Kernel K>(K*) {
    KernelCoeffs<K> cache;
    typename K::State state{};
    // Mask 0 takes the per-sample form, and the full mask takes the block-constant one.
    for (std::uint32_t mask : {0u, kAllInputs<K>}) {
      const auto& coeffs = cache.update(typename K::ModeSnapshot{}, values.data(), mask, mask, 48000.0);
      K::run(state, coeffs, typename K::ModeSnapshot{}, inputs.data(), out.data(), out.size());
    }
  };
  ::tavrin::testing::AllocationScope counting;
  exercise(static_cast<Svf*>(nullptr));
  exercise(static_cast<SvfShelf*>(nullptr));
  exercise(static_cast<MultiMode1p*>(nullptr));
  exercise(static_cast<OnePole*>(nullptr));
  exercise(static_cast<Noise*>(nullptr));
  exercise(static_cast<Pink*>(nullptr));
  exercise(static_cast<Envelope*>(nullptr));
  exercise(static_cast<Smooth*>(nullptr));
  exercise(static_cast<Adsr*>(nullptr));
  exercise(static_cast<SoftKneeCompressor*>(nullptr));
  exercise(static_cast<GainClip*>(nullptr));
  EXPECT_EQ(counting.counts().allocations, 0u);
}

TEST(KernelCoeffs, AllocationCounterSeesAnAllocation) {
  // volatile keeps the compiler from removing the new and delete pair, which the language
  // otherwise allows.
  std::vector<double>* volatile sink = nullptr;
  {
    ::tavrin::testing::AllocationScope counting;
    sink = new std::vector<double>(16);
    // One allocation for the vector object and one for its 16 elements.
    EXPECT_GE(counting.counts().allocations, 2u);
  }
  delete sink;
}

}  // namespace
}  // namespace tavrin::kernels
