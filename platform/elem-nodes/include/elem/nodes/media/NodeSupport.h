#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "elem/GraphNode.h"
#include "elem/nodes/Kinds.h"

// Small pieces the media kinds share on the rendering thread: reading children and buffers.
namespace elem::nodes::media {

using Context = BlockContext<double>;

// The most channels a sample-holding node takes.
inline constexpr std::size_t kMaxChannels = 1024;

// The samples of child i, or null when the node has fewer children.
inline double const* childAt(Context const& context, std::size_t i) noexcept
{
    return i < context.numInputChannels ? context.inputData[i] : nullptr;
}

inline void zeroOutputs(Context const& context) noexcept
{
    for (std::size_t c = 0; c < context.numOutputChannels; ++c)
        std::fill(context.outputData[c], context.outputData[c] + context.numSamples, 0.0);
}

// Output 0 copies child `from`, every other output is silent.
inline void passThrough(Context const& context, std::size_t from = 0) noexcept
{
    zeroOutputs(context);
    if (auto const* in = childAt(context, from); in != nullptr && context.numOutputChannels > 0)
        std::copy(in, in + context.numSamples, context.outputData[0]);
}

// A NaN that a transform's own arithmetic made is reported as the positive quiet NaN whatever bits it
// had, as the library's fft events print it; a NaN passed on from an input keeps its sign.
template <typename T>
inline T positiveNaN(T v) noexcept
{
    return std::isnan(v) ? std::numeric_limits<T>::quiet_NaN() : v;
}

// Linear interpolation inside data; positions outside [0, size) read silence, and the last sample
// fades toward `after`.
inline double readLinear(std::span<float const> data, double position, double after = 0.0) noexcept
{
    if (!(position >= 0.0) || position >= static_cast<double>(data.size()))
        return 0.0;
    auto const i = static_cast<std::size_t>(position);
    double const frac = position - static_cast<double>(i);
    float const a = data[i];
    if (frac == 0.0)
        return a;
    // The step between the two samples is taken in single precision, as the library takes it; the rest
    // in double. In double throughout, 7 frames in 1,024 of a table sweep parted from it by 1e-9.
    float const b = i + 1 < data.size() ? data[i + 1] : static_cast<float>(after);
    return a + frac * static_cast<double>(b - a);
}

// Families of media kinds, each in its own file; mediaKinds() orders them.
std::vector<NodeKind> samplePlayerKinds();
std::vector<NodeKind> sampleSequenceKinds();
std::vector<NodeKind> tableKinds();
std::vector<NodeKind> oscillatorKinds();
std::vector<NodeKind> analysisKinds();
std::vector<NodeKind> convolutionKinds();
std::vector<NodeKind> spectrumKinds();

}  // namespace elem::nodes::media
