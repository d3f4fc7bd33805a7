// Graphs on which the audio runtime library's own kinds were rendered beside ours (48 kHz, blocks of
// 128): properties changed on kept nodes, sequences reset, roots dropped, events drained. Each case
// holds the library's figure.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "EngineHarness.h"
#include "elem/SharedResource.h"

namespace tavrin::testing {
namespace {

// A "sparseq2" step list on sample time that is 1 for `width` frames from each start.
js::Array pulses(std::vector<double> const& starts, double width = 10)
{
    js::Array seq;
    for (double start : starts) {
        seq.emplace_back(js::Object{{"time", start}, {"value", 1.0}});
        seq.emplace_back(js::Object{{"time", start + width}, {"value", 0.0}});
    }
    return seq;
}

js::Array numbers(std::initializer_list<double> values)
{
    js::Array a;
    for (double v : values)
        a.emplace_back(v);
    return a;
}

// Node 2 of `kind` played by root 1, fed by a trigger train (node 3, pulses at `triggers`) and, when
// given, a reset train (node 4); both read the sample clock (node 5).
int playSequencer(EngineHarness& engine, char const* kind, js::Array steps, double offset,
                  std::vector<double> const& triggers, std::vector<double> const& resets = {})
{
    std::vector<js::Value> batch = {op::create(5, "time"),
                                    op::create(3, "sparseq2"),
                                    op::set(3, "seq", pulses(triggers)),
                                    op::append(3, 5),
                                    op::create(2, kind),
                                    op::set(2, "seq", std::move(steps)),
                                    op::set(2, "offset", offset),
                                    op::set(2, "hold", true),
                                    op::append(2, 3)};
    if (!resets.empty()) {
        for (auto const& e : {op::create(4, "sparseq2"), op::set(4, "seq", pulses(resets)), op::append(4, 5), op::append(2, 4)})
            batch.push_back(e);
    }
    return engine.play(batch, 2);
}


TEST(LibraryGraphs, SeqTakesANewListAtOnceOnAKeptNode)
{
    EngineHarness engine;
    // Triggers at 0, 1800, 3600 and 5400: at block 20 (frame 2560) the second step plays, and the next
    // trigger is 1,040 frames away.
    ASSERT_EQ(playSequencer(engine, "seq", numbers({1, 3, 5}), 0, {0, 1800, 3600, 5400}), 0);
    auto const before = engine.frames(20);
    EXPECT_EQ(before.back(), 3.0);
    ASSERT_EQ(engine.apply({op::set(2, "seq", numbers({7, 9, 11}))}), 0);
    auto const after = engine.frames(40);
    EXPECT_EQ(after[0], 11.0) << "the new list's value for the step the next trigger plays, at frame 2560";
    EXPECT_EQ(after[3599 - 2560], 11.0);
    EXPECT_EQ(after[3600 - 2560], 11.0) << "the next trigger plays that step again";
    EXPECT_EQ(after[5400 - 2560], 7.0);
}

TEST(LibraryGraphs, Seq2ResetPlaysTheOffsetStepAtTheResetEdge)
{
    EngineHarness engine;
    // Triggers every 1,000 frames, a reset at frame 1200; offset 2.
    ASSERT_EQ(playSequencer(engine, "seq2", numbers({10, 20, 30, 40, 50}), 2, {0, 1000, 2000, 3000, 4000}, {1200}), 0);
    auto const out = engine.frames(40);
    struct Frame {
        std::size_t at;
        double value;
    };
    // The count starts at 0 and the first trigger takes it to 1: step 3 sounds from the start.
    for (auto const& f : {Frame{1, 40}, Frame{999, 40}, Frame{1000, 50}, Frame{1199, 50}, Frame{1200, 30},
                          Frame{1999, 30}, Frame{2000, 40}, Frame{3000, 50}, Frame{4000, 10}})
        EXPECT_EQ(out[f.at], f.value) << "frame " << f.at;
}

TEST(LibraryGraphs, ARootDroppedWithoutFadeStillPlaysItsBlocksFirstSample)
{
    EngineHarness engine;
    ASSERT_EQ(engine.play({op::create(2, "const"), op::set(2, "value", 0.443)}, 2), 0);
    ASSERT_EQ(engine.apply({op::set(1, "fadeOutMs", 0.0)}), 0);
    engine.frames(8);
    ASSERT_EQ(engine.apply({op::activate({}), op::commit()}), 0);
    engine.render();
    EXPECT_EQ(engine.out(0, 0), 0.443);
    for (std::size_t i = 1; i < EngineHarness::blockSize; ++i)
        ASSERT_EQ(engine.out(0, i), 0.0) << i;
    engine.render();
    EXPECT_EQ(engine.output(), std::vector<double>(EngineHarness::blockSize, 0.0));
}

// A note due at frame 1440 and its note-off due at 3000 take effect with the first block that begins
// at or after them: the voice sounds from 1537 (gain 0 on its first frame, 1536) and starts fading at
// 3072, over 50 samples, or 8 ms for the "mc." form; the gain steps in single precision, and 50 steps
// of 0.02 down from 1 leave 4e-7 for one sample more.
TEST(LibraryGraphs, SampleSequencesReadTheirTimeOnceABlock)
{
    struct Case {
        char const* kind;
        double fade;
    };
    for (auto const& [kind, fade] : {Case{"sampleseq", 50}, Case{"mc.sampleseq", 384}}) {
        EngineHarness engine;
        ASSERT_TRUE(engine.core.addSharedResource("ones", std::vector<float>(48000, 1.0f)).ok);
        js::Array seq{js::Object{{"time", 1440.0}, {"value", 1.0}}, js::Object{{"time", 3000.0}, {"value", 0.0}}};
        ASSERT_EQ(engine.play({op::create(3, "time"), op::create(2, kind), op::set(2, "path", "ones"),
                               op::set(2, "duration", 48000), op::set(2, "seq", seq), op::append(2, 3)},
                              2),
                  0)
            << kind;
        auto const out = engine.frames(40);
        for (std::size_t i = 0; i <= 1536; ++i)
            ASSERT_EQ(out[i], 0.0) << kind << " frame " << i;
        EXPECT_NEAR(out[1537], 1.0 / fade, 1e-7) << kind;
        EXPECT_EQ(out[3071], 1.0) << kind;
        EXPECT_NEAR(out[3073], 1.0 - 1.0 / fade, 1e-7) << kind;
        EXPECT_NEAR(out[3072 + static_cast<std::size_t>(fade)], 0.0, 1e-6) << kind;
        EXPECT_EQ(out[3073 + static_cast<std::size_t>(fade)], 0.0) << kind;
    }
}

TEST(LibraryGraphs, MetroTicksAtMostEverySecondSampleAndReportsOnceABlock)
{
    struct Case {
        char const* what;
        std::vector<js::Value> props;
        js::Object payload;
    };
    for (auto const& c : {Case{"named", {op::set(2, "name", "m")}, js::Object{{"source", "m"}}},
                          Case{"unnamed", {}, js::Object{{"source", js::Value(js::Undefined{})}}}}) {
        EngineHarness engine;
        std::vector<js::Value> batch = {op::create(2, "metro"), op::set(2, "interval", 0.01)};
        batch.insert(batch.end(), c.props.begin(), c.props.end());
        ASSERT_EQ(engine.play(batch, 2), 0);
        std::vector<double> out;
        std::vector<NodeEvent> events;
        for (int b = 0; b < 9; ++b) {
            auto const block = engine.frames(1);
            out.insert(out.end(), block.begin(), block.end());
            for (auto& e : engine.drain())
                events.push_back(std::move(e));
        }
        EXPECT_EQ(out[1024], 1.0) << c.what;
        EXPECT_EQ(out[1025], 0.0) << c.what;
        // 64 ticks a block, one event.
        EXPECT_EQ(events.size(), 9u) << c.what;
        for (auto const& e : events) {
            ASSERT_EQ(e.type, "metro") << c.what;
            ASSERT_EQ(e.payload, js::Value(c.payload)) << c.what;
        }
    }
}

TEST(LibraryGraphs, SnapshotSendsTheLatestValueOnceABlock)
{
    EngineHarness engine;
    std::vector<double> starts;
    for (int b = 0; b < 40; ++b)
        for (double at : {10.0, 50.0, 90.0})
            starts.push_back(128.0 * b + at);
    ASSERT_EQ(engine.play({op::create(5, "time"), op::create(3, "sparseq2"), op::set(3, "seq", pulses(starts, 5)),
                           op::append(3, 5), op::create(2, "snapshot"), op::append(2, 3), op::append(2, 5)},
                          2),
              0);
    std::vector<NodeEvent> events;
    for (int b = 0; b < 40; ++b) {
        engine.render();
        for (auto& e : engine.drain())
            events.push_back(std::move(e));
    }
    ASSERT_EQ(events.size(), 40u);
    for (std::size_t b = 0; b < events.size(); ++b) {
        EXPECT_EQ(events[b].type, "snapshot");
        EXPECT_EQ(events[b].payload, js::Value(js::Object{{"data", 128.0 * static_cast<double>(b) + 90.0},
                                                           {"source", js::Value(js::Undefined{})}}))
            << b;
    }
}

}  // namespace
}  // namespace tavrin::testing
