// The library's own kinds against their "tavrin." counterparts: the same children give the same samples.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kernels/KernelKinds.h"
#include "state/StateRegistry.h"
#include "support/CoreFixtures.h"

namespace tavrin::testing {
namespace {

using elem::testing::NodeHarness;
using elem::testing::core::harnessFor;
using elem::testing::core::noise;
using elem::testing::core::Signal;
using KindProps = std::vector<std::pair<std::string, elem::js::Value>>;

constexpr std::size_t kMatchBlock = 128;

elem::js::Value matchNumbers(std::vector<double> const& list)
{
    elem::js::Array a;
    for (double v : list)
        a.emplace_back(v);
    return elem::js::Value(std::move(a));
}

// A "tavrin." node made by its registered maker, its properties set.
NodeHarness tavrinKind(std::string const& name, KindProps const& props, std::shared_ptr<StateRegistry> const& registry)
{
    for (auto const list : {operatorKinds(), kernelKinds()})
        for (KernelKind const& kind : list)
            if (kind.name == name) {
                NodeHarness h(kind.make(9, elem::testing::core::kSampleRate, static_cast<int>(kMatchBlock), registry),
                              kMatchBlock);
                for (auto const& [key, value] : props)
                    EXPECT_EQ(h.set(key, value), 0) << name << " refused " << key;
                return h;
            }
    ADD_FAILURE() << "no kind " << name;
    throw std::invalid_argument(name);
}

// Renders block by block, moving the registry's block epoch first as the engine core does.
Signal renderBlocks(NodeHarness& h, std::vector<Signal> const& inputs, std::size_t n,
                    StateRegistry* registry = nullptr)
{
    Signal out;
    for (std::size_t start = 0; start < n; start += kMatchBlock) {
        std::vector<Signal> block;
        for (auto const& in : inputs)
            block.emplace_back(in.begin() + static_cast<std::ptrdiff_t>(start),
                               in.begin() + static_cast<std::ptrdiff_t>(start + kMatchBlock));
        if (registry != nullptr)
            registry->advanceBlockEpoch();
        auto const y = h.render(block, kMatchBlock)[0];
        out.insert(out.end(), y.begin(), y.end());
    }
    return out;
}

struct MathMatchCase {
    char const* kind;
    double a, b;
};

TEST(LibraryKindsMatch, MathKindsGiveTheOperatorKindsSamples)
{
    std::vector<MathMatchCase> const cases = {
        {"div", 1, 0},       {"and", 2, 1},       {"or", 0.5, 2},  {"eq", 0.1 + 0.2, 0.3}, {"pow", -8, 1.0 / 3.0},
        {"and", 1, 1},       {"or", 0, 1},        {"eq", 0.3, 0.31}, {"pow", -2, 3},       {"div", -6, 4},
        {"mod", 7.5, 2},     {"mod", -7.5, 2},
    };
    auto registry = std::make_shared<StateRegistry>();
    for (auto const& c : cases) {
        std::vector<Signal> const children = {Signal(kMatchBlock, c.a), Signal(kMatchBlock, c.b)};
        auto library = harnessFor(c.kind);
        auto ours = tavrinKind(std::string("tavrin.") + c.kind, {{"layout", matchNumbers({0, 1})}}, registry);
        auto const want = renderBlocks(ours, children, kMatchBlock, registry.get());
        auto const got = renderBlocks(library, children, kMatchBlock);
        for (std::size_t i = 0; i < kMatchBlock; ++i)
            ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i]))
                << c.kind << "(" << c.a << ", " << c.b << ") = " << got[i] << ", operator kind gives " << want[i];
    }
    // "mod" with one child folds nothing: the child passes through.
    auto mod = harnessFor("mod");
    auto const x = noise(kMatchBlock, 4);
    EXPECT_EQ(renderBlocks(mod, {x}, kMatchBlock), x);
}

TEST(LibraryKindsMatch, ShelvesAndOnePoleFollowTheKernels)
{
    constexpr std::size_t n = 8 * kMatchBlock;
    auto const x = noise(n, 11);
    auto registry = std::make_shared<StateRegistry>();
    for (char const* mode : {"lowshelf", "highshelf", "peak"}) {
        auto library = harnessFor("svfshelf", {{"mode", mode}});
        auto ours = tavrinKind("tavrin.svfshelf",
                               {{"mode", mode},
                                {"layout", matchNumbers({-1, -1, -1, 0})},
                                {"fc", matchNumbers({0, 900})},
                                {"q", matchNumbers({0, 1.5})},
                                {"gain", matchNumbers({0, 6})}},
                               registry);
        auto const want = renderBlocks(ours, {x}, n, registry.get());
        auto const got =
            renderBlocks(library, {Signal(n, 900.0), Signal(n, 1.5), Signal(n, 6.0), x}, n);
        elem::testing::core::expectSignalsNear(got, want, 1e-12, mode);
    }
    // g sweeps past the 0.9999 bound, where both hold it.
    Signal g(n);
    for (std::size_t i = 0; i < n; ++i)
        g[i] = 1.5 * static_cast<double>(i % 300) / 299.0;
    for (char const* mode : {"lowpass", "highpass", "allpass"}) {
        auto library = harnessFor("mm1p", {{"mode", mode}});
        auto ours = tavrinKind("tavrin.mm1p", {{"mode", mode}, {"layout", matchNumbers({0, 1})}}, registry);
        auto const want = renderBlocks(ours, {g, x}, n, registry.get());
        elem::testing::core::expectSignalsNear(renderBlocks(library, {g, x}, n), want, 1e-12, mode);
    }
}

} // namespace
} // namespace tavrin::testing
