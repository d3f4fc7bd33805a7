#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "support/MediaFixtures.h"

namespace elem::testing::media {
namespace {

std::vector<double> ramp(std::size_t n, double from = 0.0)
{
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = from + static_cast<double>(i);
    return x;
}

TEST(Meter, PassesThroughAndReportsEachBlocksExtremes)
{
    auto h = harnessFor("meter", 4);
    ASSERT_EQ(h.set("name", "left"), ReturnCode::Ok);
    std::vector<double> const x{0.5, -2, 1, 0, 3, 3, -1, 2};
    EXPECT_EQ(h.render({x}, x.size())[0], x);
    auto meters = eventsOf(h.drainEvents(), "meter");
    ASSERT_EQ(meters.size(), 2u);
    EXPECT_EQ(member(meters[0], "source"), js::Value("left"));
    EXPECT_EQ(member(meters[0], "min"), js::Value(-2.0));
    EXPECT_EQ(member(meters[0], "max"), js::Value(1.0));
    EXPECT_EQ(member(meters[1], "min"), js::Value(-1.0));
    EXPECT_EQ(member(meters[1], "max"), js::Value(3.0));
    EXPECT_TRUE(h.drainEvents().empty());
}

TEST(Meter, WithoutANameHasAnUndefinedSource)
{
    auto h = harnessFor("meter", 4);
    h.render({{1, 2, 3, 4}}, 4);
    auto meters = eventsOf(h.drainEvents(), "meter");
    ASSERT_EQ(meters.size(), 1u);
    EXPECT_EQ(member(meters[0], "source"), js::Value(js::Undefined{}));
}

// One event a block that holds rising edges, with the input at the last of them.
TEST(Snapshot, ReportsTheInputAtTheLastRisingEdgeOfEachBlock)
{
    auto h = harnessFor("snapshot", 4);
    ASSERT_EQ(h.set("name", "ss"), ReturnCode::Ok);
    std::vector<double> const t{0, 1, 1, 0, 0, 1, 0, 1, 1, 1};
    auto const x = ramp(t.size(), 10.0);
    EXPECT_EQ(h.render({t, x}, t.size())[0], x);
    auto snaps = eventsOf(h.drainEvents(), "snapshot");
    ASSERT_EQ(snaps.size(), 2u);
    EXPECT_EQ(member(snaps[0], "data"), js::Value(11.0));
    EXPECT_EQ(member(snaps[1], "data"), js::Value(17.0));
    EXPECT_EQ(member(snaps[1], "source"), js::Value("ss"));
}

// Samples first to last of a ramp starting at `from`, as the scope hands them out.
js::Float32Array rampChunk(std::size_t n, float from)
{
    js::Float32Array chunk(n);
    for (std::size_t i = 0; i < n; ++i)
        chunk[i] = from + static_cast<float>(i);
    return chunk;
}

// Each event pass hands out at most one chunk, the oldest `size` samples of each channel, and only
// while the scope holds more than `size`: exactly `size` waits for the next block.
TEST(Scope, HandsOutOneChunkPerPassOnceItHoldsMoreThanSize)
{
    std::size_t const size = 256;
    auto h = harnessFor("scope", 2 * size);
    ASSERT_EQ(h.set("name", "sc"), ReturnCode::Ok);
    ASSERT_EQ(h.set("size", static_cast<double>(size)), ReturnCode::Ok);
    ASSERT_EQ(h.set("channels", 2), ReturnCode::Ok);
    auto const a = ramp(2 * size);
    auto const b = ramp(2 * size, 1000.0);
    EXPECT_EQ(h.render({a, b}, 2 * size)[0], a);
    auto first = eventsOf(h.drainEvents(), "scope");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(member(first[0], "source"), js::Value("sc"));
    auto const& data = member(first[0], "data").getArray();
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].getFloat32Array(), rampChunk(size, 0.0f));
    EXPECT_EQ(data[1].getFloat32Array(), rampChunk(size, 1000.0f));
    EXPECT_TRUE(h.drainEvents().empty());  // 256 held, not more than 256

    h.render({{2.0 * size}, {1000.0 + 2.0 * size}}, 1);
    auto second = eventsOf(h.drainEvents(), "scope");
    ASSERT_EQ(second.size(), 1u);
    auto const& next = member(second[0], "data").getArray();
    EXPECT_EQ(next[0].getFloat32Array(), rampChunk(size, static_cast<float>(size)));
    EXPECT_EQ(next[1].getFloat32Array(), rampChunk(size, 1000.0f + static_cast<float>(size)));
    EXPECT_TRUE(h.drainEvents().empty());
}

// Events drained after every block of 128, for 40 blocks: a chunk leaves at the first pass that finds
// more than `size` samples, and the rest wait for the next ones.
TEST(Scope, EventsOverFortyBlocksOfOneHundredAndTwentyEight)
{
    struct CountCase {
        double size;
        std::size_t events;
        std::size_t firstAfterBlock;  // 1-based
    };
    for (auto const& c : {CountCase{512, 9, 5}, CountCase{256, 19, 3}, CountCase{1000, 5, 8}, CountCase{4096, 1, 33},
                          CountCase{5120, 0, 0}}) {
        auto h = harnessFor("scope", 128);
        ASSERT_EQ(h.set("size", c.size), ReturnCode::Ok);
        std::size_t events = 0;
        std::size_t first = 0;
        for (std::size_t block = 1; block <= 40; ++block) {
            h.render({ramp(128, 128.0 * static_cast<double>(block - 1))}, 128);
            for (auto const& payload : eventsOf(h.drainEvents(), "scope")) {
                ++events;
                if (first == 0)
                    first = block;
                EXPECT_EQ(member(payload, "data").getArray()[0].getFloat32Array().size(), static_cast<std::size_t>(c.size));
            }
        }
        EXPECT_EQ(events, c.events) << "size " << c.size;
        EXPECT_EQ(first, c.firstAfterBlock) << "size " << c.size;
    }
}

// Passes rarer than chunks keep the picture current: what waits beyond two chunks is dropped, oldest
// first, so a chunk is never more than two chunks old.
TEST(Scope, RarePassesDropTheOldestSamples)
{
    auto h = harnessFor("scope", 128);
    ASSERT_EQ(h.set("size", 300), ReturnCode::Ok);
    h.render({ramp(3000)}, 3000);
    auto events = eventsOf(h.drainEvents(), "scope");
    ASSERT_EQ(events.size(), 1u);
    auto const chunk = member(events[0], "data").getArray()[0].getFloat32Array();
    ASSERT_EQ(chunk.size(), 300u);
    EXPECT_EQ(chunk.front(), 2400.0f);
    EXPECT_EQ(chunk.back(), 2699.0f);
    events = eventsOf(h.drainEvents(), "scope");
    EXPECT_TRUE(events.empty());  // 300 left, not more than 300
}

// The first sample of each channel of every chunk handed out while blocks of 128 are drained one by one
// from block 1 on, a ramp from 0 on child 0 and from -1000 down on child 1; `change` is applied before
// block `at`.
struct ScopeRun {
    std::vector<float> firsts0, firsts1;
    std::vector<std::size_t> widths;
};

ScopeRun runScope(double size, double channels, std::size_t blocks, std::size_t at,
                  std::pair<char const*, double> change)
{
    auto h = harnessFor("scope", 128);
    EXPECT_EQ(h.set("size", size), ReturnCode::Ok);
    EXPECT_EQ(h.set("channels", channels), ReturnCode::Ok);
    ScopeRun run;
    for (std::size_t block = 1; block <= blocks; ++block) {
        if (block == at)
            EXPECT_EQ(h.set(change.first, change.second), ReturnCode::Ok);
        auto const a = ramp(128, 128.0 * static_cast<double>(block - 1));
        std::vector<double> b(a.size());
        std::transform(a.begin(), a.end(), b.begin(), [](double v) { return -1000.0 - v; });
        h.render({a, b}, 128);
        for (auto const& payload : eventsOf(h.drainEvents(), "scope")) {
            auto const& data = member(payload, "data").getArray();
            run.widths.push_back(data.size());
            if (!data.empty())
                run.firsts0.push_back(data[0].getFloat32Array().front());
            if (data.size() > 1)
                run.firsts1.push_back(data[1].getFloat32Array().front());
        }
    }
    return run;
}

// Passes after every block hand out every sample in order, however much a larger size had gathered,
// and keep the newest 8191 of each channel.
TEST(Scope, PassesThatKeepUpHandOutWhatIsHeldInOrder)
{
    // 2560 samples gathered under 4096, then handed out 256 a pass, one pass a block.
    auto shrunk = runScope(4096, 1, 26, 21, {"size", 256});
    EXPECT_EQ(shrunk.firsts0, (std::vector<float>{0, 256, 512, 768, 1024, 1280}));
    // Under 8100 the first chunk waits for 8192 samples, of which the newest 8191 are kept.
    auto full = runScope(8100, 1, 64, 0, {"size", 8100});
    EXPECT_EQ(full.firsts0, (std::vector<float>{1}));
}

// Every child is kept whatever "channels" says: a change hands out both channels of the same moments.
TEST(Scope, AChangeOfChannelsKeepsTheChannelsTogether)
{
    auto widened = runScope(256, 1, 14, 10, {"channels", 2});
    EXPECT_EQ(widened.widths, (std::vector<std::size_t>{1, 1, 1, 1, 2, 2}));
    EXPECT_EQ(widened.firsts0, (std::vector<float>{0, 256, 512, 768, 1024, 1280}));
    EXPECT_EQ(widened.firsts1, (std::vector<float>{-2024, -2280}));
    auto narrowed = runScope(256, 2, 14, 10, {"channels", 1});
    EXPECT_EQ(narrowed.widths, (std::vector<std::size_t>{2, 2, 2, 2, 1, 1}));
    EXPECT_EQ(narrowed.firsts0, (std::vector<float>{0, 256, 512, 768, 1024, 1280}));
    // No channels hands out chunks of none, and the samples go on being kept meanwhile.
    auto none = runScope(256, 0, 14, 10, {"channels", 1});
    EXPECT_EQ(none.widths, (std::vector<std::size_t>{0, 0, 0, 0, 1, 1}));
    EXPECT_EQ(none.firsts0, (std::vector<float>{1024, 1280}));
}

TEST(Capture, RecordsWhileTheGateIsHighAndReportsWhenItFalls)
{
    auto h = harnessFor("capture", 4);
    ASSERT_EQ(h.set("name", "cap"), ReturnCode::Ok);
    auto const x = ramp(12);
    auto const g = gate(12, 3, 9);
    EXPECT_EQ(h.render({g, x}, 12)[0], x);
    auto caps = eventsOf(h.drainEvents(), "capture");
    ASSERT_EQ(caps.size(), 1u);
    EXPECT_EQ(member(caps[0], "source"), js::Value("cap"));
    EXPECT_EQ(member(caps[0], "data").getFloat32Array(), (js::Float32Array{3, 4, 5, 6, 7, 8}));
}

// Any gate but 0 records: a NaN one (a modulo by 0, a root of a negative) as a positive one does.
TEST(Capture, EveryGateButZeroRecords)
{
    double const nan = std::numeric_limits<double>::quiet_NaN();
    struct GateCase {
        char const* name;
        std::vector<double> gate;
        js::Float32Array recorded;
    };
    std::vector<GateCase> const cases = {
        {"a pulse", {0, 0, 1, 1, 0, 0, 0, 0}, {2, 3}},
        {"NaN, then a pulse", {0, nan, nan, 1, 0, 0, 0, 0}, {1, 2, 3}},
        {"a pulse that ends in NaN", {0, 1, nan, nan, 0.5, 0, 0, 0}, {1, 2, 3, 4}},
    };
    for (auto const& c : cases) {
        auto h = harnessFor("capture", 8);
        h.render({c.gate, ramp(c.gate.size())}, c.gate.size());
        auto const caps = eventsOf(h.drainEvents(), "capture");
        ASSERT_EQ(caps.size(), 1u) << c.name;
        EXPECT_EQ(member(caps[0], "data").getFloat32Array(), c.recorded) << c.name;
    }
}

// With nothing to record, a gate that rises and falls reports nothing, not empty recordings.
TEST(Capture, AGateAloneReportsNothing)
{
    auto h = harnessFor("capture", 4);
    auto const g = gate(12, 3, 9);
    EXPECT_EQ(h.render({g}, 12)[0], std::vector<double>(12, 0.0));
    EXPECT_TRUE(h.drainEvents().empty());
}

TEST(Capture, ARecordingLongerThanADrainIntervalArrivesWhole)
{
    auto h = harnessFor("capture", 128);
    auto const x = ramp(50000);
    // Drained after every 1000 samples while the gate stays high for 40000.
    std::vector<std::pair<std::string, js::Value>> events;
    for (std::size_t start = 0; start < x.size(); start += 1000) {
        std::vector<double> g(1000), chunk(1000);
        for (std::size_t i = 0; i < 1000; ++i) {
            g[i] = start + i >= 5000 && start + i < 45000 ? 1.0 : 0.0;
            chunk[i] = x[start + i];
        }
        h.render({g, chunk}, 1000);
        for (auto& e : h.drainEvents())
            events.push_back(std::move(e));
    }
    auto caps = eventsOf(events, "capture");
    ASSERT_EQ(caps.size(), 1u);
    auto const& data = member(caps[0], "data").getFloat32Array();
    ASSERT_EQ(data.size(), 40000u);
    for (std::size_t i = 0; i < data.size(); ++i)
        ASSERT_EQ(data[i], static_cast<float>(5000 + i)) << i;
}

// Left undrained far longer than its ring holds, a capture keeps what fit, reports the loss once as an
// error, and still delivers the recording when the gate falls.
TEST(Capture, UndrainedOverflowReportsDroppedSamples)
{
    auto h = harnessFor("capture", 128);
    std::size_t const recorded = (std::size_t{1} << 20) + 60000;
    std::size_t const n = recorded + 256;
    std::vector<double> g(n, 0.0), x(n);
    for (std::size_t i = 0; i < n; ++i) {
        g[i] = i < recorded ? 1.0 : 0.0;
        x[i] = static_cast<double>(i % 4096);
    }
    h.render({g, x}, n);
    auto const events = h.drainEvents();
    auto const errors = eventsOf(events, "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(member(errors[0], "message").getString(), "capture could not keep up; samples were dropped");
    EXPECT_EQ(member(errors[0], "source").getString(), "capture");
    std::size_t delivered = 0;
    for (auto const& cap : eventsOf(events, "capture"))
        delivered += member(cap, "data").getFloat32Array().size();
    EXPECT_GT(delivered, 0u);
    EXPECT_LT(delivered, recorded);
}

TEST(McCapture, RecordsEveryChannel)
{
    auto h = harnessFor("mc.capture", 4);
    ASSERT_EQ(h.set("channels", 2), ReturnCode::Ok);
    auto const a = ramp(8);
    auto const b = ramp(8, 50.0);
    auto out = h.render({gate(8, 1, 4), a, b}, 8, 2);
    EXPECT_EQ(out[0], a);
    EXPECT_EQ(out[1], b);
    auto caps = eventsOf(h.drainEvents(), "mc.capture");
    ASSERT_EQ(caps.size(), 1u);
    auto const& data = member(caps[0], "data").getArray();
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].getFloat32Array(), (js::Float32Array{1, 2, 3}));
    EXPECT_EQ(data[1].getFloat32Array(), (js::Float32Array{51, 52, 53}));
}

// mc.capture's spans, in blocks of 8 over a ramp 0, 1, 2 ...: an increase to a value other than 0
// starts one at its frame; a decrease, or the block's end, adds the frames from the start to the last
// one whose gate was not 0, and starts the next at the block's first frame; an event leaves at the end
// of a block that holds a decrease. Negative, ramping and stepped gates keep their events as the
// library sends them.
TEST(McCapture, RecordsTheLibrarysSpans)
{
    struct SpanCase {
        char const* name;
        std::vector<double> gate;
        std::vector<js::Float32Array> events;
    };
    std::vector<SpanCase> const cases = {
        {"a pulse", {0, 1, 1, 1, 0, 0, 0, 0}, {{1, 2, 3}}},
        {"a negative pulse: no span starts, the block's frames to the last", {0, 0, -1, -1, -1, 0, 0, 0},
         {{0, 1, 2, 3, 4}}},
        {"a decrease within the gate starts the next span at the block's first frame", {0, 1, 1, 0.5, 0.5, 0, 0, 0},
         {{1, 2, 0, 1, 2, 3, 4}}},
        {"a ramp: each increase moves the start", {0, 0.2, 0.4, 0.6, 0, 0.2, 0.4, 0.6}, {{3, 7}}},
        {"a span across two blocks, reported in the second", {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0},
         {{6, 7, 8, 9}}},
        {"a decrease at a block's last frame, reported with that block",
         {0, 0, 0, 0, 0, 1, 1, 0.5, 0.5, 0, 0, 0, 0, 0, 0, 0},
         {{5, 6, 0, 1, 2, 3, 4, 5, 6, 7}, {8}}},
        {"an increase without a decrease reports nothing", {0, 0, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}, {}},
        {"a decrease at a block's first frame, after an event, reports an empty recording",
         {0, 1, 1, 0.5, 0.5, 0.5, 0.5, 0.5, 0, 0, 0, 0, 0, 0, 0, 0},
         {{1, 2, 0, 1, 2, 3, 4, 5, 6, 7}, {}}},
        {"a decrease from 0 to a negative gate starts no span", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0},
         {{8, 9, 10}}},
    };
    for (auto const& c : cases) {
        auto h = harnessFor("mc.capture", 8);
        h.render({c.gate, ramp(c.gate.size()), ramp(c.gate.size(), 100.0)}, c.gate.size());
        auto const caps = eventsOf(h.drainEvents(), "mc.capture");
        ASSERT_EQ(caps.size(), c.events.size()) << c.name;
        for (std::size_t i = 0; i < caps.size(); ++i) {
            auto const& data = member(caps[i], "data").getArray();
            ASSERT_EQ(data.size(), 2u) << c.name << ", event " << i;
            EXPECT_EQ(data[0].getFloat32Array(), c.events[i]) << c.name << ", event " << i;
            js::Float32Array second(c.events[i].size());
            for (std::size_t f = 0; f < second.size(); ++f)
                second[f] = c.events[i][f] + 100.0f;
            EXPECT_EQ(data[1].getFloat32Array(), second) << c.name << ", event " << i;
        }
    }
}

// Through the window a sine's energy stays within a few bins of its own; far from it there is none.
TEST(Fft, ReportsTheWindowedSpectrumOfASine)
{
    std::size_t const size = 256;
    std::size_t const bin = 16;
    double const amplitude = 0.5;
    auto h = harnessFor("fft");
    ASSERT_EQ(h.set("name", "spectrum"), ReturnCode::Ok);
    ASSERT_EQ(h.set("size", static_cast<double>(size)), ReturnCode::Ok);
    std::vector<double> x(size);
    for (std::size_t i = 0; i < size; ++i)
        x[i] = amplitude * std::sin(2.0 * std::numbers::pi * static_cast<double>(bin * i) / static_cast<double>(size));
    EXPECT_EQ(h.render({x}, size)[0], x);
    auto ffts = eventsOf(h.drainEvents(), "fft");
    ASSERT_EQ(ffts.size(), 1u);
    EXPECT_EQ(member(ffts[0], "source"), js::Value("spectrum"));
    auto const& data = member(ffts[0], "data").getObject();
    auto const& real = member(data, "real").getFloat32Array();
    auto const& imag = member(data, "imag").getFloat32Array();
    ASSERT_EQ(real.size(), size / 2 + 1);
    ASSERT_EQ(imag.size(), size / 2 + 1);
    // At its bin: N A / 2 times the window's mean, about 0.35875.
    EXPECT_NEAR(std::hypot(real[bin], imag[bin]), amplitude * size / 2.0 * 0.35875, 0.5);
    for (std::size_t k = 0; k <= size / 2; ++k) {
        if (k + 4 < bin || k > bin + 4) {
            EXPECT_LT(std::hypot(real[k], imag[k]), 1e-3) << k;
        }
    }
}

TEST(Fft, ReportsOncePerRunOfSizeSamples)
{
    auto h = harnessFor("fft");
    ASSERT_EQ(h.set("size", 256), ReturnCode::Ok);
    h.render({constant(256 * 5 + 10, 1.0)}, 256 * 5 + 10);
    auto ffts = eventsOf(h.drainEvents(), "fft");
    ASSERT_EQ(ffts.size(), 5u);
    auto const& real = member(member(ffts[4], "data").getObject(), "real").getFloat32Array();
    // DC of a constant one is the window's sum: 256 a0 - a1 + a2 - a3 for the symmetric window.
    EXPECT_NEAR(real[0], 256 * 0.35875 - 0.48829 + 0.14128 - 0.01168, 1e-3);
}

// Near the largest float a spectrum's peak runs past float range, but the transform must not: a bin
// that fits is reported as the transform in double gives it, one that does not as infinite, none as NaN.
// A sample past float range where the window is small counts as the finite value it is windowed to.
TEST(Fft, KeepsBinsFiniteWhereTheyFitNearTheLargestFloat)
{
    std::size_t const size = 256;
    struct Case {
        char const* name;
        std::function<double(std::size_t)> signal;
        bool pastFloatRange;  // whether some bin is
    };
    std::vector<Case> const cases{
        {"a constant of 1e38", [](std::size_t) { return 1e38; }, true},
        {"a sine of 3e37 at bin 16",
         [](std::size_t i) { return 3e37 * std::sin(2.0 * std::numbers::pi * 16.0 * static_cast<double>(i) / 256.0); },
         true},
        {"a ramp to 3e38", [](std::size_t i) { return 3e38 * static_cast<double>(i) / 256.0; }, true},
        {"4e38 at the window's first sample",
         [](std::size_t i) { return i == 0 ? 4e38 : std::sin(0.3 * static_cast<double>(i)); }, false},
    };
    for (auto const& c : cases) {
        auto h = harnessFor("fft");
        ASSERT_EQ(h.set("size", static_cast<double>(size)), ReturnCode::Ok);
        std::vector<double> x(size);
        for (std::size_t i = 0; i < size; ++i)
            x[i] = c.signal(i);
        h.render({x}, size);
        auto ffts = eventsOf(h.drainEvents(), "fft");
        ASSERT_EQ(ffts.size(), 1u) << c.name;
        auto const& data = member(ffts[0], "data").getObject();
        auto const& real = member(data, "real").getFloat32Array();
        auto const& imag = member(data, "imag").getFloat32Array();
        std::vector<std::complex<double>> exact(size / 2 + 1);
        double largest = 0.0;
        for (std::size_t k = 0; k <= size / 2; ++k) {
            for (std::size_t i = 0; i < size; ++i) {
                double const t = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(size - 1);
                auto const w = static_cast<float>(0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) -
                                                  0.01168 * std::cos(3 * t));
                double const a = -2.0 * std::numbers::pi * static_cast<double>(k * i) / static_cast<double>(size);
                double const sample = static_cast<float>(x[i] * static_cast<double>(w));
                exact[k] += sample * std::complex<double>{std::cos(a), std::sin(a)};
            }
            largest = std::max({largest, std::abs(exact[k].real()), std::abs(exact[k].imag())});
        }
        int infinite = 0;
        for (std::size_t k = 0; k <= size / 2; ++k) {
            for (auto const& [got, want] : {std::pair{real[k], exact[k].real()}, std::pair{imag[k], exact[k].imag()}}) {
                ASSERT_FALSE(std::isnan(got)) << c.name << ", bin " << k;
                if (std::abs(want) > std::numeric_limits<float>::max() * (1.0 + 1e-6)) {
                    EXPECT_TRUE(std::isinf(got)) << c.name << ", bin " << k;
                    EXPECT_EQ(std::signbit(got), std::signbit(want)) << c.name << ", bin " << k;
                    ++infinite;
                } else if (std::abs(want) < std::numeric_limits<float>::max() * (1.0 - 1e-6)) {
                    EXPECT_NEAR(got, want, 1e-7 * largest) << c.name << ", bin " << k;
                }
            }
        }
        EXPECT_EQ(infinite > 0, c.pastFloatRange) << c.name;
    }
}

// "channels" changes nothing of what is recorded, as in the library: every signal is.
TEST(McCapture, RecordsEverySignalWhateverItsChannels)
{
    for (double const channels : {1.0, 2.0, 5.0}) {
        auto h = harnessFor("mc.capture", 4);
        ASSERT_EQ(h.set("channels", channels), ReturnCode::Ok);
        h.render({gate(4, 0, 2), ramp(4), ramp(4, 9.0)}, 4, 2);
        auto caps = eventsOf(h.drainEvents(), "mc.capture");
        ASSERT_EQ(caps.size(), 1u);
        auto const& data = member(caps[0], "data").getArray();
        ASSERT_EQ(data.size(), 2u) << channels;
        EXPECT_EQ(data[0].getFloat32Array(), (js::Float32Array{0, 1}));
        EXPECT_EQ(data[1].getFloat32Array(), (js::Float32Array{9, 10}));
    }
}

}  // namespace
}  // namespace elem::testing::media
