// The block-constant and per-sample forms of each step give the same bits for the same values, and
// a program-fed signal input (block buffer) equals a child holding that value.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "KernelHarness.h"
#include "Bits.h"

namespace tavrin::kernels {
namespace {

using testing::bits;
using testing::Harness;

using ::tavrin::test::kNaN;

// The product of two slow waves changes in both sign and size, and offset lets each input or block
// have its own signal.
std::vector<double> wobble(std::size_t n, double scale, double offset) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = offset + scale * std::sin(0.05 * double(i)) * std::cos(0.0131 * double(i));
  return x;
}

// kStateComponents lists pointers to members, so this reads the state of any kernel without naming
// its fields. A state field has to be in that list to be compared.
template <Kernel K>
std::vector<double> stateBits(const typename K::State& state) {
  std::vector<double> out;
  for (auto member : K::kStateComponents) out.push_back(state.*member);
  return out;
}

// Runs three blocks with the coefficient inputs fed as given (program or constant child).
template <Kernel K>
std::vector<double> render(const std::array<double, kInputCount<K>>& coefficients, std::uint32_t childFed,
                           double sampleRate) {
  Harness<K> h;
  h.sampleRate = sampleRate;
  std::vector<double> out;
  // The same harness runs all three blocks, so a difference that one block leaves in the state can
  // show up in the next.
  for (int block = 0; block < 3; ++block) {
    for (std::size_t i = 0; i < kInputCount<K>; ++i) {
      if ((K::kSignalInputs >> i) & 1u) {
        // The buffer is bound again for each block because the harness reads a child from its
        // first sample on each call. The offset depends on the block, so the blocks differ.
        h.bind(i, wobble(128, 1.5, 0.25 * double(i + block)));
      } else if ((childFed >> i) & 1u) {
        h.bind(i, std::vector<double>(128, coefficients[i]));
      } else {
        h.feed(i, coefficients[i]);
      }
    }
    const auto y = h.block(128);
    out.insert(out.end(), y.begin(), y.end());
  }
  // Appends the final state after the 3 * 128 = 384 output samples, so an index of 384 or more in
  // a failure message means a state component.
  for (double v : stateBits<K>(h.state)) out.push_back(v);
  return out;
}

// Renders once with all coefficients program-fed, then once per coefficient with just that one
// bound to a constant buffer. A single child is enough to move its group to the per-sample form,
// and output and final state must still match to the last bit.
template <Kernel K>
void expectPathsAgree(const std::array<double, kInputCount<K>>& coefficients, double sampleRate = 48000.0) {
  // Slot-only inputs are left out and stay program-fed in both renders. The assertion refuses a
  // kernel with no coefficient left, for which the loop would compare nothing.
  constexpr std::uint32_t kCoefficients = kAllInputs<K> & ~K::kSignalInputs & ~K::kSlotOnlyInputs;
  static_assert(kCoefficients != 0);
  const auto constant = render<K>(coefficients, 0, sampleRate);
  for (std::size_t j = 0; j < kInputCount<K>; ++j) {
    if (!((kCoefficients >> j) & 1u)) continue;
    const auto perSample = render<K>(coefficients, 1u << j, sampleRate);
    ASSERT_EQ(constant.size(), perSample.size());
    for (std::size_t i = 0; i < constant.size(); ++i) {
      ASSERT_EQ(bits(constant[i]), bits(perSample[i]))
          << K::kKind << ": input " << K::kInputNames[j] << " from a child, sample " << i;
    }
  }
}

// Some rows go out of range on purpose, such as 1.7 for MultiMode1p, whose gain is capped at
// 0.9999, or NaN. Both forms must clamp and propagate such values in the same way.
TEST(KernelPaths, ConstantAndPerSampleStepsGiveIdenticalBits) {
  expectPathsAgree<MultiMode1p>({0.3, 0.0});
  expectPathsAgree<MultiMode1p>({1.7, 0.0});
  expectPathsAgree<OnePole>({0.97, 0.0});
  expectPathsAgree<OnePole>({-1.2, 0.0});
  expectPathsAgree<Smooth>({0.9, 0.0});
  expectPathsAgree<Smooth>({kNaN, 0.0});
  expectPathsAgree<Envelope>({0.2, 0.995, 0.0});
  expectPathsAgree<Envelope>({0.0, 1.0, 0.0});
  expectPathsAgree<Adsr>({0.001, 0.002, 0.4, 0.003, 0.1, 0.0});
  expectPathsAgree<Adsr>({0.0, 0.0, 1.5, 0.0, -0.2, 0.0}, 44100.0);
  expectPathsAgree<SoftKneeCompressor>({0.3, 0.99, 0.0, -25.0, -15.0, 10.0, 0.375, 0.75, -20.0, 0.0});
  expectPathsAgree<SoftKneeCompressor>({0.0, 0.5, 0.0, -12.0, -30.0, 0.0, 1.0, 0.9, -6.0, -3.0});
  expectPathsAgree<GainClip>({2.5, 0.0});
  expectPathsAgree<GainClip>({kNaN, 0.0});
}

// A signal input fed by a slot program reads a block buffer holding the value.
template <Kernel K>
void expectBufferEqualsChild(std::size_t signal, double value, const std::array<double, kInputCount<K>>& programs) {
  Harness<K> fromProgram, fromChild;
  for (std::size_t i = 0; i < kInputCount<K>; ++i) {
    // The signal's own entry in programs is ignored; value takes its place.
    if (i == signal) continue;
    fromProgram.feed(i, programs[i]);
    fromChild.feed(i, programs[i]);
  }
  fromProgram.feed(signal, value);
  fromChild.bind(signal, std::vector<double>(64, value));
  // Makes sure the program-fed signal really goes through a filled block buffer, as otherwise the
  // two runs would not compare what the test is about.
  ASSERT_TRUE((bufferedInputs<K>(fromProgram.programMask()) >> signal) & 1u) << K::kKind;
  const auto a = fromProgram.block(64), b = fromChild.block(64);
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(bits(a[i]), bits(b[i])) << K::kKind << " sample " << i;
}

TEST(KernelPaths, ProgramFedSignalEqualsAConstantChild) {
  expectBufferEqualsChild<Svf>(2, 0.5, {1000.0, 0.7, 0.0});
  expectBufferEqualsChild<SvfShelf>(3, -0.5, {1000.0, 0.7, 6.0, 0.0});
  expectBufferEqualsChild<MultiMode1p>(1, 0.5, {0.2, 0.0});
  expectBufferEqualsChild<OnePole>(1, 0.5, {0.9, 0.0});
  expectBufferEqualsChild<Noise>(0, 0.3, {0.0});
  expectBufferEqualsChild<Pink>(0, 0.3, {0.0});
  expectBufferEqualsChild<Envelope>(2, -0.7, {0.1, 0.9, 0.0});
  expectBufferEqualsChild<Smooth>(1, 0.7, {0.9, 0.0});
  expectBufferEqualsChild<Adsr>(5, 1.0, {0.001, 0.01, 0.5, 0.01, 0.0, 0.0});
  expectBufferEqualsChild<SoftKneeCompressor>(2, 0.5, {0.0, 0.9, 0.0, -25.0, -15.0, 10.0, 0.375, 0.75, -20.0, 0.0});
  expectBufferEqualsChild<GainClip>(1, 0.7, {1.2, 0.0});
}

// Splitting a run into blocks of any length gives the same bits as one long block: all running
// state is carried in State.
template <Kernel K>
void expectSplitInvariant(const std::array<double, kInputCount<K>>& programs) {
  constexpr std::size_t kTotal = 300;
  std::array<std::vector<double>, kInputCount<K>> signals;
  for (std::size_t i = 0; i < kInputCount<K>; ++i) signals[i] = wobble(kTotal, 1.2, 0.6 + 0.1 * double(i));
  // Each call starts with a new harness and keeps it over all its lengths, so State is what links
  // one block to the next.
  auto renderIn = [&](std::initializer_list<std::size_t> lengths) {
    Harness<K> h;
    std::vector<double> out;
    std::size_t at = 0;
    for (std::size_t n : lengths) {
      for (std::size_t i = 0; i < kInputCount<K>; ++i) {
        if ((K::kSignalInputs >> i) & 1u) {
          // Copies exactly the n samples from at onwards, so both runs see the same signal at the
          // same position however it is cut.
          h.bind(i, std::vector<double>(signals[i].begin() + at, signals[i].begin() + at + n));
        } else {
          h.feed(i, programs[i]);
        }
      }
      const auto y = h.block(n);
      out.insert(out.end(), y.begin(), y.end());
      at += n;
    }
    return out;
  };
  const auto whole = renderIn({kTotal});
  // The lengths add up to 300 like kTotal. They include a single sample and an empty block, which
  // must leave the state as it was.
  const auto split = renderIn({1, 127, 0, 64, 100, 8});
  ASSERT_EQ(whole.size(), split.size());
  for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(bits(whole[i]), bits(split[i])) << K::kKind << " " << i;
}

TEST(KernelPaths, BlockSplitsDoNotChangeBits) {
  expectSplitInvariant<Svf>({900.0, 4.0, 0.0});
  expectSplitInvariant<SvfShelf>({900.0, 1.0, 12.0, 0.0});
  expectSplitInvariant<MultiMode1p>({0.3, 0.0});
  expectSplitInvariant<OnePole>({0.99, 0.0});
  expectSplitInvariant<Noise>({0.0});
  expectSplitInvariant<Pink>({0.0});
  expectSplitInvariant<Envelope>({0.1, 0.99, 0.0});
  expectSplitInvariant<Smooth>({0.95, 0.0});
  expectSplitInvariant<Adsr>({0.0005, 0.001, 0.3, 0.002, 0.05, 0.0});
  expectSplitInvariant<SoftKneeCompressor>({0.2, 0.99, 0.0, -25.0, -15.0, 10.0, 0.375, 0.75, -20.0, 0.0});
  expectSplitInvariant<GainClip>({1.7, 0.0});
}

// Which program-fed inputs need a block buffer: signal inputs always, group members only while the
// group is not wholly program-fed, lone coefficient inputs never.
TEST(KernelPaths, BufferedInputsFollowTheCoefficientGroups) {
  // Bit i stands for input i. With Envelope mask 0b001 only one of the two group members is
  // program-fed, so the step reads per sample and that member needs a buffer; with 0b011 both
  // reach the step through Coeffs and no buffer is needed.
  struct Case {
    const char* name;
    std::uint32_t got, expected;
  } cases[] = {
      {"svf, x from a program", bufferedInputs<Svf>(0b111), 0b100},
      {"svf, x from a child", bufferedInputs<Svf>(0b011), 0},
      {"env, whole group", bufferedInputs<Envelope>(0b011), 0},
      {"env, attack only", bufferedInputs<Envelope>(0b001), 0b001},
      {"env, release only, x program", bufferedInputs<Envelope>(0b110), 0b110},
      {"smooth, p and x", bufferedInputs<Smooth>(0b11), 0b10},
      {"adsr, five and gate", bufferedInputs<Adsr>(0b111111), 0b100000},
      {"adsr, four of five and gate", bufferedInputs<Adsr>(0b101111), 0b101111},
      {"adsr, four of five, gate from a child", bufferedInputs<Adsr>(0b001111), 0b001111},
      {"compressor, all", bufferedInputs<SoftKneeCompressor>(0b1111111111), 0b0000000100},
      {"compressor, threshold from a child", bufferedInputs<SoftKneeCompressor>(0b1011111011), 0b1011111011},
      {"gainclip, gain only", bufferedInputs<GainClip>(0b01), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

TEST(KernelPaths, ConstantFlagFollowsTheProgramMask) {
  // Ten entries cover the kernel with the most inputs here, the compressor. The values don't
  // matter, as the flag depends on the mask: 0b1111111011 lacks just the signal at bit 2 and stays
  // constant, while 0b0111111111 lacks the coefficient at bit 9 and doesn't.
  const double values[10] = {};
  EXPECT_TRUE(Envelope::computeCoeffs({}, values, 0b011, 0, 48000.0).constant);
  EXPECT_FALSE(Envelope::computeCoeffs({}, values, 0b101, 0, 48000.0).constant);
  EXPECT_TRUE(Adsr::computeCoeffs({}, values, 0b011111, 0, 48000.0).constant);
  EXPECT_FALSE(Adsr::computeCoeffs({}, values, 0b111110, 0, 48000.0).constant);
  EXPECT_TRUE(SoftKneeCompressor::computeCoeffs({}, values, 0b1111111011, 0, 48000.0).constant);
  EXPECT_FALSE(SoftKneeCompressor::computeCoeffs({}, values, 0b0111111111, 0, 48000.0).constant);
  EXPECT_TRUE(GainClip::computeCoeffs({}, values, 0b01, 0, 48000.0).constant);
  EXPECT_FALSE(OnePole::computeCoeffs({}, values, 0b10, 0, 48000.0).constant);
}

TEST(KernelPaths, CoefficientsOfInputsNotFedByProgramsAreZero) {
  const double values[6] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
  // Bits 0 and 5 are set, so attack and gate take 0.1 and 0.6. decay comes out as 0 although its
  // slot holds 0.2, because a child-fed input has no value for the whole block.
  const auto adsr = Adsr::computeCoeffs({}, values, 0b100001, 0, 44100.0);
  EXPECT_EQ(adsr.sampleRate, 44100.0);
  EXPECT_EQ(adsr.attack, 0.1);
  EXPECT_EQ(adsr.decay, 0.0);
  EXPECT_EQ(adsr.gate, 0.6);
  EXPECT_EQ(OnePole::computeCoeffs({}, values, 0b10, 0, 48000.0).p, 0.0);
  EXPECT_EQ(MultiMode1p::computeCoeffs({}, values, 0b10, 0, 48000.0).G, 0.0);
  // G = g / (1 + g), so g = 0.1 gives 0.1 / 1.1, about 0.0909, and an input that isn't program-fed
  // counts as g = 0.
  EXPECT_EQ(MultiMode1p::computeCoeffs({}, values, 0b01, 0, 48000.0).G, 0.1 / 1.1);
}

}  // namespace
}  // namespace tavrin::kernels
