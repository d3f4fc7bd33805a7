// The built-in kinds on the graphs where the audio runtime library's own kinds were rendered beside
// them (48 kHz, blocks of 128): each case holds the library's figure, or ours where the library is at
// fault.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "elem/nodes/media/TimeStretcher.h"
#include "support/CoreFixtures.h"
#include "support/MediaFixtures.h"

namespace elem::testing {
namespace {

using core::Props;
using core::Signal;

std::vector<double> frames(std::size_t n)
{
    std::vector<double> t(n);
    for (std::size_t i = 0; i < n; ++i)
        t[i] = static_cast<double>(i);
    return t;
}

// ---- sparseq: with "interpolate" 1 a tick between two steps takes the value on the line between them.

struct SparseqCase {
    char const* name;
    Props extra;
};

class LibrarySparseq : public ::testing::TestWithParam<SparseqCase> {};

TEST_P(LibrarySparseq, InterpolatesBetweenTicks)
{
    js::Array seq{js::Object{{"value", 2.0}, {"tickTime", 1.0}}, js::Object{{"value", 5.0}, {"tickTime", 3.0}}};
    Props props{{"seq", seq}, {"interpolate", 1}};
    for (auto const& p : GetParam().extra)
        props.push_back(p);
    // Rising edges at 0, 2, 4, 6, 8: ticks 0 to 4.
    Signal const triggers = {1, 0, 1, 0, 1, 0, 1, 0, 1, 0};
    auto const out = core::renderKind("sparseq", props, {triggers}, triggers.size(), 4);
    EXPECT_EQ(out, (Signal{0, 0, 2, 2, 3.5, 3.5, 5, 5, 5, 5}));
}

INSTANTIATE_TEST_SUITE_P(Cases, LibrarySparseq,
                         ::testing::Values(SparseqCase{"Plain", {}}, SparseqCase{"WithFollow", {{"follow", true}}}),
                         [](auto const& info) { return std::string(info.param.name); });

// ---- once: closed until armed.

TEST(LibraryOnce, LetsNothingThroughUntilArmed)
{
    struct Case {
        char const* what;
        Props props;
        Signal expected;
    };
    Signal const pulses = {0, 1, 1, 0, 1, 0};
    for (auto const& c : {Case{"never armed", {}, {0, 0, 0, 0, 0, 0}},
                          Case{"armed false", {{"arm", false}}, {0, 0, 0, 0, 0, 0}},
                          Case{"armed", {{"arm", true}}, {0, 1, 1, 0, 0, 0}}})
        EXPECT_EQ(core::renderKind("once", c.props, {pulses}, pulses.size(), 4), c.expected) << c.what;
}

// ---- mc.sample: its attack. On a buffer of ones the output is the voice's gain; the library's is at
// full level 1,000 and 2,000 samples after the trigger (ours had been 0.875 and 0.985 of it there).

TEST(LibraryMcSample, AttackIsCompleteAThousandSamplesAfterTheTrigger)
{
    auto h = media::harnessFor("mc.sample");
    media::addBuffer(h, "ones", {std::vector<float>(48000, 1.0f), std::vector<float>(48000, 1.0f)});
    ASSERT_EQ(h.set("path", "ones"), ReturnCode::Ok);
    ASSERT_EQ(h.set("channels", 2), ReturnCode::Ok);
    ASSERT_EQ(h.set("mode", "loop"), ReturnCode::Ok);
    std::size_t const trigger = 1024;
    auto const out = h.render({media::gate(4000, trigger, 4000)}, 4000, 2);
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t after : {1000u, 2000u})
            EXPECT_NEAR(out[c][trigger + after], 1.0, 1e-6) << "channel " << c << ", " << after << " samples after";
}

// ---- sample: a new path while looping with the gate held is silent until the next rising edge.

TEST(LibrarySample, NewPathIsSilentUntilTheNextRisingEdge)
{
    auto h = media::harnessFor("sample");
    media::addBuffer(h, "ones", {std::vector<float>(1000, 1.0f)});
    media::addBuffer(h, "twos", {std::vector<float>(1000, 2.0f)});
    ASSERT_EQ(h.set("path", "ones"), ReturnCode::Ok);
    ASSERT_EQ(h.set("mode", "loop"), ReturnCode::Ok);
    auto const before = h.render({media::constant(2560, 1.0)}, 2560)[0];
    EXPECT_NEAR(before.back(), 1.0, 0.01);
    ASSERT_EQ(h.set("path", "twos"), ReturnCode::Ok);
    // Gate held for two more blocks, low for one, then high again.
    auto const after = h.render({media::gate(1024, 0, 256)}, 256)[0];
    for (std::size_t i = 0; i < after.size(); ++i)
        ASSERT_EQ(after[i], 0.0) << i;
    h.render({media::constant(128, 0.0)}, 128);
    auto const retriggered = h.render({media::constant(4000, 1.0)}, 4000)[0];
    EXPECT_EQ(retriggered[0], 0.0);
    EXPECT_NEAR(retriggered.back(), 2.0, 0.01);
}

// ---- snapshot: the latest value once a block, however many edges the block holds.

TEST(LibrarySnapshot, SendsTheLatestValueOnceABlock)
{
    struct Case {
        char const* what;
        std::size_t edgeEvery;  // samples between rising edges
    };
    // Three edges a block is the library's figure (40 events over 40 blocks, not 120); an edge every
    // second sample, beyond what the library's queue holds (it then sends nothing), still sends one
    // event a block here.
    for (auto const& c : {Case{"three edges a block", 40}, Case{"an edge every second sample", 2}}) {
        auto h = media::harnessFor("snapshot");
        std::size_t const n = 40 * 128;
        std::vector<double> t(n, 0.0);
        for (std::size_t i = 5; i < n; i += c.edgeEvery)
            t[i] = 1.0;
        h.render({t, frames(n)}, n);
        auto const snaps = media::eventsOf(h.drainEvents(), "snapshot");
        ASSERT_EQ(snaps.size(), 40u) << c.what;
        for (std::size_t b = 0; b < snaps.size(); ++b) {
            // The last edge of block b.
            std::size_t last = 5;
            while (last + c.edgeEvery < (b + 1) * 128)
                last += c.edgeEvery;
            EXPECT_EQ(media::member(snaps[b], "data"), js::Value(static_cast<double>(last))) << c.what << " block " << b;
        }
    }
}

// ---- metro: at most every second sample, one event a block, and its payload.

TEST(LibraryMetro, TicksAtMostEverySecondSampleAndReportsOnceABlock)
{
    auto h = core::harnessFor("metro", {{"interval", 0.01}, {"name", "m"}});
    h.clock = 1024;
    auto const out = h.render({}, 128)[0];
    for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out[i], i % 2 == 0 ? 1.0 : 0.0) << "frame " << 1024 + i;
    auto const events = h.drainEvents();
    EXPECT_EQ(events.size(), 1u) << "64 ticks, one event";
}

TEST(LibraryMetro, PayloadIsTheSourceAloneAndUndefinedWithoutAName)
{
    struct Case {
        char const* what;
        Props props;
        js::Object payload;
    };
    for (auto const& c : {Case{"named", {{"name", "beat"}}, js::Object{{"source", "beat"}}},
                          Case{"unnamed", {}, js::Object{{"source", js::Value(js::Undefined{})}}}}) {
        Props props = c.props;
        props.emplace_back("interval", 1);
        auto h = core::harnessFor("metro", props);
        h.render({}, 256);
        auto const events = h.drainEvents();
        ASSERT_FALSE(events.empty()) << c.what;
        for (auto const& [type, payload] : events) {
            EXPECT_EQ(type, "metro") << c.what;
            EXPECT_EQ(payload, js::Value(c.payload)) << c.what;
        }
    }
}

// ---- mc.capture sends events of its own type, with the same data as "capture".

TEST(LibraryCapture, EachKindSendsEventsOfItsOwnName)
{
    for (std::string const kind : {"capture", "mc.capture"}) {
        auto h = media::harnessFor(kind);
        h.render({media::gate(256, 10, 100), frames(256)}, 256);
        auto const events = h.drainEvents();
        ASSERT_EQ(events.size(), 1u) << kind;
        EXPECT_EQ(events[0].first, kind);
    }
}

// ---- fft: Blackman-Harris. A 250 Hz sine of amplitude 0.25 in a run of 1,024: unwindowed bin 5 is
// 107.5 and bin 30, far from it, 1.3; through the window bin 5 is 43.98 (the library's 43.9) and bin
// 30 at the level of float rounding.

TEST(LibraryFft, WindowsEachRunWithBlackmanHarris)
{
    auto h = media::harnessFor("fft");
    ASSERT_EQ(h.set("size", 1024), ReturnCode::Ok);
    std::vector<double> x(1024);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = 0.25 * std::sin(2.0 * std::numbers::pi * 250.0 * static_cast<double>(i) / 48000.0);
    h.render({x}, x.size());
    auto const ffts = media::eventsOf(h.drainEvents(), "fft");
    ASSERT_EQ(ffts.size(), 1u);
    auto const& data = media::member(ffts[0], "data").getObject();
    auto const& real = media::member(data, "real").getFloat32Array();
    auto const& imag = media::member(data, "imag").getFloat32Array();
    auto const magnitude = [&](std::size_t k) { return std::hypot(real[k], imag[k]); };
    EXPECT_GE(magnitude(5), 43.9);
    EXPECT_LT(magnitude(5), 44.0);
    EXPECT_LT(magnitude(30), 1e-3);
}

// ---- blepsaw and blepsquare with a negative frequency: the library's diverge (1.0e6 at frame 1024,
// 3.7e8 at 5119); ours hold within ±1.

TEST(LibraryBlep, NegativeFrequencyStaysBounded)
{
    for (std::string const kind : {"blepsaw", "blepsquare"}) {
        auto h = media::harnessFor(kind);
        auto const out = h.render({media::constant(5120, -440.0)}, 5120)[0];
        for (std::size_t i = 0; i < out.size(); ++i)
            ASSERT_LE(std::fabs(out[i]), 1.0) << kind << " frame " << i;
    }
}

// ---- sampleseq2: stretched, it starts about 5,000 samples after its step, as the library's does
// through the latency of its stretcher.

TEST(LibrarySampleseq2, StretchedOnsetFollowsTheStretchersLatency)
{
    if (!nodes::media::TimeStretcher(1, 48000.0, 256).usable())
        GTEST_SKIP() << "the stretching library is not installed";
    std::size_t const due = 1440;
    std::size_t const n = 12000;
    std::vector<float> tone(48000);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48000.0));
    struct Case {
        double shift;
        double stretch;
    };
    for (auto const& c : {Case{3, 1}, Case{-5, 1}, Case{0, 1.5}, Case{7, 0.75}}) {
        auto h = media::harnessFor("sampleseq2");
        media::addBuffer(h, "tone", {tone});
        ASSERT_EQ(h.set("path", "tone"), ReturnCode::Ok);
        ASSERT_EQ(h.set("duration", 48000), ReturnCode::Ok);
        ASSERT_EQ(h.set("seq", js::Array{js::Object{{"time", static_cast<double>(due)}, {"value", 1.0}}}), ReturnCode::Ok);
        ASSERT_EQ(h.set("shift", c.shift), ReturnCode::Ok);
        ASSERT_EQ(h.set("stretch", c.stretch), ReturnCode::Ok);
        auto const out = h.render({frames(n)}, n)[0];
        std::size_t onset = 0;
        while (onset < n && std::fabs(out[onset]) < 1e-3)
            ++onset;
        EXPECT_NEAR(static_cast<double>(onset), static_cast<double>(due + 5000), 128.0)
            << "shift " << c.shift << " stretch " << c.stretch;
    }
}

}  // namespace
}  // namespace elem::testing
