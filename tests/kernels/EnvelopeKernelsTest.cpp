/*
 * Checks three recursive kernels: a magnitude follower, a one-pole smoother and an ADSR envelope.
 * In each a pole gives the share of the distance to the target that remains after a sample, and
 * NaN or infinite results clear the state to 0. The helpers build a harness with its parameters
 * fed and leave the last input, the signal or the gate, to the test. State stays in the harness
 * between blocks, so a test may run on in pieces or plant a state before a block. The ADSR tests
 * read the stage from the time constant in use, since the output alone does not show it.
 */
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
using testing::subnormal;

using ::tavrin::test::kNaN;
using ::tavrin::test::kInf;

Harness<Envelope> follower(double attack, double release) {
  Harness<Envelope> h;
  h.feed(0, attack).feed(1, release);
  return h;
}

// Every magnitude is above the last, so the release of 0.9 does not come into play.
TEST(Envelope, ZeroAttackFollowsARisingMagnitudeExactly) {
  auto h = follower(0.0, 0.9);
  const std::vector<double> x = {0.1, -0.2, 0.3, -0.4, 0.5};
  h.bind(2, x);
  const auto y = h.block(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_EQ(y[i], std::abs(x[i]));
}

TEST(Envelope, ConstantMagnitudeIsReachedAtTheFirstSample) {
  auto h = follower(0.0, 0.5);
  h.bind(2, std::vector<double>(16, -0.75));
  for (double v : h.block(16)) EXPECT_EQ(v, 0.75);
}

TEST(Envelope, ReleaseOfOneNeverFalls) {
  auto h = follower(0.0, 1.0);
  h.bind(2, {0.8, 0.1, 0.0, -0.2, 0.5});
  for (double v : h.block(5)) EXPECT_EQ(v, 0.8);
}

TEST(Envelope, PolesAreTheFractionOfTheDistanceThatRemains) {
  // Rising from 0 towards 1 with attack 0.5: 0.5, 0.75, 0.875; then falling to 0 with release 0.25.
  auto h = follower(0.5, 0.25);
  // Rising halves the distance to 1 each time; falling keeps a quarter, 0.875 * 0.25 = 0.21875 and
  // then 0.0546875. All are exact in binary, so plain equality holds.
  h.bind(2, {1.0, 1.0, 1.0, 0.0, 0.0});
  EXPECT_EQ(h.block(5), (std::vector<double>{0.5, 0.75, 0.875, 0.21875, 0.0546875}));
}

TEST(Envelope, NegativeInputMirrorsPositiveInput) {
  auto up = follower(0.3, 0.6);
  up.bind(2, {0.5, 0.2, 0.9, 0.0});
  auto down = follower(0.3, 0.6);
  down.bind(2, {-0.5, -0.2, -0.9, -0.0});
  EXPECT_EQ(up.block(4), down.block(4));
}

TEST(Envelope, AttackFromProgramAndReleaseFromChildAreBothReadPerSample) {
  Harness<Envelope> h;
  h.feed(0, 0.5).bind(1, {0.25, 0.25, 0.25}).bind(2, {1.0, 0.0, 0.0});
  // Only input 0 is fed by the program, so only bit 0 is set. The release varies with its child's
  // samples, which is why the coefficients may not count as constant for the block.
  EXPECT_EQ(bufferedInputs<Envelope>(h.programMask()), 0b001u);
  const auto y = h.block(3);
  EXPECT_FALSE(h.cache.coeffs().constant);
  EXPECT_EQ(y, (std::vector<double>{0.5, 0.125, 0.03125}));
}

// Subnormal, infinite and NaN results give output 0 and state 0 in all three kernels.
TEST(EnvelopeFlush, BadResultsBecomeZeroInEveryFollower) {
  // The results are compared by bits, so a negative zero would fail as well.
  const double inputs[] = {kNaN, kInf, -kInf, subnormal()};
  for (double x : inputs) {
    auto env = follower(0.0, 0.0);
    env.bind(2, {x});
    EXPECT_EQ(bits(env.block(1)[0]), 0u) << x;
    EXPECT_EQ(bits(env.state.value), 0u);

    Harness<Smooth> smooth;
    smooth.feed(0, 0.0).bind(1, {x});
    EXPECT_EQ(bits(smooth.block(1)[0]), 0u) << x;
    EXPECT_EQ(bits(smooth.state.value), 0u);

    Harness<Adsr> adsr;  // gate x: a NaN or infinite gate gives a NaN target
    adsr.feed(0, 0.0).feed(1, 0.0).feed(2, 1.0).feed(3, 0.0).feed(4, 0.0).bind(5, {x});
    adsr.state.value = 0.5;
    const double out = adsr.block(1)[0];
    // A subnormal gate is just an off gate: the envelope falls from the planted 0.5 and is not yet
    // 0 after one sample, so only the other inputs are checked.
    if (!std::isfinite(x)) {
      EXPECT_EQ(bits(out), 0u) << x;
      EXPECT_EQ(bits(adsr.state.value), 0u);
    }
  }
}

TEST(Smooth, PoleZeroPassesAndPoleOneHolds) {
  Harness<Smooth> pass;
  const std::vector<double> x = {0.5, -2.0, 3.25, 1e-310, 0.0};
  pass.feed(0, 0.0).bind(1, x);
  const auto y = pass.block(x.size());
  EXPECT_EQ(y[0], 0.5);
  EXPECT_EQ(y[1], -2.0);
  EXPECT_EQ(y[2], 3.25);
  EXPECT_EQ(bits(y[3]), 0u);  // a subnormal input is flushed

  Harness<Smooth> hold;
  hold.state.value = 0.7;
  hold.feed(0, 1.0).bind(1, x);
  for (double v : hold.block(x.size())) EXPECT_EQ(v, 0.7);
}

TEST(Smooth, ApproachesAConstantGeometrically) {
  Harness<Smooth> h;
  // A pole of 0.5 halves the distance to 1 at every sample, so the first four distances are 0.5,
  // 0.25, 0.125 and 0.0625.
  h.feed(0, 0.5).bind(1, std::vector<double>(4, 1.0));
  EXPECT_EQ(h.block(4), (std::vector<double>{0.5, 0.75, 0.875, 0.9375}));
}

// Adsr ---------------------------------------------------------------------------------------------

struct AdsrParams {
  // The attack, decay and release are times in seconds, while sustain and zero are levels, zero
  // being where the release settles. At 48 kHz the default attack lasts 480 samples.
  double attack = 0.01, decay = 0.1, sustain = 0.5, release = 0.2, zero = 0.0;
};

Harness<Adsr> adsr(const AdsrParams& p, double rate = 48000.0) {
  Harness<Adsr> h;
  h.sampleRate = rate;
  h.feed(0, p.attack).feed(1, p.decay).feed(2, p.sustain).feed(3, p.release).feed(4, p.zero);
  return h;
}

// Runs sample by sample so that the stage of every sample can be read from the pole cache.
std::vector<double> timeConstants(Harness<Adsr>& h, const std::vector<double>& gate) {
  std::vector<double> out;
  for (double g : gate) {
    h.bind(5, {g});
    h.block(1);
    // The harness is the caller's, so a second call goes on from the stage and level the first one
    // left.
    out.push_back(h.state.timeConstant);
  }
  return out;
}

TEST(Adsr, PolesAtFortyEightKilohertz) {
  // Both poles fit exp(-6.91 / (seconds * rate)): 0.01 s is 480 samples and gives about 0.98571,
  // and 0.0001 s is 4.8 samples and gives about 0.23703. A stage thus leaves about a thousandth of
  // its distance after its own time.
  EXPECT_EQ(bits(Adsr::poleFor(0.01, 48000.0)), bits(0.9857072912275999));
  EXPECT_EQ(bits(Adsr::poleFor(0.0001, 48000.0)), bits(0.23702649915107515));
  // A rate of 0 gives pole 1, which holds the value.
  EXPECT_EQ(Adsr::poleFor(0.01, 0.0), 1.0);

  // Through the step: release 0.01 with the gate off, and a release of 0 floored at 0.0001.
  for (auto [release, pole] : {std::pair{0.01, 0.9857072912275999}, std::pair{0.0, 0.23702649915107515}}) {
    auto h = adsr({.release = release});
    h.bind(5, {0.0});
    h.block(1);
    EXPECT_EQ(bits(h.state.pole), bits(pole)) << release;
  }
}

// The attack covers on-samples k while k < A * sr: ceil(A * sr) samples of a held gate.
TEST(Adsr, AttackLastsCeilOfAttackTimesRate) {
  struct Case {
    double attack, rate;
    std::size_t length;
  } cases[] = {
      {0.46875, 1024.0, 480},        // A * sr = 480 exactly
      {0.46923828125, 1024.0, 481},  // A * sr = 480.5
      {0.0, 48000.0, 0},
      {-0.5, 48000.0, 0},
      {0.5 / 48000.0, 48000.0, 1},
  };
  // Both products must be exact, since the cases depend on 480 being whole and 480.5 lying just
  // past it. With 480.5 the on-sample 480 still belongs to the attack, which makes 481.
  ASSERT_EQ(0.46875 * 1024.0, 480.0);
  ASSERT_EQ(0.46923828125 * 1024.0, 480.5);
  for (const auto& c : cases) {
    // The decay of 0.25 differs from every attack used, so its first appearance marks the attack's
    // end. The 600 samples reach past the longest attack and show that it does not come back.
    auto h = adsr({.attack = c.attack, .decay = 0.25}, c.rate);
    const auto tcs = timeConstants(h, std::vector<double>(600, 1.0));
    std::size_t attackSamples = 0;
    while (attackSamples < tcs.size() && tcs[attackSamples] != 0.25) ++attackSamples;
    EXPECT_EQ(attackSamples, c.length) << c.attack;
    for (std::size_t i = attackSamples; i < tcs.size(); ++i) ASSERT_EQ(tcs[i], 0.25) << i;
  }
}

TEST(Adsr, GateOnFromTheFirstSampleAttacksFromZero) {
  auto h = adsr({.attack = 0.01});
  h.bind(5, std::vector<double>(4, 1.0));
  const auto y = h.block(4);
  const double pole = Adsr::poleFor(0.01, 48000.0);
  EXPECT_EQ(y[0], (1.0 - pole) * 1.0);
  // Written in the kernel's own order of operations, since the comparison is exact.
  EXPECT_EQ(y[1], y[0] * pole + (1.0 - pole) * 1.0);
  EXPECT_EQ(h.state.gateSamples, 4.0);
}

// Long settled runs against the targets of each stage.
TEST(Adsr, SettlesOnTheTargetOfEachStage) {
  // The target is zero * (1 - gate) plus the gate times a level, which is 1 with an attack and the
  // sustain without one. With zero at 0.2, a gate of 0.5 thus aims at 0.1 + 0.5 = 0.6 or at 0.1 +
  // 0.25 = 0.35.
  struct Case {
    const char* name;
    AdsrParams p;
    double gate;
    double target;
  } cases[] = {
      {"sustain", {}, 1.0, 0.5},
      {"sustain above one", {.sustain = 1.5}, 1.0, 1.5},
      {"release to zero", {}, 0.0, 0.0},
      {"release to a raised zero", {.zero = 0.2}, 0.0, 0.2},
      {"gate 2 scales the sustain", {}, 2.0, 1.0},
      {"gate 0.5 is off and aims half way with an attack", {.zero = 0.2}, 0.5, 0.5 * 0.2 + 0.5},
      {"gate 0.5 without attack aims at the sustain half", {.attack = 0.0, .zero = 0.2}, 0.5, 0.5 * 0.2 + 0.5 * 0.5},
      {"decay of zero is floored, not a jump", {.decay = 0.0}, 1.0, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = adsr(c.p);
    // Starts away from every target, so that each case has to move. One second is five times the
    // longest stage, the 0.2 s release, which leaves an error far below 1e-9.
    h.state.value = 0.9;
    h.bind(5, std::vector<double>(48000, c.gate));
    const auto y = h.block(48000);
    EXPECT_NEAR(y.back(), c.target, 1e-9);
  }
}

TEST(Adsr, GateTwoAttacksTowardsTwo) {
  auto h = adsr({.attack = 0.05, .release = 0.0});
  h.bind(5, std::vector<double>(2000, 2.0));
  const auto y = h.block(2000);  // still inside the 2400-sample attack
  // The gate scales the time constant to 0.1 s but not the attack's length, so after 2000 samples
  // the value is at about 1.89 of 2.
  EXPECT_EQ(h.state.timeConstant, 0.05 * 2.0);
  EXPECT_GT(y.back(), 1.0);
  EXPECT_LT(y.back(), 2.0);
}

TEST(Adsr, ZeroTimesAreFlooredAtTheMinimumTimeConstant) {
  // With an attack of 0 the first on-sample is already in the decay, so a single sample shows the
  // decay's floor.
  auto decay = adsr({.attack = 0.0, .decay = 0.0});
  decay.bind(5, {1.0});
  decay.block(1);
  EXPECT_EQ(decay.state.timeConstant, 0.0001);
  auto release = adsr({.release = 0.0});
  release.bind(5, {0.0});
  release.block(1);
  EXPECT_EQ(release.state.timeConstant, 0.0001);
}

// On when 1 - gate <= 2^-52.
TEST(Adsr, GateThresholdIsOneUlpBelowOne) {
  // The edge case 1 - 2^-52 still counts as on and 1 - 2^-51 does not. NaN is off, because a
  // comparison with it is false.
  struct Case {
    double gate;
    bool on;
  } cases[] = {
      {1.0, true},
      {1.0 - 0x1p-53, true},
      {1.0 - 0x1p-52, true},
      {1.0 - 0x1p-51, false},
      {0.999, false},
      {0.0, false},
      {kNaN, false},
      {3.0, true},
  };
  for (const auto& c : cases) {
    auto h = adsr({});
    h.bind(5, {c.gate, c.gate});
    h.block(2);
    EXPECT_EQ(h.state.gateSamples, c.on ? 2.0 : 0.0) << c.gate;
  }
}

TEST(Adsr, HeldGateNeverRetriggersAndOneOffSampleDoes) {
  auto h = adsr({.attack = 0.001, .decay = 0.05});  // 48-sample attack
  std::vector<double> gate(200, 1.0);
  auto tcs = timeConstants(h, gate);
  // An attack of 0.001 s is 48 samples, on-samples 0 to 47, so index 47 is the last of the attack.
  EXPECT_EQ(tcs[47], 0.001);
  for (std::size_t i = 48; i < tcs.size(); ++i) ASSERT_EQ(tcs[i], 0.05) << i;
  const double before = h.state.value;
  // Makes the gate 0, 1, 1: one off-sample is enough to clear the count of on-samples and start a
  // new attack.
  gate.assign(1, 0.0);
  gate.resize(3, 1.0);
  tcs = timeConstants(h, gate);
  EXPECT_EQ(tcs[0], 0.2);    // released for one sample
  EXPECT_EQ(tcs[1], 0.001);  // attack again, from the current level
  EXPECT_GT(h.state.value, before * 0.9);
}

TEST(Adsr, PoleIsComputedOnlyWhenTheTimeConstantChanges) {
  auto h = adsr({});
  h.bind(5, std::vector<double>(64, 0.0));
  h.block(64);
  const double pole = h.state.pole;
  // The planted value could not come from the release time, so finding it unchanged after 64
  // samples proves that no pole was computed in between.
  h.state.pole = 0.5;  // a stale cache is kept while the time constant stays
  h.block(64);
  EXPECT_EQ(h.state.pole, 0.5);
  h.state.poleValid = false;
  h.block(1);
  EXPECT_EQ(h.state.pole, pole);
}

TEST(Adsr, StateTakenOverFromSlotsContinuesTheAttack) {
  auto first = adsr({.attack = 0.01});
  first.bind(5, std::vector<double>(100, 1.0));
  first.block(100);

  auto second = adsr({.attack = 0.01});
  // Copies just the listed components through their member pointers. The pole cache is not valid
  // afterwards, so the second kernel has to compute its pole again.
  for (std::size_t c = 0; c < Adsr::kStateComponents.size(); ++c) {
    second.state.*Adsr::kStateComponents[c] = first.state.*Adsr::kStateComponents[c];
  }
  EXPECT_FALSE(second.state.poleValid);
  second.bind(5, std::vector<double>(500, 1.0));
  first.bind(5, std::vector<double>(500, 1.0));
  // The attack ends at on-sample 480, inside this block, so a lost count of on-samples would make
  // the second kernel attack too long and differ from the first.
  EXPECT_EQ(second.block(500), first.block(500));
  EXPECT_EQ(second.state.gateSamples, 600.0);
}

}  // namespace
}  // namespace tavrin::kernels
