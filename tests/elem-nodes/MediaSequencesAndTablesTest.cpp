#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "elem/nodes/media/TimeStretcher.h"
#include "support/MediaFixtures.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace elem::testing::media {
namespace {

js::Value steps(std::vector<std::pair<double, double>> const& pairs)
{
    js::Array out;
    for (auto const& [time, value] : pairs)
        out.emplace_back(js::Object{{"time", time}, {"value", value}});
    return out;
}

// A voice's gain is kept in single precision, as the library's is: what it plays agrees with the
// products in double below to 1e-5 (a fade of 384 steps gathers 1e-6).
constexpr double kSingle = 1e-5;

// Time measured in samples, so that a duration equal to the buffer length plays at natural speed.
std::vector<double> clock(std::size_t n, double start = 0.0)
{
    std::vector<double> t(n);
    for (std::size_t i = 0; i < n; ++i)
        t[i] = start + static_cast<double>(i);
    return t;
}

// A voice's gain is 0 on its first sample and grows by 0.02 a sample, so every sample below is the
// buffer sample a voice reads times its gain; a voice fading out loses 0.02 a sample from where it was.
// "sampleseq" reads its time at each block's first frame: blocks of one frame show every frame.
TEST(SampleSequence, PlaysFromEachStepWithValueOneAndMutesOnZero)
{
    auto h = harnessFor("sampleseq", 1);
    addBuffer(h, "ramp", {{1, 2, 3, 4, 5}});
    ASSERT_EQ(h.set("path", "ramp"), ReturnCode::Ok);
    ASSERT_EQ(h.set("duration", 5), ReturnCode::Ok);
    ASSERT_EQ(h.set("seq", steps({{2, 1}, {5, 0}, {7, 1}})), ReturnCode::Ok);
    auto out = h.render({clock(14)}, 14);
    // The step at 5 turns the voice off while it reads 4 (at 0.06), and it reads its last sample at
    // 0.04; the one at 7 starts the same voice again at 1, from the gain it kept (0.02), to the buffer's
    // end at 12.
    std::vector<double> const expected{0,       0,       0,       2 * .02, 3 * .04, 4 * .06, 5 * .04,
                                       1 * .02, 2 * .04, 3 * .06, 4 * .08, 5 * .10, 0,       0};
    expectNear(out[0], expected, kSingle);
}

// A buffer whose sample k is k + 1, spanned by a duration of its length less one, so that the playhead
// is the time itself.
std::vector<float> countingBuffer(std::size_t length)
{
    std::vector<float> b(length);
    for (std::size_t k = 0; k < length; ++k)
        b[k] = static_cast<float>(k + 1);
    return b;
}

// A voice counts whole samples of its own; the playhead moves it only when it is 16 samples or more away.
TEST(SampleSequence, AJumpInTimeOf16SamplesOrMoreMovesThePlayhead)
{
    auto h = harnessFor("sampleseq", 1);
    addBuffer(h, "count", {countingBuffer(64)});
    ASSERT_EQ(h.set("path", "count"), ReturnCode::Ok);
    ASSERT_EQ(h.set("duration", 63), ReturnCode::Ok);
    ASSERT_EQ(h.set("seq", steps({{0, 1}})), ReturnCode::Ok);
    // 30 is 26 ahead of the voice: the other voice starts there while the first fades out from 5. 33 is
    // 2 ahead of that voice, which reads on (32). Back to 5: both voices still sound, so the first takes
    // the place again from the gain it had (0.04) while the second fades out from 33.
    std::vector<double> const t{0, 1, 2, 3, 30, 33, 5, 6};
    expectNear(h.render({t}, t.size())[0],
               {0, 2 * .02, 3 * .04, 4 * .06, 5 * .08 + 31 * 0, 6 * .06 + 32 * .02, 6 * .04 + 33 * .04, 7 * .06 + 34 * .02},
               kSingle);
}

// Past the buffer's end, an "mc." voice counts on in silence while a single-channel one stays at the
// end; a voice started past the end starts at the end. Either way the playhead coming back into the
// buffer restarts the voice only when it is 16 samples or more from where the voice is.
TEST(SampleSequence, AVoicePastTheBufferEndIsMeasuredFromTheEnd)
{
    struct Case {
        char const* what;
        char const* kind;
        std::vector<double> tail;  // the time after 0 .. 7 has played the buffer through
        std::vector<double> heard;  // the last three frames
    };
    // An "mc." voice fades in by 1/384 a sample; the restarted one starts from the other voice's 0.
    double const step = 1.0 / 384.0;
    std::vector<double> const ranOn(13, 7.0);
    auto back = [](std::vector<double> t) {
        t.insert(t.end(), {2, 3, 4});
        return t;
    };
    for (auto const& c : {Case{"ran on 21 samples", "mc.sampleseq", back(ranOn), {0, 4 * step, 5 * 2 * step}},
                          Case{"stayed at the end", "sampleseq", back(ranOn), {0, 0, 0}},
                          Case{"started past the end", "mc.sampleseq", back({30}), {0, 0, 0}},
                          Case{"started past the end", "sampleseq", back({30}), {0, 0, 0}}}) {
        SCOPED_TRACE(std::string(c.what) + " (" + c.kind + ")");
        auto h = harnessFor(c.kind, 1);
        addBuffer(h, "count", {countingBuffer(8)});
        ASSERT_EQ(h.set("path", "count"), ReturnCode::Ok);
        ASSERT_EQ(h.set("duration", 7), ReturnCode::Ok);
        ASSERT_EQ(h.set("seq", steps({{0, 1}})), ReturnCode::Ok);
        std::vector<double> t = clock(8);
        t.insert(t.end(), c.tail.begin(), c.tail.end());
        auto const out = h.render({t}, t.size())[0];
        ASSERT_GT(out[7], 0.0);
        expectNear(std::vector<double>(out.end() - 3, out.end()), c.heard, kSingle);
    }
}

// An empty list silences "sampleseq" at once and holds its voice where it was, at the sample and the gain
// it had reached: set again, the list restarts it as any new list does, the held voice fading out from
// there.
TEST(SampleSequence, AnEmptyListHoldsTheVoiceSilent)
{
    auto h = harnessFor("sampleseq", 1);
    addBuffer(h, "count", {countingBuffer(64)});
    ASSERT_EQ(h.set("path", "count"), ReturnCode::Ok);
    ASSERT_EQ(h.set("duration", 63), ReturnCode::Ok);
    ASSERT_EQ(h.set("seq", steps({{0, 1}})), ReturnCode::Ok);
    auto const before = h.render({clock(4)}, 4)[0];
    ASSERT_EQ(h.set("seq", js::Array{}), ReturnCode::Ok);
    auto const empty = h.render({clock(3, 4.0)}, 3)[0];
    ASSERT_EQ(h.set("seq", steps({{0, 1}})), ReturnCode::Ok);
    auto const after = h.render({clock(2, 7.0)}, 2)[0];
    expectNear(before, {0, 2 * .02, 3 * .04, 4 * .06}, kSingle);
    expectNear(empty, {0, 0, 0}, 0.0);
    expectNear(after, {5 * .08, 6 * .06 + 9 * .02}, kSingle);
}

// A new list, the same one again included, restarts the voice at the first reading that sounds, in the
// other voice, as a new step does: the one that played fades out from the sample and gain it had
// reached, even where the playhead stayed with it or the list's start silenced it meanwhile.
TEST(SampleSequence, ANewListRestartsTheVoice)
{
    struct Case {
        char const* what;
        std::vector<std::pair<double, double>> list;
        std::vector<double> heard;  // the four frames from the time 4 on
    };
    for (auto const& c : {Case{"the same list", {{0, 1}}, {5 * .08, 6 * .06 + 6 * .02, 7 * .04 + 7 * .04, 8 * .02 + 8 * .06}},
                          Case{"its step a sample later", {{1, 1}},
                               {5 * .08, 6 * .06 + 5 * .02, 7 * .04 + 6 * .04, 8 * .02 + 7 * .06}},
                          Case{"its step after a silence", {{6, 1}}, {5 * .08, 6 * .06, 7 * .04, 8 * .02 + 2 * .02}}}) {
        SCOPED_TRACE(c.what);
        auto h = harnessFor("sampleseq", 1);
        addBuffer(h, "count", {countingBuffer(64)});
        ASSERT_EQ(h.set("path", "count"), ReturnCode::Ok);
        ASSERT_EQ(h.set("duration", 63), ReturnCode::Ok);
        ASSERT_EQ(h.set("seq", steps({{0, 1}})), ReturnCode::Ok);
        expectNear(h.render({clock(4)}, 4)[0], {0, 2 * .02, 3 * .04, 4 * .06}, kSingle);
        ASSERT_EQ(h.set("seq", steps(c.list)), ReturnCode::Ok);
        expectNear(h.render({clock(4, 4.0)}, 4)[0], c.heard, kSingle);
    }
}

// While the time stands still in silence, every reading swaps the voice a later step starts in, once
// both voices have played. Here the first voice has faded out to 0 and the second stopped at the
// buffer's end at 0.08, so the step after the silence starts from one gain or the other by the parity
// of the readings that stood still.
TEST(SampleSequence, TimeStandingInSilenceSwapsTheVoiceEachReading)
{
    struct Case {
        std::size_t still;  // readings of the silent time after the first
        std::vector<double> heard;
    };
    for (auto const& c : {Case{0, {.08, .10}}, Case{1, {0, .02}}, Case{2, {.08, .10}}, Case{3, {0, .02}}}) {
        SCOPED_TRACE(std::to_string(c.still) + " still readings");
        auto h = harnessFor("sampleseq", 1);
        addBuffer(h, "ones", {{1, 1, 1, 1}});
        ASSERT_EQ(h.set("path", "ones"), ReturnCode::Ok);
        ASSERT_EQ(h.set("duration", 3), ReturnCode::Ok);
        // The step at 2 fades the first voice out while the second reads the buffer to its end.
        ASSERT_EQ(h.set("seq", steps({{0, 1}, {2, 1}, {100, 0}})), ReturnCode::Ok);
        std::vector<double> t = clock(7);
        t.insert(t.end(), 1 + c.still, 100.0);
        t.insert(t.end(), {2, 3});
        auto const out = h.render({t}, t.size())[0];
        expectNear(std::vector<double>(out.begin() + 4, out.begin() + 7), {.04, .06, 0}, kSingle);
        expectNear(std::vector<double>(out.end() - 2, out.end()), c.heard, kSingle);
    }
}

// The duration places the playhead (it spans the buffer from its first sample to its last), not the
// speed: the voice starts at the whole sample below the playhead and reads one sample a frame to the end.
TEST(SampleSequence, TheDurationPlacesTheStartAndTheVoiceReadsWholeSamples)
{
    auto h = harnessFor("sampleseq", 1);
    addBuffer(h, "count", {countingBuffer(5)});
    ASSERT_EQ(h.set("path", "count"), ReturnCode::Ok);
    ASSERT_EQ(h.set("duration", 8), ReturnCode::Ok);  // half a sample of the buffer a unit of time
    ASSERT_EQ(h.set("seq", steps({{0, 1}})), ReturnCode::Ok);
    // At time 3 the playhead is at 1.5: the voice starts at 1 and stops after the last sample.
    expectNear(h.render({clock(6, 3.0)}, 6)[0], {0, 3 * .02, 4 * .04, 5 * .06, 0, 0}, kSingle);
}

// The playhead is the fraction of the duration gone times the buffer's span: at 256 / 48000 of a
// duration of 2999 / 48000 over 3000 samples it falls just short of 256 (the time times the span over
// the duration, 48000, would make it 256 exactly), so the voice starts at 255.
TEST(SampleSequence, ThePlayheadIsTheFractionOfTheDurationGone)
{
    auto h = harnessFor("sampleseq", 1);
    addBuffer(h, "count", {countingBuffer(3000)});
    ASSERT_EQ(h.set("path", "count"), ReturnCode::Ok);
    ASSERT_EQ(h.set("duration", 2999.0 / 48000.0), ReturnCode::Ok);
    ASSERT_EQ(h.set("seq", steps({{0, 1}})), ReturnCode::Ok);
    expectNear(h.render({{256.0 / 48000.0}}, 3)[0], {0, 257 * .02, 258 * .04}, kSingle);
}

// The voice of every sequence kind fades in and out in straight lines: gain 0 on its first sample,
// k / fade on the k-th after it, full from the sample after the fade's end (50 single-precision steps
// of 0.02 fall short of 1 by 4e-7); once its step ends, as much less each sample, and silent from the
// sample after. The single-channel kinds fade over 50 samples whatever the sample rate,
// the "mc." ones over 8 ms; "sampleseq2" is heard 5,760 samples late at 48 kHz.
TEST(SampleSequence, VoicesFadeByAFixedStepPerSample)
{
    struct FadeCase {
        char const* kind;
        double sampleRate;
        std::size_t fade;
        std::size_t late;
    };
    // On block boundaries, where every kind sees its steps.
    std::size_t const on = 128;
    std::size_t const off = 1024;
    for (auto const& c : {FadeCase{"sampleseq", 48000, 50, 0}, FadeCase{"sampleseq2", 48000, 50, 5760},
                          FadeCase{"mc.sampleseq", 48000, 384, 0}, FadeCase{"mc.sampleseq2", 48000, 384, 5760},
                          FadeCase{"sampleseq", 44100, 50, 0}, FadeCase{"sampleseq", 96000, 50, 0}}) {
        std::size_t const n = off + c.fade + c.late + 256;
        NodeHarness h(makeMediaNode(c.kind, c.sampleRate, 128), 128);
        addBuffer(h, "ones", {std::vector<float>(n, 1.0f), std::vector<float>(n, 1.0f)});
        ASSERT_EQ(h.set("path", "ones"), ReturnCode::Ok);
        ASSERT_EQ(h.set("duration", static_cast<double>(n)), ReturnCode::Ok);
        ASSERT_EQ(h.set("seq", steps({{static_cast<double>(on), 1}, {static_cast<double>(off), 0}})), ReturnCode::Ok);
        auto const out = h.render({clock(n)}, n)[0];
        std::string const what = std::string(c.kind) + " at " + std::to_string(c.sampleRate);
        double const step = 1.0 / static_cast<double>(c.fade);
        for (std::size_t i = 0; i < on + c.late; ++i)
            ASSERT_EQ(out[i], 0.0) << what << " " << i;
        for (std::size_t k = 0; k <= c.fade; ++k)
            ASSERT_NEAR(out[on + c.late + k], step * static_cast<double>(k), kSingle) << what << " k " << k;
        for (std::size_t i = on + c.fade + 1; i < off; ++i)
            ASSERT_EQ(out[i + c.late], 1.0) << what << " " << i;
        for (std::size_t k = 0; k <= c.fade; ++k)
            ASSERT_NEAR(out[off + c.late + k], 1.0 - step * static_cast<double>(k), kSingle) << what << " off, k " << k;
        for (std::size_t i = off + c.fade + c.late + 1; i < n; ++i)
            ASSERT_EQ(out[i], 0.0) << what << " " << i;
    }
}

// Starting a step, ending it, a new step while one sounds and a jump in time all move the output by
// little more than one 0.02 step of the voices' gain, stretched or not.
TEST(SampleSequence, VoiceGainNeverSteps)
{
    std::size_t const n = 24000;
    std::vector<float> ones(n, 1.0f);
    std::vector<float> wave(n);
    for (std::size_t i = 0; i < n; ++i)
        wave[i] = static_cast<float>(0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * static_cast<double>(i) / 2000.0));
    std::vector<double> jumping = clock(n);
    for (std::size_t i = 9000; i < n; ++i)
        jumping[i] -= 5000.0;  // back 5000 samples, mid-step
    struct StepCase {
        char const* what;
        char const* kind;
        double stretch;
        std::vector<float> const* buffer;
        std::vector<std::pair<double, double>> seq;
        std::vector<double> time;
        double largest;  // the largest step allowed
    };
    // A cross-fade moves by 0.02 times the gap between the two voices, at most 1 here, besides the
    // wave's own slope of at most pi / 2000 a sample.
    double const fade = 0.02;
    double const crossFade = fade + std::numbers::pi / 2000.0 + 1e-6;
    for (auto const& c : {StepCase{"on and off", "sampleseq", 1, &ones, {{100, 1}, {6000, 0}}, clock(n), fade + kSingle},
                          StepCase{"a new step while sounding", "sampleseq", 1, &wave, {{100, 1}, {4321, 1}}, clock(n), crossFade},
                          StepCase{"a jump in time", "sampleseq", 1, &wave, {{0, 1}}, jumping, crossFade},
                          StepCase{"stretched on and off", "sampleseq2", 1.5, &ones, {{100, 1}, {6000, 0}}, clock(n), crossFade},
                          StepCase{"stretched new step", "sampleseq2", 1.5, &wave, {{100, 1}, {4321, 1}}, clock(n), crossFade}}) {
        auto h = harnessFor(c.kind);
        addBuffer(h, "buffer", {*c.buffer});
        ASSERT_EQ(h.set("path", "buffer"), ReturnCode::Ok);
        ASSERT_EQ(h.set("duration", static_cast<double>(n)), ReturnCode::Ok);
        ASSERT_EQ(h.set("seq", steps(c.seq)), ReturnCode::Ok);
        if (c.stretch != 1.0) {
            ASSERT_EQ(h.set("stretch", c.stretch), ReturnCode::Ok);
        }
        auto const out = h.render({c.time}, n)[0];
        double largest = 0.0;
        double loudest = 0.0;
        for (std::size_t i = 1; i < n; ++i) {
            largest = std::max(largest, std::fabs(out[i] - out[i - 1]));
            loudest = std::max(loudest, std::fabs(out[i]));
        }
        EXPECT_LT(largest, c.largest) << c.what;
        EXPECT_GT(loudest, 0.9) << c.what;  // it did sound
        if (c.seq.back().second == 0.0) {
            EXPECT_EQ(out[n - 1], 0.0) << c.what;  // faded out and stopped
        }
    }
}

// A buffer set (the same one again too) or a duration changed rebuilds the reader: the sounding voice
// stops at once, and the step it played stays silent until the next one, unless its playhead is at its
// very start then. A list set again or the same duration leaves the voice playing.
TEST(SampleSequence, ANewBufferOrDurationSilencesTheStepUntilTheNext)
{
    struct Case {
        char const* what;
        char const* key;
        double duration;  // for "duration"
        double time;      // a constant time input
        bool silenced;
    };
    std::size_t const n = 4800;
    for (auto const& c : {Case{"the buffer again", "path", 0, 100, true}, Case{"a new duration", "duration", 4000, 100, true},
                          Case{"the same duration", "duration", 4799, 100, false}, Case{"the list again", "seq", 0, 100, false},
                          Case{"the buffer again at the step's start", "path", 0, 0, false}}) {
        auto h = harnessFor("sampleseq");
        addBuffer(h, "ones", {std::vector<float>(n, 1.0f)});
        ASSERT_EQ(h.set("path", "ones"), ReturnCode::Ok);
        ASSERT_EQ(h.set("duration", 4799), ReturnCode::Ok);
        ASSERT_EQ(h.set("seq", steps({{0, 1}})), ReturnCode::Ok);
        std::vector<double> const t(1024, c.time);
        auto const before = h.render({t}, 512)[0];
        ASSERT_EQ(before[511], 1.0) << c.what;
        std::string const key = c.key;
        if (key == "path")
            ASSERT_EQ(h.set("path", "ones"), ReturnCode::Ok);
        else if (key == "duration")
            ASSERT_EQ(h.set("duration", c.duration), ReturnCode::Ok);
        else
            ASSERT_EQ(h.set("seq", steps({{0, 1}})), ReturnCode::Ok);
        auto const after = h.render({t}, 1024)[0];
        if (c.silenced) {
            for (std::size_t i = 0; i < after.size(); ++i)
                ASSERT_EQ(after[i], 0.0) << c.what << " " << i;
        } else if (c.time == 0.0) {
            // Started afresh, from gain 0.
            EXPECT_EQ(after[0], 0.0) << c.what;
            EXPECT_EQ(after[1023], 1.0) << c.what;
        } else {
            EXPECT_GT(*std::min_element(after.begin(), after.end()), 0.9) << c.what;
        }
    }
}

// The step silenced after a rebuild is the one the time was in before it: where the time has just
// come into the next step, that step starts at once, from gain 0.
TEST(SampleSequence, ARebuiltReaderStartsAStepTheTimeHasJustComeInto)
{
    for (std::string const kind : {"sampleseq", "mc.sampleseq"}) {
        for (double const later : {4.0, 6.0}) {
            SCOPED_TRACE(kind + " at " + std::to_string(later));
            auto h = harnessFor(kind);
            addBuffer(h, "ones", {std::vector<float>(1000, 1.0f)});
            ASSERT_EQ(h.set("path", "ones"), ReturnCode::Ok);
            ASSERT_EQ(h.set("duration", 999), ReturnCode::Ok);
            ASSERT_EQ(h.set("seq", steps({{0, 1}, {5, 1}})), ReturnCode::Ok);
            ASSERT_GT(h.render({std::vector<double>(512, 0.0)}, 512)[0][511], 0.0);
            ASSERT_EQ(h.set("path", "ones"), ReturnCode::Ok);
            auto const after = h.render({std::vector<double>(512, later)}, 512)[0];
            EXPECT_EQ(after[0], 0.0);
            if (later < 5.0)
                EXPECT_EQ(*std::max_element(after.begin(), after.end()), 0.0);
            else
                EXPECT_GT(after[100], 0.2);
        }
    }
}

// The stretching library turns on flush-to-zero when it is loaded; the thread that made the first
// stretcher must keep its own arithmetic, subnormals included.
TEST(TimeStretcher, LeavesTheThreadsFloatingPointModeAsItWas)
{
#if defined(__x86_64__) || defined(__i386__)
    // The mode bits only: the low six are sticky exception flags that any arithmetic may raise.
    unsigned const modeBits = ~0x3fu;
    unsigned const before = _mm_getcsr() & modeBits;
#endif
    nodes::media::TimeStretcher stretcher(1, 48000.0, 256);
    EXPECT_TRUE(stretcher.usable());
#if defined(__x86_64__) || defined(__i386__)
    EXPECT_EQ(_mm_getcsr() & modeBits, before);
#endif
    volatile double tiny = 1e-310;
    EXPECT_NE(tiny * 0.5, 0.0);
}

// A sine of `period` samples, `length` long.
std::vector<float> sine(std::size_t length, double period)
{
    std::vector<float> s(length);
    for (std::size_t i = 0; i < length; ++i)
        s[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * static_cast<double>(i) / period));
    return s;
}

// Upward zero crossings per sample over [from, to).
double crossingRate(std::vector<double> const& x, std::size_t from, std::size_t to)
{
    std::size_t count = 0;
    for (std::size_t i = from + 1; i < to; ++i)
        if (x[i - 1] < 0.0 && x[i] >= 0.0)
            ++count;
    return static_cast<double>(count) / static_cast<double>(to - from);
}

// Unstretched voices are heard this many samples late at 48 kHz, as the library's are.
constexpr std::size_t kDirectLatency = 5760;

// Without a shift or a stretch, "sampleseq2" is "sampleseq" heard 5,760 samples late.
TEST(SampleSequence2, WithoutShiftOrStretchIsSampleseqHeardLate)
{
    std::size_t const n = 6000;
    std::vector<std::vector<double>> outs;
    for (std::string kind : {"sampleseq", "sampleseq2"}) {
        auto h = harnessFor(kind);
        addBuffer(h, "sine", {sine(4800, 64.0)});
        ASSERT_EQ(h.set("path", "sine"), ReturnCode::Ok);
        ASSERT_EQ(h.set("duration", 4800), ReturnCode::Ok);
        ASSERT_EQ(h.set("seq", steps({{128, 1}})), ReturnCode::Ok);
        outs.push_back(h.render({clock(n + kDirectLatency)}, n + kDirectLatency)[0]);
    }
    for (std::size_t i = 0; i < kDirectLatency; ++i)
        ASSERT_EQ(outs[1][i], 0.0) << i;
    for (std::size_t i = 0; i < n; ++i)
        ASSERT_NEAR(outs[0][i], outs[1][i + kDirectLatency], 1e-6) << i;
}

struct ShiftCase {
    std::string name;
    double shift;
    double stretch;
    double expectedRate;    // zero crossings per sample while sounding
    std::size_t soundsUntil;  // the playhead reaches the end here
};

class SampleSequence2Shift : public ::testing::TestWithParam<ShiftCase> {};

// Stretched voices are heard this many samples late at 48 kHz, as the library's are.
constexpr std::size_t kStretchLatency = 5000;

TEST_P(SampleSequence2Shift, ShiftChangesPitchAndStretchChangesLength)
{
    auto const& c = GetParam();
    std::size_t const late = c.shift != 0.0 || c.stretch != 1.0 ? kStretchLatency : kDirectLatency;
    std::size_t const length = 9600;
    auto h = harnessFor("sampleseq2");
    addBuffer(h, "sine", {sine(length, 64.0)});
    ASSERT_EQ(h.set("path", "sine"), ReturnCode::Ok);
    ASSERT_EQ(h.set("duration", static_cast<double>(length)), ReturnCode::Ok);
    ASSERT_EQ(h.set("seq", steps({{0, 1}})), ReturnCode::Ok);
    ASSERT_EQ(h.set("shift", c.shift), ReturnCode::Ok);
    ASSERT_EQ(h.set("stretch", c.stretch), ReturnCode::Ok);
    std::size_t const n = c.soundsUntil + 10000 + late;
    auto out = h.render({clock(n)}, n)[0];
    // The stretcher plays whole sequences at the buffer's own speed, so its sound may end up to one
    // sequence before the playhead does: measure the pitch well inside.
    EXPECT_NEAR(crossingRate(out, 2000 + late, c.soundsUntil * 6 / 10 + late), c.expectedRate, c.expectedRate * 0.1);
    // Past the end the voice fades out over 50 samples and then stops.
    for (std::size_t i = c.soundsUntil + 4800 + late; i < n; ++i)
        ASSERT_LT(std::fabs(out[i]), 1e-4) << i;
    EXPECT_EQ(out[n - 1], 0.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SampleSequence2Shift,
                         ::testing::Values(ShiftCase{"Unchanged", 0, 1, 1.0 / 64, 9600},
                                           ShiftCase{"OctaveUp", 12, 1, 1.0 / 32, 9600},
                                           ShiftCase{"OctaveDown", -12, 1, 1.0 / 128, 9600},
                                           ShiftCase{"TwiceAsLongSamePitch", 0, 2, 1.0 / 64, 19200},
                                           ShiftCase{"HalfAsLongFifthUp", 7, 0.5, std::exp2(7.0 / 12) / 64, 4800}),
                         [](auto const& info) { return info.param.name; });

TEST(McSampleSequence, PlaysEveryChannel)
{
    auto h = harnessFor("mc.sampleseq", 1);
    addBuffer(h, "stereo", {{1, 2, 3}, {4, 5, 6}});
    ASSERT_EQ(h.set("path", "stereo"), ReturnCode::Ok);
    ASSERT_EQ(h.set("channels", 2), ReturnCode::Ok);
    ASSERT_EQ(h.set("duration", 3), ReturnCode::Ok);
    ASSERT_EQ(h.set("seq", steps({{1, 1}})), ReturnCode::Ok);
    auto out = h.render({clock(5)}, 5, 2);
    // One voice, one gain rising over 8 ms (384 samples at 48 kHz) on both channels, until it has read
    // the last sample.
    double const step = 1.0 / 384.0;
    expectNear(out[0], {0, 0, 2 * step, 3 * 2 * step, 0}, kSingle);
    expectNear(out[1], {0, 0, 5 * step, 6 * 2 * step, 0}, kSingle);
}

// Time before the first step leaves the voice to fade out on its own, so the step after it starts in the
// other voice; a silent step fades the voice too, but the next step takes it over from the gain it has,
// which a voice that ran past the buffer's end holds.
TEST(McSampleSequence, TimeBeforeTheFirstStepLeavesTheVoiceToFadeOut)
{
    struct Case {
        char const* what;
        std::vector<double> before;  // the times the first voice plays at
        double silence;  // the time of one reading between the two steps
        std::vector<double> heard;  // from that reading on
    };
    double const s = 1.0 / 384.0;
    std::vector<double> const playing = clock(6), ranPastTheEnd = clock(6, 60);
    for (auto const& c : {Case{"before the first step", playing, -1, {7 * 6 * s, 8 * 5 * s, 9 * 4 * s + 22 * s}},
                          Case{"in a silent step", playing, 100, {7 * 6 * s, 21 * 5 * s, 22 * 6 * s}},
                          Case{"before the first step, past the end", ranPastTheEnd, -1, {0, 0, 22 * s}},
                          Case{"in a silent step, past the end", ranPastTheEnd, 100, {0, 21 * 4 * s, 22 * 5 * s}}}) {
        SCOPED_TRACE(c.what);
        auto h = harnessFor("mc.sampleseq", 1);
        addBuffer(h, "count", {countingBuffer(64)});
        ASSERT_EQ(h.set("path", "count"), ReturnCode::Ok);
        ASSERT_EQ(h.set("duration", 63), ReturnCode::Ok);
        ASSERT_EQ(h.set("seq", steps({{0, 1}, {100, 0}})), ReturnCode::Ok);
        std::vector<double> t = c.before;
        t.insert(t.end(), {c.silence, 20, 21});
        auto const out = h.render({t}, t.size())[0];
        expectNear(std::vector<double>(out.end() - 3, out.end()), c.heard, kSingle);
    }
}

// Channels are stretched together: a buffer whose second channel is the first turned over comes out
// the same way, through more channels than one stretcher instance takes.
TEST(McSampleSequence2, StretchesEveryChannelAlike)
{
    std::size_t const length = 4800;
    std::size_t const channels = 18;
    auto h = harnessFor("mc.sampleseq2");
    std::vector<std::vector<float>> data;
    for (std::size_t c = 0; c < channels; ++c) {
        auto s = sine(length, 64.0);
        for (auto& x : s)
            x *= (c % 2 == 0 ? 1.0f : -1.0f);
        data.push_back(std::move(s));
    }
    addBuffer(h, "multi", data);
    ASSERT_EQ(h.set("path", "multi"), ReturnCode::Ok);
    ASSERT_EQ(h.set("channels", static_cast<double>(channels)), ReturnCode::Ok);
    ASSERT_EQ(h.set("duration", static_cast<double>(length)), ReturnCode::Ok);
    ASSERT_EQ(h.set("seq", steps({{0, 1}})), ReturnCode::Ok);
    ASSERT_EQ(h.set("stretch", 2.0), ReturnCode::Ok);
    std::size_t const n = 2 * length + kStretchLatency;
    auto out = h.render({clock(n)}, n, channels);
    EXPECT_NEAR(crossingRate(out[0], 1000 + kStretchLatency, length + kStretchLatency), 1.0 / 64, 0.1 / 64);
    for (std::size_t c = 1; c < channels; ++c)
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_NEAR(out[c][i], c % 2 == 0 ? out[0][i] : -out[0][i], 1e-6) << c << " " << i;
}

// Whatever "channels" says, every channel of the buffer is stretched, as the library stretches them.
TEST(McSampleSequence2, StretchesEveryChannelOfItsBufferWithoutAChannelCount)
{
    std::size_t const length = 4800;
    for (double const channels : {0.0, 1.0}) {
        auto h = harnessFor("mc.sampleseq2");
        auto const s = sine(length, 64.0);
        addBuffer(h, "stereo", {s, s});
        ASSERT_EQ(h.set("path", "stereo"), ReturnCode::Ok);
        if (channels > 0)
            ASSERT_EQ(h.set("channels", channels), ReturnCode::Ok);
        ASSERT_EQ(h.set("duration", static_cast<double>(length)), ReturnCode::Ok);
        ASSERT_EQ(h.set("seq", steps({{0, 1}})), ReturnCode::Ok);
        ASSERT_EQ(h.set("stretch", 1.5), ReturnCode::Ok);
        std::size_t const n = length + kStretchLatency;
        auto out = h.render({clock(n)}, n, 2);
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_NEAR(out[1][i], out[0][i], 1e-6) << "channels " << channels << ", frame " << i;
        EXPECT_GT(*std::max_element(out[1].begin(), out[1].end()), 0.5) << "channels " << channels;
    }
}

struct TableCase {
    double phase;
    double expected;
};

class TableRead : public ::testing::TestWithParam<TableCase> {};

TEST_P(TableRead, ReadsByPhaseWithLinearInterpolation)
{
    auto h = harnessFor("table");
    addBuffer(h, "t", {{0, 10, 20, 40}});
    ASSERT_EQ(h.set("path", "t"), ReturnCode::Ok);
    double const read = h.render({{GetParam().phase}}, 1)[0][0];
    if (std::isnan(GetParam().expected))
        EXPECT_TRUE(std::isnan(read)) << read;
    else
        EXPECT_DOUBLE_EQ(read, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, TableRead,
                         ::testing::Values(TableCase{0.0, 0.0}, TableCase{1.0 / 3, 10.0}, TableCase{0.5, 15.0},
                                           TableCase{2.0 / 3, 20.0}, TableCase{5.0 / 6, 30.0}, TableCase{1.0, 40.0},
                                           TableCase{-0.5, 0.0}, TableCase{1.5, 40.0}, TableCase{std::nan(""), std::nan("")}));

TEST(McTable, ReadsEachChannelAtTheSamePhase)
{
    auto h = harnessFor("mc.table");
    addBuffer(h, "t", {{0, 2}, {0, -2}});
    ASSERT_EQ(h.set("path", "t"), ReturnCode::Ok);
    auto out = h.render({{0.25}}, 1, 2);
    EXPECT_DOUBLE_EQ(out[0][0], 0.5);
    EXPECT_DOUBLE_EQ(out[1][0], -0.5);
}

TEST(Table, ANewPathTakesEffectAtTheNextBlock)
{
    auto h = harnessFor("table");
    addBuffer(h, "a", {{1, 1}});
    addBuffer(h, "b", {{2, 2}});
    ASSERT_EQ(h.set("path", "a"), ReturnCode::Ok);
    EXPECT_EQ(h.render({{0.5}}, 1)[0][0], 1.0);
    ASSERT_EQ(h.set("path", "b"), ReturnCode::Ok);
    EXPECT_EQ(h.render({{0.5}}, 1)[0][0], 2.0);
    // A refused path keeps the buffer that plays.
    EXPECT_EQ(h.set("path", "nope"), ReturnCode::InvalidPropertyValue);
    EXPECT_EQ(h.render({{0.5}}, 1)[0][0], 2.0);
}

}  // namespace
}  // namespace elem::testing::media
