#pragma once

#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "elem/nodes/Kinds.h"
#include "support/NodeHarness.h"

namespace elem::testing::core {

using Signal = std::vector<double>;
using Props = std::vector<std::pair<std::string, js::Value>>;

constexpr double kSampleRate = 48000.0;

// A fresh node of a core kind, made by its registered factory.
inline std::shared_ptr<GraphNode<double>> makeCoreNode(std::string const& kind, double sampleRate = kSampleRate,
                                                       int blockSize = 128)
{
    static std::vector<nodes::NodeKind> const kinds = nodes::coreKinds();
    for (auto const& k : kinds)
        if (k.name == kind)
            return k.factory(1, sampleRate, blockSize);
    throw std::invalid_argument("no core kind " + kind);
}

// A harness on a fresh node with the properties set; every property must be accepted.
inline NodeHarness harnessFor(std::string const& kind, Props const& props = {}, std::size_t blockSize = 128,
                              double sampleRate = kSampleRate)
{
    NodeHarness h(makeCoreNode(kind, sampleRate, static_cast<int>(blockSize)), blockSize);
    for (auto const& [key, value] : props)
        EXPECT_EQ(h.set(key, value), ReturnCode::Ok) << kind << " refused " << key;
    return h;
}

// Renders one output channel of a fresh node.
inline Signal renderKind(std::string const& kind, Props const& props, std::vector<Signal> const& inputs,
                         std::size_t numSamples, std::size_t blockSize = 128)
{
    auto h = harnessFor(kind, props, blockSize);
    return h.render(inputs, numSamples)[0];
}

inline Signal constant(std::size_t n, double v) { return Signal(n, v); }

// 1 at the given sample, 0 elsewhere.
inline Signal impulse(std::size_t n, std::size_t at = 0, double height = 1.0)
{
    Signal s(n, 0.0);
    if (at < n)
        s[at] = height;
    return s;
}

// Pulses of `width` samples starting at each listed sample.
inline Signal pulsesAt(std::size_t n, std::initializer_list<std::size_t> starts, std::size_t width = 1)
{
    Signal s(n, 0.0);
    for (auto start : starts)
        for (std::size_t i = start; i < start + width && i < n; ++i)
            s[i] = 1.0;
    return s;
}

inline Signal sine(std::size_t n, double hz, double sampleRate = kSampleRate)
{
    Signal s(n);
    for (std::size_t i = 0; i < n; ++i)
        s[i] = std::sin(2.0 * M_PI * hz * static_cast<double>(i) / sampleRate);
    return s;
}

// Deterministic noise in [-1, 1).
inline Signal noise(std::size_t n, unsigned seed = 1)
{
    Signal s(n);
    unsigned state = seed;
    for (auto& v : s) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<double>(state >> 8) / static_cast<double>(1u << 24) * 2.0 - 1.0;
    }
    return s;
}

// Peak magnitude over [from, end).
inline double peak(Signal const& s, std::size_t from = 0)
{
    double m = 0.0;
    for (std::size_t i = from; i < s.size(); ++i)
        m = std::max(m, std::fabs(s[i]));
    return m;
}

inline void expectSignalsNear(Signal const& actual, Signal const& expected, double tolerance, std::string const& what)
{
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        if (actual[i] == expected[i] || (std::isnan(actual[i]) && std::isnan(expected[i])))
            continue;
        ASSERT_NEAR(actual[i], expected[i], tolerance) << what << " at sample " << i;
    }
}

// The textbook second-order difference equation, y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] - a1 y[n-1] - a2 y[n-2].
inline Signal directForm(Signal const& x, double b0, double b1, double b2, double a1, double a2)
{
    Signal y(x.size(), 0.0);
    for (std::size_t n = 0; n < x.size(); ++n) {
        double const x1 = n >= 1 ? x[n - 1] : 0.0, x2 = n >= 2 ? x[n - 2] : 0.0;
        double const y1 = n >= 1 ? y[n - 1] : 0.0, y2 = n >= 2 ? y[n - 2] : 0.0;
        y[n] = b0 * x[n] + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    }
    return y;
}

} // namespace elem::testing::core
