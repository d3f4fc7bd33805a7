// The phasor, accumulator, counter, latch, max-hold, modulo and delay kinds played by an engine core:
// their sequences from slot programs and from signal children, their property messages as "error"
// events, and state carried to a replacing node through identities.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "KernelEngine.h"
#include "Bits.h"

namespace tavrin::testing {
namespace {

using ::tavrin::test::kNaN;

// The index at is not checked, so it must be below n; an empty vector has no valid position.
std::vector<double> impulse(std::size_t n, std::size_t at = 0) {
  std::vector<double> v(n, 0.0);
  v[at] = 1.0;
  return v;
}

using ::tavrin::test::bitsOf;

// One row of the table below: a node of the given kind with one input per entry of children. The
// length of expected decides how many samples are played, so each child signal is written to the
// same length.
struct SequenceCase {
  const char* name;
  const char* kind;
  // Layout has one entry per argument of the kind: -1 takes the argument from the slot program in
  // the property of that name, and 0 or more takes it from that child. For the delay, {-1, 0, 1}
  // reads length from its program, feedback from child 0 and the input from child 1.
  std::vector<Prop> props;
  std::vector<std::vector<double>> children;
  std::vector<double> expected;  // compared bit for bit, as the engine mixes it: 0 + y (so -0 reads 0)
};

TEST(StatefulKinds, SequencesFromProgramsAndChildren) {
  // The program {0, hz} yields the constant hz. At 48000 samples per second, 12000 moves the phase
  // by 0.25 a sample, which gives the steps in the first phasor row.
  const auto rate = [](double hz) { return Prop{"rate", numbers({0, hz})}; };
  // The phasor puts out its phase before stepping: rates 12000, 24000, -12000 give 0, 0.25, 0.75,
  // and the third rate shows only in the 0.5 that follows. The accumulator adds first, so its
  // first output is already 1. A hold of 0.0625 ms is 3 samples at 48000 per second, counting the
  // sample that set the maximum. Delay length 0.5 on a line of 4 averages the previous sample and
  // the one 4 back: at the fifth sample (4 + 1) / 2 = 2.5, while earlier the oldest is still 0.
  const std::vector<SequenceCase> cases = {
      // Phasor
      {"phasor at a quarter of the sample rate", "tavrin.sphasor",
       {{"layout", numbers({-1, -1})}, rate(12000), {"reset", numbers({0, 0})}}, {}, {0, 0.25, 0.5, 0.75, 0, 0.25}},
      {"phasor running down", "tavrin.sphasor",
       {{"layout", numbers({-1, -1})}, rate(-12000), {"reset", numbers({0, 0})}}, {}, {0, 0.75, 0.5, 0.25, 0}},
      {"phasor restarts where its reset rises, not where it falls", "tavrin.sphasor",
       {{"layout", numbers({-1, 0})}, rate(12000)}, {{0, 1, 1, 0, 1, 1}}, {0, 0, 0.25, 0.5, 0, 0.25}},
      {"phasor whose reset rises every sample", "tavrin.sphasor",
       {{"layout", numbers({-1, 0})}, rate(12000)}, {{1, 2, 3, 4}}, {0, 0, 0, 0}},
      {"phasor rate from a child", "tavrin.sphasor",
       {{"layout", numbers({0, -1})}, {"reset", numbers({0, 0})}}, {{12000, 24000, -12000, 0}}, {0, 0.25, 0.75, 0.5}},
      // Accumulator and counter
      {"accumulator of a program's 1", "tavrin.accum",
       {{"layout", numbers({-1, -1})}, {"x", numbers({0, 1})}, {"reset", numbers({0, 0})}}, {}, {1, 2, 3, 4}},
      {"accumulator restarts with the input at a rise", "tavrin.accum", {{"layout", numbers({0, 1})}},
       {{1, 1, 1, 1, 1}, {0, 0, 1, 1, 0}}, {1, 2, 1, 2, 3}},
      {"counter of a gate", "tavrin.counter", {{"layout", numbers({0})}}, {{0, 1, 1, 1, 0, 1}}, {0, 0, 1, 2, 0, 0}},
      {"counter: 0.9999 is off, 2 is on", "tavrin.counter", {{"layout", numbers({0})}},
       {{0.9999, 0.9999, 2, 2, 2}}, {0, 0, 0, 1, 2}},
      // Latch, max-hold, modulo
      {"latch takes on edges up from zero", "tavrin.latch", {{"layout", numbers({0, 1})}},
       {{0, 0.5, 1, 0, 1}, {10, 20, 30, 40, 50}}, {0, 20, 20, 20, 50}},
      {"latch whose first trigger is high", "tavrin.latch", {{"layout", numbers({0, 1})}}, {{1, 1}, {7, 8}}, {7, 7}},
      {"latch: -1 then 1 is no edge", "tavrin.latch", {{"layout", numbers({0, 1})}}, {{-1, 1}, {5, 6}}, {0, 0}},
      {"latch: 1e-17 counts as zero", "tavrin.latch", {{"layout", numbers({0, 1})}}, {{1e-17, 1}, {5, 6}}, {0, 6}},
      {"max-hold for 3 samples", "tavrin.maxhold",
       {{"layout", numbers({0, -1})}, {"reset", numbers({0, 0})}, {"hold", js::Value(0.0625)}}, {{5, 1, 1, 1, 1}},
       {5, 5, 5, 1, 1}},
      {"max-hold of 0 ms follows its input", "tavrin.maxhold",
       {{"layout", numbers({0, -1})}, {"reset", numbers({0, 0})}, {"hold", js::Value(0.0)}}, {{3, 1, 2}}, {3, 1, 2}},
      {"max-hold of NaN ms follows its input", "tavrin.maxhold",
       {{"layout", numbers({0, -1})}, {"reset", numbers({0, 0})}, {"hold", js::Value(kNaN)}}, {{3, 1, 2}}, {3, 1, 2}},
      {"max-hold without hold keeps its maximum", "tavrin.maxhold",
       {{"layout", numbers({0, -1})}, {"reset", numbers({0, 0})}}, {{5, 1, 1, 1, 1}}, {5, 5, 5, 5, 5}},
      {"max-hold restarts below its maximum at a reset rise", "tavrin.maxhold", {{"layout", numbers({0, 1})}},
       {{5, 1, 1, 0.5}, {0, 0, 1, 1}}, {5, 5, 1, 1}},
      {"mod1 keeps the sign of its input", "tavrin.mod1", {{"layout", numbers({0})}}, {{1.75, -0.25, -2.5, 3, -1}},
       {0.75, -0.25, -0.5, 0, -0.0}},
      // Delays
      {"z shifts by one sample", "tavrin.z", {{"layout", numbers({0})}}, {{1, 2, 3}}, {0, 1, 2}},
      {"delay of 4 with no feedback", "tavrin.delay",
       {{"size", js::Value(4.0)}, {"layout", numbers({-1, -1, 0})}, {"length", numbers({0, 4})},
        {"feedback", numbers({0, 0})}},
       {impulse(10)}, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
      {"delay of 4 with feedback 0.5", "tavrin.delay",
       {{"size", js::Value(4.0)}, {"layout", numbers({-1, -1, 0})}, {"length", numbers({0, 4})},
        {"feedback", numbers({0, 0.5})}},
       {impulse(13)}, {0, 0, 0, 0, 1, 0, 0, 0, 0.5, 0, 0, 0, 0.25}},
      {"delay feedback 2 acts as 1", "tavrin.delay",
       {{"size", js::Value(4.0)}, {"layout", numbers({-1, -1, 0})}, {"length", numbers({0, 4})},
        {"feedback", numbers({0, 2})}},
       {impulse(13)}, {0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}},
      {"delay feedback -3 acts as -1, from a child", "tavrin.delay",
       {{"size", js::Value(4.0)}, {"layout", numbers({-1, 0, 1})}, {"length", numbers({0, 4})}},
       {std::vector<double>(9, -3.0), impulse(9)}, {0, 0, 0, 0, 1, 0, 0, 0, -1}},
      {"delay length 0.5 mixes the previous and the oldest sample", "tavrin.delay",
       {{"size", js::Value(4.0)}, {"layout", numbers({-1, -1, 0})}, {"length", numbers({0, 0.5})},
        {"feedback", numbers({0, 0})}},
       {{1, 2, 3, 4, 5}}, {0, 0.5, 1, 1.5, 2.5}},
      {"delay length above the line reads the whole line", "tavrin.delay",
       {{"size", js::Value(4.0)}, {"layout", numbers({0, -1, 1})}, {"feedback", numbers({0, 0})}},
       {std::vector<double>(6, 100.0), impulse(6)}, {0, 0, 0, 0, 1, 0}},
      {"delay negative length passes through", "tavrin.delay",
       {{"size", js::Value(4.0)}, {"layout", numbers({0, -1, 1})}, {"feedback", numbers({0, 0})}},
       {std::vector<double>(3, -1.0), {0.3, -0.2, 0.7}}, {0.3, -0.2, 0.7}},
      {"delay of size 0 passes through", "tavrin.delay",
       {{"size", js::Value(0.0)}, {"layout", numbers({-1, -1, 0})}, {"length", numbers({0, 4})},
        {"feedback", numbers({0, 0.5})}},
       {{0.3, -0.2, 0.7}}, {0.3, -0.2, 0.7}},
      {"delay of size 0.9 passes through", "tavrin.delay",
       {{"size", js::Value(0.9)}, {"layout", numbers({-1, -1, 0})}, {"length", numbers({0, 4})},
        {"feedback", numbers({0, 0.5})}},
       {{0.3, -0.2, 0.7}}, {0.3, -0.2, 0.7}},
      {"delay without size has a line of one block", "tavrin.delay",
       {{"layout", numbers({-1, -1, 0})}, {"length", numbers({0, 200})}, {"feedback", numbers({0, 0})}},
       {impulse(129)}, [] {
         // 129 samples are one more than a block of 128. The requested length of 200 is held to
         // the line's 128, so the impulse from sample 0 comes out at index 128, the last one
         // played.
         auto v = std::vector<double>(129, 0.0);
         v[128] = 1.0;
         return v;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own engine, so no phase, count or delay line leaks into the next. Rows fed
    // by programs alone have no children and run with zero inputs.
    KernelEngine k(c.children.size());
    ASSERT_EQ(k.build(c.kind, c.props), 0);
    std::vector<double> mixed;
    // Adding to 0.0 turns -0.0 into +0.0 and leaves other values alone. Without it the last sample
    // of the mod1 row, -0.0, would differ in its sign bit from what the engine mixes.
    for (double y : c.expected) mixed.push_back(0.0 + y);
    // Comparing bits instead of values also catches a wrong zero sign or an error in the last
    // digit, which a tolerance would hide.
    EXPECT_EQ(bitsOf(k.play(c.children, c.expected.size())), bitsOf(mixed));
    EXPECT_EQ(k.drain(), Reports{});
  }
}

// A reset given by a slot program can rise only at a block's first sample.
TEST(StatefulKinds, ProgramResetRisesBetweenBlocksOnly) {
  KernelEngine k(0);
  // 125 Hz: a third of a cycle per block, so a block starts at 0 only when the phasor restarted.
  ASSERT_EQ(k.build("tavrin.sphasor",
                    {{"layout", numbers({-1, -1})}, {"rate", numbers({0, 125})}, {"reset", numbers({0, 0})}}),
            0);
  // One full block takes the phase to 128 * 125 / 48000 = 1/3. The next block would therefore
  // start at 1/3 if the reset did nothing.
  k.play({}, 128);
  // The program goes from 0 to 1 between two blocks, so the node sees the rise at the first sample
  // of the next block and a constant 1 after it.
  ASSERT_EQ(k.set({{"reset", numbers({0, 1})}}), 0);
  const auto restarted = k.play({}, 128);
  EXPECT_EQ(restarted[0], 0.0);
  EXPECT_GT(restarted[1], 0.0) << "only the first sample restarts";
  // The restarted block has again advanced the phase by 1/3. A node that reacted to the level of
  // the reset instead of its rise would give 0 here. The tolerance allows for rounding over 128
  // additions.
  EXPECT_NEAR(k.play({}, 1)[0], 1.0 / 3.0, 1e-12) << "a reset that stays at 1 restarts no more";
}

// One bad or unusual property, the signal the node must still produce, and the complete list of
// reports expected from the first drain. An empty list means that the property must pass without
// any message.
struct MessageCase {
  const char* name;
  const char* kind;
  std::vector<Prop> props;
  std::vector<double> input;
  std::vector<double> expected;
  Reports reports;
};

TEST(StatefulKinds, PropertyMessagesAreErrorEventsAndTheNodeKeepsRunning) {
  const std::vector<Prop> delay4 = {{"size", js::Value(4.0)}, {"layout", numbers({-1, -1, 0})},
                                    {"length", numbers({0, 4})}, {"feedback", numbers({0, 0})}};
  // Works on a copy, so the shared base stays as it is for the other rows. The extra property goes
  // last: the valid size is set first, and a refused one must leave it in force.
  const auto delayThen = [&](Prop bad) {
    auto props = delay4;
    props.push_back(std::move(bad));
    return props;
  };
  // With no hold set the node keeps its maximum, so the input {5, 1} plays as {5, 5} in the rows
  // built on this.
  const std::vector<Prop> maxHold = {{"layout", numbers({0, -1})}, {"reset", numbers({0, 0})}};
  const auto maxHoldThen = [&](Prop bad) {
    auto props = maxHold;
    props.push_back(std::move(bad));
    return props;
  };
  // The line of 4 stays: the impulse comes out 4 samples late.
  const std::vector<double> late = {0, 0, 0, 0, 1, 0};
  const std::vector<MessageCase> cases = {
      {"size as text", "tavrin.delay", delayThen({"size", js::Value("8")}), impulse(6), late,
       {{"size must be a number", "tavrin.kernel"}}},
      {"size at the limit", "tavrin.delay", delayThen({"size", js::Value(268343072.0)}), impulse(6), late,
       {{"size is out of range", "tavrin.kernel"}}},
      {"size of -1", "tavrin.delay", delayThen({"size", js::Value(-1.0)}), impulse(6), late,
       {{"size is out of range", "tavrin.kernel"}}},
      {"size NaN", "tavrin.delay", delayThen({"size", js::Value(kNaN)}), impulse(6), late,
       {{"size is out of range", "tavrin.kernel"}}},
      {"identities are an ordinary property of a stateless kind", "tavrin.delay",
       delayThen({"identities", js::Value("x")}), impulse(6), late, {}},
      {"hold as text", "tavrin.maxhold", maxHoldThen({"hold", js::Value("3")}), {5, 1}, {5, 5},
       {{"hold must be a number", "tavrin.kernel"}}},
      {"too few identities", "tavrin.maxhold", maxHoldThen({"identities", numbers({1, 2})}), {5, 1}, {5, 5},
       {{"identities must name every state component", "tavrin.kernel"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KernelEngine k(1);
    ASSERT_EQ(k.build(c.kind, c.props), 0);
    EXPECT_EQ(k.play({c.input}, c.expected.size()), c.expected);
    EXPECT_EQ(k.drain(), c.reports);
    // Renders once more before the second drain, so a node that repeated its message with every
    // block would be caught.
    k.play({}, 1);
    EXPECT_EQ(k.drain(), Reports{}) << "reported once";
  }
}

// Both hold values arrive in one batch, the valid one first. The text must neither replace it nor
// reset the node to holding without limit.
TEST(StatefulKinds, AHoldGivenAsTextKeepsTheEarlierOneAndANumberClearsTheErrorSilently) {
  KernelEngine k(1);
  ASSERT_EQ(k.build("tavrin.maxhold", {{"layout", numbers({0, -1})}, {"reset", numbers({0, 0})},
                                       {"hold", js::Value(0.0625)}, {"hold", js::Value("long")}}),
            0);
  // 0.0625 ms is 3 samples, so the 5 lasts for three outputs. Without a hold all five would be 5.
  EXPECT_EQ(k.play({{5, 1, 1, 1, 1}}, 5), (std::vector<double>{5, 5, 5, 1, 1}));
  EXPECT_EQ(k.drain(), (Reports{{"hold must be a number", "tavrin.kernel"}}));
  // A hold of 0 makes the node follow its input. If the earlier 3 samples were still in force, the
  // next block would read 3, 3, 3.
  ASSERT_EQ(k.set({{"hold", js::Value(0.0)}}), 0);
  EXPECT_EQ(k.play({{3, 1, 2}}, 3), (std::vector<double>{3, 1, 2}));
  EXPECT_EQ(k.drain(), Reports{});
}

// Two sizes before a block: the second wins, and the line it brings is empty.
TEST(StatefulKinds, OnlyTheLastSizeBeforeABlockTakesEffectAndClearsTheLine) {
  KernelEngine k(1);
  ASSERT_EQ(k.build("tavrin.delay", {{"size", js::Value(4.0)}, {"layout", numbers({-1, -1, 0})},
                                     {"length", numbers({0, 2})}, {"feedback", numbers({0, 0})}}),
            0);
  // The input fills exactly one block with the impulse on its last sample, so the size change
  // falls between blocks while the line still holds a value.
  k.play({impulse(128, 127)}, 128);  // the impulse waits in the line for the next block
  // Length 5 is more than the final line of 3 can give, so it tells the two sizes apart: the new
  // impulse at index 0 comes out at index 3, not 5. Had the old contents survived, the earlier
  // impulse, one sample before this block, would appear at index 2.
  ASSERT_EQ(k.set({{"size", js::Value(6.0)}, {"size", js::Value(3.0)}, {"length", numbers({0, 5})}}), 0);
  // A line of 3 reads at most 3 samples back; a line of 6 would read 5.
  EXPECT_EQ(k.play({impulse(8)}, 8), (std::vector<double>{0, 0, 0, 1, 0, 0, 0, 0}));
}

// A replacing node that names the same identities goes on from the state the old one left, exactly as
// the old node would have gone on; a fresh node would start again (0, the input, or a zero phase).
TEST(StatefulKinds, ReplacingNodeContinuesThroughIdentities) {
  struct Case {
    const char* kind;
    std::vector<Prop> props;
    double input;  // held on input 0 throughout
  };
  // Each row names one identity per state component, since a list that is too short is refused.
  // The inputs are constant, so both nodes see the same signal wherever the replacement happens.
  const std::vector<Case> cases = {
      {"tavrin.counter", {{"layout", numbers({0})}, {"identities", numbers({7})}}, 1},
      {"tavrin.accum", {{"layout", numbers({0, -1})}, {"reset", numbers({0, 0})}, {"identities", numbers({7, 8})}},
       0.5},
      {"tavrin.sphasor",
       {{"layout", numbers({0, -1})}, {"reset", numbers({0, 0})}, {"identities", numbers({7, 8})}}, 125},
      {"tavrin.z", {{"layout", numbers({0})}, {"identities", numbers({7})}}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::vector<double> held(256, c.input);
    // The reference is a single node that plays both blocks without interruption, which gives the
    // values the replacing node has to match.
    KernelEngine alone(1);
    ASSERT_EQ(alone.build(c.kind, c.props), 0);
    const auto reference = alone.play({held}, 256);

    // Two outputs keep the nodes apart: the old one stays on output 0 while its root fades, and
    // the new one is read alone from output 1.
    KernelEngine k(1, 2);
    ASSERT_EQ(k.build(c.kind, c.props), 0);
    k.play({held}, 128);
    // Node 3 on output 1 replaces node 2, which goes on under its fading root for now.
    std::vector<js::Value> rebuild = {op::create(3, c.kind)};
    // Copying all properties also copies the identities, and these are what link node 3 to the
    // state of node 2.
    for (const auto& [key, value] : c.props) rebuild.push_back(op::set(3, key.c_str(), value));
    rebuild.push_back(op::append(3, 101));
    for (auto& entry : EngineHarness::rootOf(4, 3, 1)) rebuild.push_back(std::move(entry));
    // Only root 4 is named as active, which sends the old root into its fade. The commit comes
    // last, after the new node is created, configured and connected.
    rebuild.insert(rebuild.end(), {op::activate({4}), op::commit()});
    ASSERT_EQ(k.engine.apply(rebuild), 0);
    k.play({held}, 128);
    const auto next = k.engine.output(1);
    // Index 129 is the first sample compared after the silenced frame. A zero there would let a
    // silent output pass for a continued state. The accumulator, for example, has reached 130 *
    // 0.5 = 65 by then, while a fresh one would be at 1.
    ASSERT_NE(reference[129], 0.0);
    // Root 4 is new, so its first frame is silent; the node's state shows from the next one.
    auto expected = std::vector<double>(reference.begin() + 128, reference.end());
    expected[0] = 0.0;
    // Continuing means the same arithmetic from the same state, so the match has to be exact to
    // the bit, with no tolerance.
    EXPECT_EQ(bitsOf(next), bitsOf(expected));
  }
}

}  // namespace
}  // namespace tavrin::testing
