#pragma once

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "elem/nodes/Kinds.h"
#include "support/NodeHarness.h"

// Shared fixtures of the media kinds' tests: nodes made by name through the kind list, buffers put
// into the harness's resources, and readers of event payloads.
namespace elem::testing::media {

constexpr double kSampleRate = 48000.0;
constexpr int kBlockSize = 128;

inline std::shared_ptr<GraphNode<double>> makeMediaNode(std::string const& kind, double sampleRate = kSampleRate,
                                                        int blockSize = kBlockSize)
{
    for (auto const& entry : nodes::mediaKinds())
        if (entry.name == kind)
            return entry.factory(1, sampleRate, blockSize);
    throw std::invalid_argument("no media kind " + kind);
}

inline NodeHarness harnessFor(std::string const& kind, std::size_t blockSize = kBlockSize)
{
    return NodeHarness(makeMediaNode(kind), blockSize);
}

// At a sample rate of 1 Hz the sample players' 10 ms fade takes one sample: a voice is silent on its
// first sample and sounds in full from the next; a faded-out voice sounds one more sample. Tables of
// samples then show which buffer sample each voice reads.
inline NodeHarness instantFadeHarness(std::string const& kind, std::size_t blockSize)
{
    return NodeHarness(makeMediaNode(kind, 1.0, static_cast<int>(blockSize)), blockSize);
}

inline void addBuffer(NodeHarness& harness, std::string const& name, std::vector<std::vector<float>> channels)
{
    harness.resources.add(name, std::make_shared<AudioBufferResource>(std::move(channels)));
}

// A pulse signal: high (1) from `on` until `off` (exclusive), low elsewhere, numSamples long.
inline std::vector<double> gate(std::size_t numSamples, std::size_t on, std::size_t off)
{
    std::vector<double> g(numSamples, 0.0);
    for (std::size_t i = on; i < off && i < numSamples; ++i)
        g[i] = 1.0;
    return g;
}

inline std::vector<double> constant(std::size_t numSamples, double value) { return std::vector<double>(numSamples, value); }

// Events of one type, in the order the node queued them.
inline std::vector<js::Object> eventsOf(std::vector<std::pair<std::string, js::Value>> const& events,
                                        std::string const& type)
{
    std::vector<js::Object> out;
    for (auto const& [t, payload] : events)
        if (t == type)
            out.push_back(payload.getObject());
    return out;
}

inline void expectNear(std::vector<double> const& actual, std::vector<double> const& expected, double tolerance)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance) << "sample " << i;
}

inline js::Value const& member(js::Object const& object, std::string const& key)
{
    auto it = object.find(key);
    if (it == object.end())
        throw std::out_of_range("payload lacks " + key);
    return it->second;
}

}  // namespace elem::testing::media
