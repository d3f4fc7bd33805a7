#pragma once

#include <complex>
#include <cstddef>
#include <optional>
#include <vector>

#include "elem/nodes/media/RealFft.h"

namespace elem::nodes::media {

// Uniformly partitioned overlap-save convolution without latency: the segment being filled is
// transformed again at every call, so each input sample's output is ready in the same call.
class HeadConvolver {
public:
    // Control thread: partitions of `partition` taps over ir[0, length).
    void prepare(std::size_t partition, float const* ir, std::size_t length);
    void clear() noexcept;
    // Rendering thread: adds the convolution of in[0, n) to out[0, n).
    void process(double const* in, double* out, std::size_t n) noexcept;

private:
    void processChunk(double const* in, double* out, std::size_t n) noexcept;

    std::size_t block = 0;
    std::size_t bins = 0;
    std::size_t partitions = 0;
    std::size_t filled = 0;
    std::size_t newest = 0;
    std::optional<RealFft> fft;
    std::vector<std::complex<double>> irSpectra;     // partitions x bins
    std::vector<std::complex<double>> inputSpectra;  // ring of the last completed segments, partitions x bins
    std::vector<std::complex<double>> older;         // sum over the completed segments, fixed per segment
    std::vector<std::complex<double>> current;
    std::vector<std::complex<double>> mixed;
    std::vector<double> segment;                     // previous block, then the block being filled
    std::vector<double> result;
};

// Uniformly partitioned overlap-save convolution with one partition of latency: a segment is
// transformed once, when it is complete, and its output is played during the next segment.
class TailConvolver {
public:
    void prepare(std::size_t partition, float const* ir, std::size_t length);
    void clear() noexcept;
    // Rendering thread: adds to out[0, n) the output delayed by one partition.
    void process(double const* in, double* out, std::size_t n) noexcept;

private:
    void completeSegment() noexcept;

    std::size_t block = 0;
    std::size_t bins = 0;
    std::size_t partitions = 0;
    std::size_t filled = 0;
    std::size_t newest = 0;
    std::optional<RealFft> fft;
    std::vector<std::complex<double>> irSpectra;
    std::vector<std::complex<double>> inputSpectra;
    std::vector<std::complex<double>> sum;
    std::vector<double> segment;
    std::vector<double> pendingOutput;
    std::vector<double> result;
};

// Two-stage convolution: short partitions over the head of the impulse response answer at once, long
// ones over the tail keep the cost per sample low; the tail's latency of one long partition is exactly
// the length of the head, so the sum is the plain convolution.
class TwoStageConvolver {
public:
    static constexpr std::size_t headPartition = 128;
    static constexpr std::size_t tailPartition = 4096;

    // Control thread.
    void prepare(float const* ir, std::size_t length);
    // Control thread: drops the impulse response and its buffers.
    void release();
    // Rendering thread: back to silence, keeping the impulse response.
    void clear() noexcept;
    // Rendering thread: out[0, n) = convolution of the input so far.
    void process(double const* in, double* out, std::size_t n) noexcept;

    std::size_t length() const noexcept { return irLength; }

private:
    std::size_t irLength = 0;
    HeadConvolver head;
    TailConvolver tail;
    bool hasTail = false;
};

}  // namespace elem::nodes::media
