// The registry's own list of kinds drives these, so a kind added later is held to the same rule.
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "elem/nodes/Kinds.h"
#include "support/NodeHarness.h"

namespace elem::testing {
namespace {

constexpr double kRate = 48000.0;
constexpr std::size_t kSamples = 600;  // several blocks, past an analyser's first report
constexpr std::size_t kOutputs = 3;    // the multichannel kinds' outputs past the first as well

std::vector<nodes::NodeKind> registeredKinds()
{
    auto kinds = nodes::coreKinds();
    for (auto& kind : nodes::mediaKinds())
        kinds.push_back(std::move(kind));
    return kinds;
}

// Child i: a signal that is never 0 for long, rises (a trigger) every few samples and differs per child,
// so that an input read anywhere moves the output.
std::vector<double> childSignal(std::size_t i)
{
    std::vector<double> s(kSamples);
    for (std::size_t n = 0; n < kSamples; ++n)
        s[n] = (n % (5 + i)) < 2 ? 1.0 : 0.125 * static_cast<double>(i + 1);
    return s;
}

std::vector<std::vector<double>> children(std::size_t count)
{
    std::vector<std::vector<double>> inputs;
    for (std::size_t i = 0; i < count; ++i)
        inputs.push_back(childSignal(i));
    return inputs;
}

NodeHarness harnessFor(nodes::NodeKind const& kind)
{
    NodeHarness h(kind.factory(1, kRate, 128));
    // Names for the analysers, so that they would report; a seed so that two rand nodes agree.
    h.set("name", js::Value("n"));
    h.set("seed", js::Value(7.0));
    return h;
}

TEST(KindArity, FewerChildrenThanAKindTakesRenderSilenceAndNoEvents)
{
    for (auto const& kind : registeredKinds()) {
        for (std::size_t count = 0; count < kind.children; ++count) {
            auto h = harnessFor(kind);
            auto const out = h.render(children(count), kSamples, kOutputs);
            for (std::size_t c = 0; c < kOutputs; ++c)
                for (std::size_t n = 0; n < kSamples; ++n)
                    ASSERT_EQ(out[c][n], 0.0) << kind.name << " with " << count << " of its " << kind.children
                                              << " children, output " << c << " sample " << n;
            EXPECT_TRUE(h.drainEvents().empty()) << kind.name << " with " << count << " children";
        }
    }
}

TEST(KindArity, ChildrenPastThoseAKindReadsAreIgnored)
{
    for (auto const& kind : registeredKinds()) {
        if (kind.readsAtMost == nodes::kAnyChildren)
            continue;
        ASSERT_GE(kind.readsAtMost, kind.children) << kind.name;
        auto read = harnessFor(kind);
        auto more = harnessFor(kind);
        auto const expected = read.render(children(kind.readsAtMost), kSamples, kOutputs);
        auto const got = more.render(children(kind.readsAtMost + 1), kSamples, kOutputs);
        for (std::size_t c = 0; c < kOutputs; ++c)
            for (std::size_t n = 0; n < kSamples; ++n) {
                bool const same = expected[c][n] == got[c][n] ||
                                  (std::isnan(expected[c][n]) && std::isnan(got[c][n]));
                ASSERT_TRUE(same) << kind.name << " with " << kind.readsAtMost + 1 << " children, output " << c
                                  << " sample " << n << ": " << expected[c][n] << " against " << got[c][n];
            }
        EXPECT_EQ(read.drainEvents().size(), more.drainEvents().size()) << kind.name;
    }
}

}  // namespace
}  // namespace elem::testing
