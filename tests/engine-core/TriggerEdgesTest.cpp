// Every library kind of the registry that reads a trigger or gate fires on an increase that never reaches
// one half, as the library's own kinds do: a program driving a sequencer with a velocity-scaled gate or a
// staircase must play here as it plays there. A kind of the registry that this table does not place fails,
// so a kind added later is placed before it ships.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "EngineHarness.h"
#include "engine/LibraryKinds.h"

namespace tavrin::testing {
namespace {

// A kind whose child `trigger` is a trigger or gate, with the properties it needs to sound and the
// constant children that come before and after the trigger.
struct TriggerReader {
    std::string_view kind;
    std::vector<std::pair<char const*, js::Value>> props;
    std::size_t childrenBefore = 0; // constants of 1 before the trigger
    std::size_t childrenAfter = 0;  // constants of 1 after it
};

std::vector<TriggerReader> const& triggerReaders()
{
    static std::vector<TriggerReader> const readers = {
        {"seq", {{"seq", js::Array{1.0, 2.0, 3.0}}, {"hold", true}}},
        {"seq2", {{"seq", js::Array{1.0, 2.0, 3.0}}, {"hold", true}}},
        // From offset 1 it shows tick 0 until its first rise.
        {"sparseq",
         {{"seq", js::Array{js::Object{{"value", 1.0}, {"tickTime", 0.0}}, js::Object{{"value", 2.0}, {"tickTime", 1.0}},
                            js::Object{{"value", 3.0}, {"tickTime", 2.0}}}},
          {"offset", 1}}},
        // On a ramp, a restart shows in what the voice reads: on all ones a fade-out and a fade-in (the
        // one-pole's, or mc.sample's lines) sum to what one voice plays.
        {"sample", {{"path", "ramp"}}, 0, 1},
        {"mc.sample", {{"path", "ramp"}}},
        {"once", {{"arm", true}}},
    };
    return readers;
}

// Kinds that read a trigger by a rule of their own, and why.
struct OwnRule {
    std::string_view kind;
    char const* rule;
};
constexpr OwnRule kOwnRules[] = {
    {"latch", "takes its input when the trigger leaves zero"},
    {"counter", "counts while its gate is at one"},
    {"sphasor", "its reset already rises on any increase"},
    {"accum", "its reset already rises on any increase"},
    {"maxhold", "its reset already rises on any increase"},
    {"capture", "records while its gate is above 0, a decrease ending one recording and starting the next"},
    {"mc.capture", "records spans of a block, from an increase to the last frame its gate is not 0"},
    {"snapshot", "as latch, one event a block"},
    {"sampleseq", "plays by an input time, not a trigger"},
    {"sampleseq2", "as sampleseq"},
    {"mc.sampleseq", "as sampleseq"},
    {"mc.sampleseq2", "as sampleseq"},
};

bool readsATrigger(std::string_view kind)
{
    auto const& readers = triggerReaders();
    return std::any_of(readers.begin(), readers.end(), [&](auto const& r) { return r.kind == kind; }) ||
           std::any_of(std::begin(kOwnRules), std::end(kOwnRules), [&](auto const& r) { return r.kind == kind; });
}

// Kinds with no trigger or gate input at all.
std::set<std::string_view> const kNoTrigger = {
    "in", "sin", "cos", "tan", "tanh", "asinh", "ln", "log", "log2", "ceil", "floor", "round", "sqrt", "exp", "abs",
    "le", "leq", "ge", "geq", "pow", "eq", "and", "or", "add", "sub", "mul", "div", "mod", "min", "max", "root",
    "const", "phasor", "sr", "sparseq2", "rand", "delay", "sdelay", "z", "pole", "env", "biquad", "prewarp", "mm1p",
    "svf", "svfshelf", "tapIn", "tapOut", "table", "mc.table", "blepsaw", "blepsquare", "bleptriangle", "meter",
    "scope", "convolve", "fft", "metro", "time"};

// Output 0 of node 10 over `blocks` blocks, its trigger a step list on the sample clock.
std::vector<double> render(TriggerReader const& reader, js::Array trigger, int blocks)
{
    EngineHarness engine;
    EXPECT_TRUE(engine.core.addSharedResource("ones", std::vector<float>(48000, 1.0f)).ok);
    std::vector<float> ramp(48000);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<float>(i) / 48000.0f;
    EXPECT_TRUE(engine.core.addSharedResource("ramp", ramp).ok);
    std::vector<js::Value> batch = {op::create(2, "time"), op::create(3, "sparseq2"), op::set(3, "seq", std::move(trigger)),
                                    op::append(3, 2), op::create(4, "const"), op::set(4, "value", 1.0),
                                    op::create(10, std::string(reader.kind).c_str())};
    for (auto const& [key, value] : reader.props)
        batch.push_back(op::set(10, key, value));
    for (std::size_t i = 0; i < reader.childrenBefore; ++i)
        batch.push_back(op::append(10, 4));
    batch.push_back(op::append(10, 3));
    for (std::size_t i = 0; i < reader.childrenAfter; ++i)
        batch.push_back(op::append(10, 4));
    EXPECT_EQ(engine.play(batch, 10), 0) << reader.kind;
    return engine.frames(blocks);
}

js::Array steps(std::initializer_list<std::pair<double, double>> list)
{
    js::Array a;
    for (auto const& [time, value] : list)
        a.emplace_back(js::Object{{"time", time}, {"value", value}});
    return a;
}

TEST(TriggerEdges, EveryLibraryKindIsPlaced)
{
    std::vector<std::string_view> kinds(elem::kLibraryDefaultKinds.begin(), elem::kLibraryDefaultKinds.end());
    kinds.insert(kinds.end(), elem::kPreparedLibraryKinds.begin(), elem::kPreparedLibraryKinds.end());
    for (auto const kind : kinds)
        EXPECT_TRUE(readsATrigger(kind) != kNoTrigger.contains(kind))
            << kind << ": say whether it reads a trigger, and by which rule";
}

TEST(TriggerEdges, AnIncreaseBelowOneHalfFiresEveryTriggeredKind)
{
    // A rise to 0.2 at frame 300 and, in the second, one on top of it to 0.4 at frame 700: neither
    // crosses one half.
    js::Array const idle = steps({{0, 0}});
    js::Array const oneRise = steps({{0, 0}, {300, 0.2}});
    js::Array const twoRises = steps({{0, 0}, {300, 0.2}, {700, 0.4}});
    for (auto const& reader : triggerReaders()) {
        auto const none = render(reader, idle, 8);
        auto const one = render(reader, oneRise, 8);
        auto const two = render(reader, twoRises, 8);
        EXPECT_NE(one[1000], none[1000]) << reader.kind << " did not fire on a rise from 0 to 0.2";
        EXPECT_NE(two[1000], one[1000]) << reader.kind << " did not fire again on a rise from 0.2 to 0.4";
    }
}

} // namespace
} // namespace tavrin::testing
