// Programs played by an engine core against independent results: a region formula against the same formula
// built from pure and operator nodes, a loop written as a one-pole lowpass against "tavrin.pole", and an
// Svf's state carried across a replaced program by its identities. Both sides go through the same roots,
// so their samples compare bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "EngineHarness.h"
#include "KernelEngine.h"
#include "ops/PureOps.h"

namespace tavrin::testing {
namespace {

constexpr double kEngNaN = std::numeric_limits<double>::quiet_NaN();

double opcode(PureOp op) { return static_cast<double>(static_cast<std::int32_t>(op)); }

// Header and sections of a region (version 1) or loop (version 2) assembled from their parts.
struct ProgramWords {
  double tile = 16;
  double vectors = 1;
  double inputs = 0;
  double output = 0;
  std::vector<std::vector<double>> scalars;
  std::vector<double> run;
  std::vector<double> kernels;
  std::vector<double> states;   // loop: register, initial value pairs
  std::vector<double> outputs;  // loop: one output register per state

  std::vector<double> words(bool loop) const {
    std::vector<double> init;
    for (const auto& p : scalars) {
      init.push_back(double(p.size()));
      init.insert(init.end(), p.begin(), p.end());
    }
    std::vector<double> w = {loop ? 2.0 : 1.0, loop ? 1.0 : tile, double(scalars.size()), vectors, inputs,
                             double(init.size()), double(run.size()), double(kernels.size())};
    if (loop) {
      w.insert(w.end(), {double(outputs.size()), double(states.size()), double(outputs.size())});
    } else {
      w.push_back(output);
    }
    for (const std::vector<double>* part : std::initializer_list<const std::vector<double>*>{&init, &run, &kernels, &states, &outputs}) w.insert(w.end(), part->begin(), part->end());
    return w;
  }
};

// Noise with values that take the operations' special paths.
std::vector<double> engineSignal(std::size_t n, std::uint32_t seed) {
  auto v = whiteNoise(n, seed);
  const double specials[] = {0.0, -0.0, 1.0, -1.0, 2.0, kEngNaN, 0.5, -3.0, 1e-310};
  for (std::size_t i = 0; i < n; i += 7) v[i] = specials[(i / 7 + seed) % std::size(specials)];
  for (std::size_t i = 2; i < n; i += 5) v[i] *= 6.0;
  return v;
}

bool sameSample(double a, double b) {
  return std::isnan(a) ? std::isnan(b) : std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// An engine with `inputs` input channels ("in" nodes 101, 102, ...) and two outputs: the node graph under
// `reference` plays on output 0, the program node `program` on output 1.
struct SideBySide {
  EngineHarness engine;
  std::size_t inputs;

  explicit SideBySide(std::size_t inputCount) : engine(2, inputCount), inputs(inputCount) {}

  int build(std::vector<js::Value> batch, double reference, double program) {
    for (std::size_t c = 0; c < inputs; ++c) {
      const double id = 101 + double(c);
      batch.insert(batch.begin(), {op::create(id, "in"), op::set(id, "channel", double(c))});
    }
    // The roots sound before the nodes join them (a new root's first frame is silent): both sides are
    // compared from their first sample.
    if (const int code = engine.soundingRoots({{1, 0}, {2, 1}}); code != 0) return code;
    batch.insert(batch.end(), {op::append(1, reference), op::append(2, program)});
    batch.push_back(op::activate({1, 2}));
    batch.push_back(op::commit());
    return engine.apply(batch);
  }

  // One block of n samples from the signals starting at `start`; returns both outputs.
  std::pair<std::vector<double>, std::vector<double>> block(const std::vector<std::vector<double>>& signals,
                                                            std::size_t start, std::size_t n) {
    for (std::size_t c = 0; c < inputs; ++c) {
      for (std::size_t i = 0; i < n; ++i) engine.core.channelPointers[c][i] = signals[c][start + i];
    }
    engine.render(static_cast<int>(n));
    auto reference = engine.output(0), program = engine.output(1);
    reference.resize(n);
    program.resize(n);
    return {reference, program};
  }
};

std::vector<std::string> errorMessages(EngineHarness& engine) {
  std::vector<std::string> out;
  for (const auto& event : engine.drain()) {
    if (event.type == "error") out.push_back(event.payload.getObject().at("message").getString());
  }
  return out;
}

// out = sub(trunc(pow(max(in1, atan(in0 * 2.5)), sinh(in1))), sinh(in1))
TEST(EnginePrograms, RegionFormulaEqualsPureAndOperatorNodes) {
  ProgramWords region;
  region.vectors = 7;
  region.inputs = 2;
  region.output = 6;
  region.scalars = {{0, 2.5}};
  region.run = {opcode(PureOp::Mul),   0, 2, 0, 1, 0,  // r0 = in0 * s0
                opcode(PureOp::Atan),  1, 0, 0,        // r1 = atan(r0)
                opcode(PureOp::Max),   2, 2, 1, 0, 1,  // r2 = max(in1, r1)
                opcode(PureOp::Sinh),  3, 2, 1,        // r3 = sinh(in1)
                opcode(PureOp::Pow),   4, 0, 2, 0, 3,  // r4 = pow(r2, r3)
                opcode(PureOp::Trunc), 5, 0, 4,        // r5 = trunc(r4)
                opcode(PureOp::Sub),   6, 0, 5, 0, 3}; // r6 = r5 - r3
  const auto layout2 = numbers({0, 1});
  std::vector<js::Value> graph = {
      op::create(10, "tavrin.mul"),   op::set(10, "layout", numbers({0, -1})), op::set(10, "b", numbers({0, 2.5})),
      op::append(10, 101),            op::create(11, "tavrin.atan"),           op::append(11, 10),
      op::create(12, "tavrin.max"),   op::set(12, "layout", layout2),          op::append(12, 102),
      op::append(12, 11),             op::create(13, "tavrin.sinh"),           op::append(13, 102),
      op::create(14, "tavrin.pow"),   op::set(14, "layout", layout2),          op::append(14, 12),
      op::append(14, 13),             op::create(15, "tavrin.trunc"),          op::append(15, 14),
      op::create(16, "tavrin.sub"),   op::set(16, "layout", layout2),          op::append(16, 15),
      op::append(16, 13),
  };
  const std::size_t total = 8 * 128;
  const std::vector<std::vector<double>> signals = {engineSignal(total, 3), engineSignal(total, 17)};
  for (double tile : {1.0, 16.0, 32.0, 64.0, 128.0}) {
    SCOPED_TRACE("tile " + std::to_string(int(tile)));
    region.tile = tile;
    SideBySide rig(2);
    std::vector<js::Value> batch = graph;
    batch.insert(batch.end(), {op::create(20, "tavrin.region"), op::set(20, "program", numbers(region.words(false))),
                               op::append(20, 101), op::append(20, 102)});
    ASSERT_EQ(rig.build(batch, 16, 20), 0);
    std::size_t compared = 0, nans = 0;
    // Whole blocks, short ones and a single sample: the last tile is whatever remains.
    std::size_t start = 0;
    for (std::size_t n : {128u, 100u, 128u, 1u, 37u, 128u}) {
      const auto [reference, program] = rig.block(signals, start, n);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(sameSample(reference[i], program[i]))
            << "sample " << start + i << ": nodes " << reference[i] << ", region " << program[i];
        nans += std::isnan(reference[i]) ? 1 : 0;
      }
      compared += n;
      start += n;
    }
    EXPECT_GT(nans, 0u) << "the signals should reach pow's NaN path";
    EXPECT_LT(nans, compared / 2);
    EXPECT_EQ(errorMessages(rig.engine), std::vector<std::string>{});
  }
}

// y = p * y + (1 - p) * x as a loop against "tavrin.pole" fed (1 - p) * x by a "tavrin.mul": the same
// samples, the tail decaying through the subnormal range into the same zeros.
TEST(EnginePrograms, OnePoleLoopEqualsThePoleKind) {
  for (double p : {0.9, 0.5, -0.75}) {
    SCOPED_TRACE("p " + std::to_string(p));
    const double q = 1.0 - p;
    ProgramWords loop;
    loop.vectors = 4;
    loop.inputs = 1;
    loop.scalars = {{0, p}, {0, q}};
    loop.run = {opcode(PureOp::Mul), 1, 0, 0, 1, 0,   // r1 = y * p
                opcode(PureOp::Mul), 2, 2, 0, 1, 1,   // r2 = in0 * q
                opcode(PureOp::Add), 3, 0, 1, 0, 2};  // r3 = r1 + r2
    loop.states = {0, 0.0};
    loop.outputs = {3};
    std::vector<js::Value> batch = {
        op::create(10, "tavrin.mul"),  op::set(10, "layout", numbers({0, -1})), op::set(10, "b", numbers({0, q})),
        op::append(10, 101),           op::create(11, "tavrin.pole"),           op::set(11, "layout", numbers({-1, 0})),
        op::set(11, "p", numbers({0, p})), op::append(11, 10),
        op::create(20, "tavrin.feedback"), op::set(20, "program", numbers(loop.words(true))), op::append(20, 101),
    };
    SideBySide rig(1);
    ASSERT_EQ(rig.build(batch, 11, 20), 0);
    // Two blocks of noise, then silence long enough for y to pass through the subnormals.
    const std::size_t blocks = 70;
    std::vector<double> x(blocks * 128, 0.0);
    const auto noise = whiteNoise(256, 5);
    std::copy(noise.begin(), noise.end(), x.begin());
    std::size_t zerosAfterInput = 0, soundWithInput = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
      const auto [reference, program] = rig.block({x}, b * 128, 128);
      for (std::size_t i = 0; i < 128; ++i) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(reference[i]), std::bit_cast<std::uint64_t>(program[i]))
            << "sample " << b * 128 + i << ": pole " << reference[i] << ", loop " << program[i];
        ASSERT_NE(std::fpclassify(program[i]), FP_SUBNORMAL);
        zerosAfterInput += (b >= 2 && program[i] == 0.0) ? 1 : 0;
        soundWithInput += (b < 2 && program[i] != 0.0) ? 1 : 0;
      }
    }
    EXPECT_EQ(soundWithInput, 256u);
    if (p == 0.9) {
      EXPECT_GT(zerosAfterInput, 0u) << "the tail should have decayed to zero";
    }
    EXPECT_EQ(errorMessages(rig.engine), std::vector<std::string>{});
  }
}

// A lowpass Svf (kind 0) over input 0 with fc and q from scalar registers, naming `identities`.
std::vector<double> svfRegion(std::vector<double> identities, double fc = 1200.0) {
  ProgramWords region;
  region.tile = 32;
  region.vectors = 1;
  region.inputs = 1;
  region.scalars = {{0, fc}, {0, 0.9}};
  region.run = {65, 0, 0, 1, 0, 1, 1, 2, 0};  // r0 = svf(s0, s1, in0)
  region.kernels = {0, 1, 0, 0, 1, 0, double(identities.size())};
  region.kernels.insert(region.kernels.end(), identities.begin(), identities.end());
  return region.words(false);
}

// One region node on output 0 of its own engine, fed noise; `replaceAt` blocks in, the program is set again.
struct SvfPlayer {
  KernelEngine k{1};
  explicit SvfPlayer(const std::vector<double>& words) {
    EXPECT_EQ(k.build("tavrin.region", {{"program", numbers(words)}}), 0);
  }
  std::vector<double> play(std::size_t blocks, std::size_t replaceAt, const std::vector<double>& replacement) {
    const auto x = whiteNoise(blocks * 128, 41);
    std::vector<double> out;
    for (std::size_t b = 0; b < blocks; ++b) {
      if (b == replaceAt) {
        EXPECT_EQ(k.set({{"program", numbers(replacement)}}), 0);
      }
      const auto block = k.play({std::vector<double>(x.begin() + long(b * 128), x.begin() + long(b * 128 + 128))}, 128);
      out.insert(out.end(), block.begin(), block.end());
    }
    EXPECT_TRUE(k.drain().empty());
    return out;
  }
};

TEST(EnginePrograms, ReplacedProgramWithTheSameIdentitiesContinuesItsSvfState) {
  const std::size_t blocks = 6, at = 3, cut = at * 128;
  const auto reference = SvfPlayer(svfRegion({5, 6})).play(blocks, blocks, {});
  const auto same = SvfPlayer(svfRegion({5, 6})).play(blocks, at, svfRegion({5, 6}));
  EXPECT_EQ(same, reference) << "the rebuilt Svf did not continue from the state the old one left";

  // Other identities, or none, start the filter from rest: the first samples after the cut differ, and
  // equal a fresh program fed from the cut on.
  for (const auto& ids : {std::vector<double>{7, 8}, std::vector<double>{}}) {
    const auto fresh = SvfPlayer(svfRegion({5, 6})).play(blocks, at, svfRegion(ids));
    EXPECT_EQ(std::vector<double>(fresh.begin(), fresh.begin() + long(cut)),
              std::vector<double>(reference.begin(), reference.begin() + long(cut)));
    EXPECT_NE(fresh[cut], reference[cut]);
  }
  // A replacement that changes the cutoff but keeps the identities starts from the old state too: its first
  // sample differs from a filter at rest given the same coefficients.
  const auto retuned = SvfPlayer(svfRegion({5, 6})).play(blocks, at, svfRegion({5, 6}, 300.0));
  const auto retunedFresh = SvfPlayer(svfRegion({5, 6})).play(blocks, at, svfRegion({9, 10}, 300.0));
  EXPECT_NE(retuned[cut], retunedFresh[cut]);
  EXPECT_EQ(std::vector<double>(retuned.begin(), retuned.begin() + long(cut)),
            std::vector<double>(reference.begin(), reference.begin() + long(cut)));
}

// Channel counts and input counts come from the graph: a loop whose outlets 0..3 are read writes its two
// states to channels 0 and 1 and zeros to 2 and 3; a region short of a child is silent and says so once,
// and plays from the block after the child is appended.
TEST(EnginePrograms, ChannelsAndInputsFollowTheGraph) {
  ProgramWords counters;  // r0 += 1, r1 += 2
  counters.vectors = 4;
  counters.scalars = {{0, 1}, {0, 2}};
  counters.run = {2, 2, 0, 0, 1, 0, 2, 3, 0, 1, 1, 1};
  counters.states = {0, 0, 1, 0};
  counters.outputs = {2, 3};
  EngineHarness four(4, 0);
  ASSERT_EQ(four.soundingRoots({{1, 0}, {2, 1}, {3, 2}, {4, 3}}), 0);
  std::vector<js::Value> batch = {op::create(20, "tavrin.feedback"), op::set(20, "program", numbers(counters.words(true)))};
  for (double c = 0; c < 4; ++c) batch.push_back(op::append(1 + c, 20, c));
  batch.insert(batch.end(), {op::activate({1, 2, 3, 4}), op::commit()});
  ASSERT_EQ(four.apply(batch), 0);
  four.render();
  EXPECT_EQ(four.out(0, 0), 1.0);
  EXPECT_EQ(four.out(0, 127), 128.0);
  EXPECT_EQ(four.out(1, 127), 256.0);
  for (std::size_t c : {2u, 3u}) {
    for (std::size_t i = 0; i < 128; ++i) ASSERT_EQ(four.out(c, i), 0.0) << "channel " << c;
  }
  EXPECT_EQ(errorMessages(four), std::vector<std::string>{});

  ProgramWords sum;  // r0 = in0 + in1
  sum.inputs = 2;
  sum.run = {2, 0, 2, 0, 2, 1};
  SideBySide rig(2);
  ASSERT_EQ(rig.build({op::create(20, "tavrin.region"), op::set(20, "program", numbers(sum.words(false))),
                       op::append(20, 101), op::create(30, "tavrin.add"), op::set(30, "layout", numbers({0, 1})),
                       op::append(30, 101), op::append(30, 102)},
                      30, 20),
            0);
  const std::vector<std::vector<double>> signals = {whiteNoise(512, 1), whiteNoise(512, 2)};
  const std::vector<double> silence(128, 0.0);
  EXPECT_EQ(rig.block(signals, 0, 128).second, silence);
  EXPECT_EQ(errorMessages(rig.engine), std::vector<std::string>{"the node lacks an input its program reads"});
  EXPECT_EQ(rig.block(signals, 128, 128).second, silence);
  EXPECT_EQ(errorMessages(rig.engine), std::vector<std::string>{});
  // As the host sends it: the edge, the roots again, a commit.
  ASSERT_EQ(rig.engine.apply({op::append(20, 102), op::activate({1, 2}), op::commit()}), 0);
  const auto [reference, program] = rig.block(signals, 256, 128);
  EXPECT_EQ(program, reference);
  EXPECT_NE(program, silence);
  EXPECT_EQ(errorMessages(rig.engine), std::vector<std::string>{});
}

}  // namespace
}  // namespace tavrin::testing
