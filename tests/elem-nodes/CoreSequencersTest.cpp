/*
 * Pins down, sample by sample, how the step sequencers move through their lists and what they
 * output between steps. The table covers runs with fixed properties, each rendered once and
 * compared exactly. The tests after it keep one harness alive over several renders and change a
 * property between them, so their expectations build on the position left by the render before,
 * and their statements cannot be reordered. The trigger level at the end of one render also
 * decides whether the next one opens with a rising edge.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/CoreFixtures.h"

namespace elem::testing::core {
namespace {

js::Value numbers(std::vector<double> const& values)
{
    js::Array a;
    for (double v : values)
        a.emplace_back(v);
    return a;
}

// The caller picks the time key because "sparseq" steps are placed by "tickTime" and "sparseq2"
// steps by "time". The steps are passed on in the order given, unsorted, which some rows rely on.
js::Value timed(char const* timeKey, std::vector<std::pair<double, double>> const& steps)
{
    js::Array a;
    for (auto const& [time, value] : steps)
        a.emplace_back(js::Object{{timeKey, time}, {"value", value}});
    return a;
}

// Triggers: one-sample pulses at samples 0, 2, 4, ... ; the reset input (when given) is a second signal.
struct SeqCase {
    // Serves as the test's name as well as the failure label, so it must be unique and made of
    // letters and digits.
    char const* name;
    char const* kind;
    Props props;
    std::vector<Signal> inputs;
    Signal expected;
};

class CoreSequencers : public ::testing::TestWithParam<SeqCase> {};

TEST_P(CoreSequencers, StepOnTriggers)
{
    auto const& c = GetParam();
    // The expected length sets the frames rendered, so a row may use only part of its input: the
    // empty list is checked over 6 of the 10 trigger samples.
    auto const out = renderKind(c.kind, c.props, c.inputs, c.expected.size(), 4);
    expectSignalsNear(out, c.expected, 0.0, c.name);
}

// Rising edges fall on samples 0, 2, 4, 6 and 8, which gives five steps of two samples each; that
// is why held outputs below come in pairs.
Signal const kTriggers = {1, 0, 1, 0, 1, 0, 1, 0, 1, 0};

// Some rows worked through: scaling by level, 0.75 * 4 = 3 and then, after the next rise, 2 * 8 =
// 16. With an offset of 1, "seq2" reads count 1 as step 2, giving 7, and count 2 as step 3, which
// wraps to 0 and gives 5. Interpolated from 10 at tick 0 to 30 at tick 4, "sparseq" climbs by 5 a
// tick. The loop from 1 to 3 leaves out its end, so the ticks run 0, 1, 2, 1, 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoreSequencers,
    ::testing::Values(
        SeqCase{"SeqGatesValuesWithTrigger", "seq", {{"seq", numbers({5, 6, 7})}}, {kTriggers},
                {5, 0, 6, 0, 7, 0, 5, 0, 6, 0}},
        SeqCase{"SeqHoldsUntilNextTrigger", "seq", {{"seq", numbers({5, 6, 7})}, {"hold", true}}, {kTriggers},
                {5, 5, 6, 6, 7, 7, 5, 5, 6, 6}},
        SeqCase{"SeqWithoutLoopPlaysOnce", "seq",
                {{"seq", numbers({5, 6})}, {"hold", true}, {"loop", false}}, {kTriggers},
                {5, 5, 6, 6, 6, 6, 6, 6, 6, 6}},
        // Unheld, a list that does not loop is silent from its last step on.
        SeqCase{"SeqWithoutLoopOrHoldFallsSilent", "seq", {{"seq", numbers({5, 6})}, {"loop", false}}, {kTriggers},
                {5, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        // "offset" is where a reset returns to; the first pass starts at step 0.
        SeqCase{"SeqFirstPassStartsAtStepZero", "seq", {{"seq", numbers({5, 6, 7})}, {"offset", 2}, {"hold", true}},
                {kTriggers}, {5, 5, 6, 6, 7, 7, 5, 5, 6, 6}},
        SeqCase{"SeqResetReturnsToOffset", "seq", {{"seq", numbers({5, 6, 7})}, {"offset", 1}, {"hold", true}},
                {kTriggers, {0, 0, 0, 0, 0, 0, 1, 0, 0, 0}}, {5, 5, 6, 6, 7, 7, 6, 6, 7, 7}},
        SeqCase{"SeqResetRiseBetweenTriggers", "seq", {{"seq", numbers({7, -1, 2})}, {"offset", 1}},
                {{1, 0, 0, 0, 1, 0}, {0, 0, 1, 0, 0, 0}}, {7, 0, 0, 0, -1, 0}},
        // Without hold the step value is scaled by the trigger's level.
        SeqCase{"SeqScalesByTriggerLevel", "seq", {{"seq", numbers({4, 8})}}, {{0.75, 0.25, 0, 2, 1, 0}},
                {3, 1, 0, 16, 8, 0}},
        SeqCase{"SeqWideTriggerStepsOnce", "seq", {{"seq", numbers({1, 2})}, {"hold", true}},
                {{1, 1, 1, 0, 0, 1, 1, 0}}, {1, 1, 1, 1, 1, 2, 2, 2}},
        SeqCase{"SeqSilentPastItsEndEvenUnderAnInfiniteTrigger", "seq", {{"seq", numbers({4, 8})}, {"loop", false}},
                {{1, 0, 1, -INFINITY, -INFINITY}}, {4, 0, 0, 0, 0}},
        SeqCase{"SeqEmptyIsSilent", "seq", {}, {kTriggers}, Signal(6, 0.0)},
        // Reset to a step the list lacks, an unheld output is 0, even under an infinite trigger.
        SeqCase{"SeqSilencedByResetStaysZero", "seq", {{"seq", numbers({4, 8})}, {"offset", 4}},
                {{0, -INFINITY, -INFINITY, 0}, {1, 1, 1, 1}}, {0, 0, 0, 0}},
        // The count starts at 0 and the first trigger takes it to 1; a reset returns it to 0, taking the
        // trigger on its own sample with it.
        SeqCase{"Seq2AddsOffsetToEveryStep", "seq2", {{"seq", numbers({5, 6, 7})}, {"offset", 1}, {"hold", true}},
                {kTriggers, {0, 0, 0, 0, 0, 0, 1, 0, 0, 0}}, {7, 7, 5, 5, 6, 6, 6, 6, 7, 7}},
        // Ticks count rising edges from 0: the values change at ticks 0, 2 and 3.
        SeqCase{"SparseqTakesValuesAtTicks", "sparseq",
                {{"seq", timed("tickTime", {{2, 20}, {0, 10}, {3, 30}})}}, {kTriggers},
                {10, 10, 10, 10, 20, 20, 30, 30, 30, 30}},
        SeqCase{"SparseqTakesTheFirstOfTwoStepsOnATick", "sparseq",
                {{"seq", timed("tickTime", {{0, 10}, {0, 99}, {2, 20}, {2, 98}})}}, {kTriggers},
                {10, 10, 10, 10, 20, 20, 20, 20, 20, 20}},
        // "interpolate" is on for a number whose whole part is 1.
        SeqCase{"SparseqInterpolatesAtOneAndAHalf", "sparseq",
                {{"seq", timed("tickTime", {{0, 10}, {4, 30}})}, {"interpolate", 1.5}}, {kTriggers},
                {10, 10, 15, 15, 20, 20, 25, 25, 30, 30}},
        SeqCase{"SparseqHoldsAtTwo", "sparseq", {{"seq", timed("tickTime", {{0, 10}, {4, 30}})}, {"interpolate", 2}},
                {kTriggers}, {10, 10, 10, 10, 10, 10, 10, 10, 30, 30}},
        SeqCase{"SparseqLoopsBetweenTicks", "sparseq",
                {{"seq", timed("tickTime", {{0, 10}, {1, 11}, {2, 12}})}, {"loop", numbers({1, 3})}},
                {kTriggers}, {10, 10, 11, 11, 12, 12, 11, 11, 12, 12}},
        SeqCase{"SparseqResetReturnsToOffset", "sparseq",
                {{"seq", timed("tickTime", {{0, 10}, {1, 11}, {2, 12}})}, {"offset", 1}},
                {kTriggers, {0, 0, 0, 0, 0, 0, 1, 0, 0, 0}}, {11, 11, 12, 12, 12, 12, 11, 11, 12, 12}},
        SeqCase{"Sparseq2LooksUpInputTime", "sparseq2", {{"seq", timed("time", {{1, 10}, {3, 30}})}},
                {{0, 1, 2, 3, 4, 2.5, 0.5, NAN}}, {0, 10, 10, 30, 30, 10, 0, 0}},
        SeqCase{"Sparseq2Interpolates", "sparseq2",
                {{"seq", timed("time", {{1, 10}, {3, 30}})}, {"interpolate", 1}},
                {{0, 1, 1.5, 2, 3, 4}}, {0, 10, 15, 20, 30, 30}},
        // Of two steps at one time the first counts, in the list's order, and a line runs on to the
        // next time.
        SeqCase{"Sparseq2TakesTheFirstOfTwoStepsAtATime", "sparseq2",
                {{"seq", timed("time", {{3, 30}, {1, 10}, {3, 99}, {1, 98}})}, {"interpolate", 1}},
                {{0, 1, 2, 3, 4}}, {0, 10, 20, 30, 30}},
        // "interpolate" is on for a number whose whole part is 1.
        SeqCase{"Sparseq2InterpolatesAtOneAndAHalf", "sparseq2",
                {{"seq", timed("time", {{1, 10}, {3, 30}})}, {"interpolate", 1.5}}, {{1, 2, 3}}, {10, 20, 30}},
        SeqCase{"Sparseq2HoldsAtTwo", "sparseq2", {{"seq", timed("time", {{1, 10}, {3, 30}})}, {"interpolate", 2}},
                {{1, 2, 3}}, {10, 10, 30}},
        SeqCase{"Sparseq2HoldsJustBelowOne", "sparseq2",
                {{"seq", timed("time", {{1, 10}, {3, 30}})}, {"interpolate", 0.999}}, {{1, 2, 3}}, {10, 10, 30}}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(CoreSeq2, OffsetChangeIsHeardAtOnce)
{
    auto h = harnessFor("seq2", {{"seq", numbers({5, 6, 7})}, {"hold", true}}, 2);
    EXPECT_EQ(h.render({{0, 0}}, 2)[0], (Signal{5, 5})) << "step 0 sounds before the first trigger";
    EXPECT_EQ(h.render({{1, 0}}, 2)[0], (Signal{6, 6}));
    // The render after this has no rising edge, so the step from 6 to 7 can only come from the
    // offset.
    ASSERT_EQ(h.set("offset", 1), ReturnCode::Ok);
    EXPECT_EQ(h.render({{0, 0}}, 2)[0], (Signal{7, 7})) << "count 1 plus offset 1";
    EXPECT_EQ(h.render({{1, 0}}, 2)[0], (Signal{5, 5})) << "count 2 plus offset 1, wrapped";
}

TEST(CoreSeq, OffsetChangeWaitsForReset)
{
    auto h = harnessFor("seq", {{"seq", numbers({5, 6, 7})}, {"hold", true}}, 2);
    EXPECT_EQ(h.render({{1, 0}}, 2)[0], (Signal{5, 5}));
    ASSERT_EQ(h.set("offset", 2), ReturnCode::Ok);
    // The second rise plays step 1, which is 6; had the new offset counted already, another step
    // would sound.
    EXPECT_EQ(h.render({{1, 0}}, 2)[0], (Signal{6, 6}));
    EXPECT_EQ(h.render({{1, 0}, {1, 1}}, 2)[0], (Signal{7, 7}));
    // A node reset starts over from step 0, as a fresh node does.
    h.node->reset();
    // The offset is still 2 and the reset input stays low, so 5 shows that resetting the node
    // differs from a rise on its reset input.
    EXPECT_EQ(h.render({{1, 0}, {0, 0}}, 2)[0], (Signal{5, 5}));
}

TEST(CoreSparseq, AnOffsetLoweredBelowTheLoopedTickReadsTickZero)
{
    // Offset 6 in the loop [0, 2): the ticks wrap to 0 and 1; offset 0 then moves the tick to -5.
    auto h = harnessFor("sparseq", {{"seq", timed("tickTime", {{0, 10}, {2, 20}})}, {"offset", 6}, {"loop", numbers({0, 2})},
                                    {"interpolate", 1}}, 4);
    // Tick 6 wraps to 0 and gives 10; the next rise gives tick 1, halfway along the line from 10
    // at tick 0 to 20 at tick 2, so 15.
    EXPECT_EQ(h.render({{1, 0, 1, 0}}, 4)[0], (Signal{10, 10, 15, 15}));
    ASSERT_EQ(h.set("offset", 0), ReturnCode::Ok);
    // The line rises by 5 a tick, so running it back to tick -4 would give 10 - 20 = -10 instead
    // of the 10 expected.
    EXPECT_EQ(h.render({{0, 0, 1, 0}}, 4)[0], (Signal{10, 10, 10, 10})) << "tick -4 reads as tick 0, not on the line";
}

TEST(CoreSparseq, AResetPastTheLoopStartsTheLoopThatFollowsIt)
{
    auto h = harnessFor("sparseq", {{"seq", timed("tickTime", {{0, 10}, {1, 11}, {2, 12}, {3, 13}, {4, 14}})},
                                    {"offset", 3}, {"loop", numbers({0, 3})}, {"follow", true}, {"interpolate", 1}}, 4);
    // No trigger rises in any of the three renders, so only the resets and the new loop can move
    // the tick. The 12 is the value of tick 2, one before the offset; the tick that the reset
    // leads to is first heard in the following render.
    EXPECT_EQ(h.render({{0, 0, 0, 0}, {0, 1, 0, 0}}, 4)[0], (Signal{12, 12, 12, 12})) << "tick 3 wraps to 0";
    ASSERT_EQ(h.set("loop", numbers({4, 6})), ReturnCode::Ok);
    // The 10 is tick 0, reached by the first reset. The second reset returns to offset 3, which
    // lies before the new loop's start at 4, so it isn't wrapped.
    EXPECT_EQ(h.render({{0, 0, 0, 0}, {0, 1, 0, 0}}, 4)[0], (Signal{10, 10, 10, 10})) << "tick 3 is kept";
    // Read on the line found at tick 0, at the following loop's start.
    EXPECT_EQ(h.render({{0, 0, 0, 0}, {0, 0, 0, 0}}, 4)[0], (Signal{14, 14, 14, 14}));
}

TEST(CoreSeq, ANewListWrapsACountPlayedOncePastTheEnd)
{
    auto h = harnessFor("seq", {{"seq", numbers({5, 6})}, {"loop", false}}, 4);
    EXPECT_EQ(h.render({{1, 0, 1, 0}}, 4)[0], (Signal{5, 0, 0, 0})) << "silent from the last step on";
    // The trigger ends this render high, so the 1 that opens the next render is not a rise and the
    // count stays at 4 when the new list arrives.
    EXPECT_EQ(h.render({{1, 0, 1, 1}}, 4)[0], (Signal{0, 0, 0, 0})) << "the rises count on to 4";
    ASSERT_EQ(h.set("seq", numbers({7, 8, 9})), ReturnCode::Ok);
    // Step 4 modulo 3 sounds at once, and the next rise plays it again.
    EXPECT_EQ(h.render({{1, 1, 0, 1}}, 4)[0], (Signal{8, 8, 0, 8}));
    // One more rise leads to step 2, the last of three. Without loop or hold that step is silent,
    // and the second rise goes past the end.
    EXPECT_EQ(h.render({{0, 1, 0, 1}}, 4)[0], (Signal{0, 0, 0, 0})) << "the new last step";
}

TEST(CoreSeq, AResetToAStepInTheListSoundsTheStepPlayedLast)
{
    auto h = harnessFor("seq", {{"seq", numbers({4, 8})}, {"offset", 3}}, 4);
    // Step 0 sounds at full level on the first sample. The reset then goes to step 3 of a two-step
    // list, so the 0.5 level has nothing to scale.
    EXPECT_EQ(h.render({{1, 0.5, 0.5, 0.5}, {0, 1, 0, 0}}, 4)[0], (Signal{4, 0, 0, 0})) << "reset past the end";
    ASSERT_EQ(h.set("offset", 1), ReturnCode::Ok);
    // The trigger has stayed at 0.5 since the last render, so no new step is taken. The reset
    // brings back the value 4 played earlier, and 0.5 * 4 = 2; step 1's value of 8 would have
    // given 4.
    EXPECT_EQ(h.render({{0.5, 0.5, 0.5, 0.5}, {0, 1, 1, 1}}, 4)[0], (Signal{0, 2, 2, 2}));
}

TEST(CoreSeq, NewStepsReplaceOldOnesWithoutLosingPosition)
{
    auto h = harnessFor("seq", {{"seq", numbers({1, 2, 3})}, {"hold", true}}, 2);
    EXPECT_EQ(h.render({{1, 0}}, 2)[0], (Signal{1, 1}));
    ASSERT_EQ(h.set("seq", numbers({10, 20, 30})), ReturnCode::Ok);
    // The second rise plays step 1 of the new list, 20, where a restart would have given 10.
    EXPECT_EQ(h.render({{1, 0}}, 2)[0], (Signal{20, 20}));
}

TEST(CoreSparseq, ALoopReplacingAnotherWrapsTheTickIntoTheOldOne)
{
    std::vector<std::pair<double, double>> steps;
    // Each tick has its own step with the value 10 + tick, so the outputs below can be read
    // straight back as ticks.
    for (int t = 0; t < 12; ++t)
        steps.emplace_back(t, 10 + t);
    auto h = harnessFor("sparseq", {{"seq", timed("tickTime", steps)}, {"offset", 6}, {"loop", numbers({1, 4})}}, 2);
    EXPECT_EQ(h.render({{0, 0}}, 2)[0], (Signal{15, 15})) << "before the first rise, the tick before the offset";
    ASSERT_EQ(h.set("loop", numbers({0, 2})), ReturnCode::Ok);
    // The loop from 1 to 4 is three ticks long: (5 - 1) modulo 3 is 1, plus the start at 1 gives
    // tick 2, hence 12. Wrapping straight into the new loop would give tick 1 and 11.
    EXPECT_EQ(h.render({{0, 0}}, 2)[0], (Signal{12, 12})) << "tick 5 wrapped into 1..4";
    // The rise takes tick 2 to 3, and 3 modulo the new length of 2 is tick 1, hence 11.
    EXPECT_EQ(h.render({{1, 0}}, 2)[0], (Signal{11, 11})) << "tick 3 wrapped into 0..2";
}

TEST(CoreSparseq2, ANaNTimeHoldsTheStepFoundSinceTheListWasSet)
{
    auto h = harnessFor("sparseq2", {{"seq", timed("time", {{0, 2}, {1, 3}})}}, 4);
    // Time -1 lies before the first step and gives 0, which the first NaN then holds; time 0.5
    // finds the step at 0, and the second NaN holds its value of 2.
    EXPECT_EQ(h.render({{-1, NAN, 0.5, NAN}}, 4)[0], (Signal{0, 0, 2, 2}));
    ASSERT_EQ(h.set("seq", timed("time", {{0, 5}, {1, 6}})), ReturnCode::Ok);
    // Once -1 has been looked up, the last NaN holds that 0 and no longer the 6 that came with the
    // new list.
    EXPECT_EQ(h.render({{NAN, NAN, -1, NAN}}, 4)[0], (Signal{6, 6, 0, 0})) << "a new list holds its last step";
}

} // namespace
} // namespace elem::testing::core
