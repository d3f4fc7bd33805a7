/*
 * Convolves a stream with an impulse response in two stages of partitioned overlap-save
 * convolution. The head takes the first tailPartition samples of the response and transforms its
 * partly filled segment again for each chunk, so it adds no delay. The tail takes the rest and
 * plays its result one block late, which equals the offset of its part of the response. Both add
 * into the output that TwoStageConvolver::process zeroes first. The prepare methods size the
 * buffers that process and clear reuse.
 */
#include "elem/nodes/media/PartitionedConvolver.h"

#include <algorithm>

namespace elem::nodes::media {

namespace {

std::size_t partitionsFor(std::size_t length, std::size_t partition)
{
    // Rounds up: 1025 samples in partitions of 512 give 1536 / 512 = 3. A length of 0 gives 0
    // partitions, on which process returns at once.
    return (length + partition - 1) / partition;
}

// Spectra of each partition of ir, zero-padded to twice the partition.
void transformPartitions(RealFft& fft, std::size_t partition, float const* ir, std::size_t length,
                         std::vector<std::complex<double>>& spectra)
{
    std::size_t const count = partitionsFor(length, partition);
    spectra.assign(count * fft.bins(), {});
    std::vector<double> padded(fft.size());
    for (std::size_t p = 0; p < count; ++p) {
        // The last partition may be shorter than the others, so samples left from the one before
        // must go.
        std::fill(padded.begin(), padded.end(), 0.0);
        std::size_t const begin = p * partition;
        std::size_t const end = std::min(length, begin + partition);
        for (std::size_t i = begin; i < end; ++i)
            padded[i - begin] = static_cast<double>(ir[i]);
        fft.forward(padded.data(), spectra.data() + p * fft.bins());
    }
}

// Adds to acc without clearing it, so the caller zeroes acc before the first partition.
inline void multiplyAdd(std::complex<double> const* a, std::complex<double> const* b, std::complex<double>* acc,
                        std::size_t n) noexcept
{
    for (std::size_t k = 0; k < n; ++k) {
        double const re = a[k].real() * b[k].real() - a[k].imag() * b[k].imag();
        double const im = a[k].real() * b[k].imag() + a[k].imag() * b[k].real();
        acc[k] = {acc[k].real() + re, acc[k].imag() + im};
    }
}

}  // namespace

void HeadConvolver::prepare(std::size_t partition, float const* ir, std::size_t length)
{
    block = partition;
    fft.emplace(2 * partition);
    bins = fft->bins();
    partitions = partitionsFor(length, partition);
    transformPartitions(*fft, partition, ir, length, irSpectra);
    inputSpectra.assign(partitions * bins, {});
    older.assign(bins, {});
    current.assign(bins, {});
    mixed.assign(bins, {});
    segment.assign(2 * block, 0.0);
    result.assign(2 * block, 0.0);
    // The buffers are already zero here, but filled and newest may hold positions from an earlier,
    // larger response.
    clear();
}

void HeadConvolver::clear() noexcept
{
    // older needs no clearing: with filled at 0, the next chunk rebuilds it.
    filled = 0;
    newest = 0;
    std::fill(inputSpectra.begin(), inputSpectra.end(), std::complex<double>{});
    std::fill(segment.begin(), segment.end(), 0.0);
}

void HeadConvolver::process(double const* in, double* out, std::size_t n) noexcept
{
    if (partitions == 0)
        return;
    while (n > 0) {
        // A chunk stops at the segment's end, so processChunk completes at most one segment.
        std::size_t const chunk = std::min(n, block - filled);
        processChunk(in, out, chunk);
        in += chunk;
        out += chunk;
        n -= chunk;
    }
}

// segment holds the previous block in its first half and the current one, zero beyond the samples
// received, in its second. Those zeros affect only later outputs, so the outputs for this chunk
// are already final.
void HeadConvolver::processChunk(double const* in, double* out, std::size_t n) noexcept
{
    if (filled == 0) {
        // The older segments' share of this whole segment's output does not change while it fills.
        std::fill(older.begin(), older.end(), std::complex<double>{});
        for (std::size_t p = 1; p < partitions; ++p) {
            // newest is the last completed segment, which meets partition 1. With 4 partitions and
            // newest = 1, p = 1, 2, 3 read slots 1, 0, 3. Adding partitions first keeps the
            // unsigned difference from wrapping.
            std::size_t const slot = (newest + partitions - (p - 1)) % partitions;
            multiplyAdd(inputSpectra.data() + slot * bins, irSpectra.data() + p * bins, older.data(), bins);
        }
    }
    std::copy(in, in + n, segment.begin() + static_cast<std::ptrdiff_t>(block + filled));
    fft->forward(segment.data(), current.data());
    for (std::size_t k = 0; k < bins; ++k) {
        auto const a = current[k];
        auto const b = irSpectra[k];
        mixed[k] = {older[k].real() + a.real() * b.real() - a.imag() * b.imag(),
                    older[k].imag() + a.real() * b.imag() + a.imag() * b.real()};
    }
    fft->inverse(mixed.data(), result.data());
    // The first half of result is spoiled by circular wrap-around, so output is read from block
    // onwards.
    for (std::size_t i = 0; i < n; ++i)
        out[i] += result[block + filled + i];
    filled += n;
    if (filled == block) {
        // The segment is now full, so current is its final spectrum and can be stored without
        // another transform.
        newest = (newest + 1) % partitions;
        std::copy(current.begin(), current.end(), inputSpectra.begin() + static_cast<std::ptrdiff_t>(newest * bins));
        std::copy(segment.begin() + static_cast<std::ptrdiff_t>(block), segment.end(), segment.begin());
        // The next chunk transforms the whole segment, so old samples here would be heard as
        // input.
        std::fill(segment.begin() + static_cast<std::ptrdiff_t>(block), segment.end(), 0.0);
        filled = 0;
    }
}

void TailConvolver::prepare(std::size_t partition, float const* ir, std::size_t length)
{
    block = partition;
    fft.emplace(2 * partition);
    bins = fft->bins();
    partitions = partitionsFor(length, partition);
    transformPartitions(*fft, partition, ir, length, irSpectra);
    inputSpectra.assign(partitions * bins, {});
    sum.assign(bins, {});
    segment.assign(2 * block, 0.0);
    pendingOutput.assign(block, 0.0);
    result.assign(2 * block, 0.0);
    clear();
}

void TailConvolver::clear() noexcept
{
    filled = 0;
    newest = 0;
    std::fill(inputSpectra.begin(), inputSpectra.end(), std::complex<double>{});
    std::fill(segment.begin(), segment.end(), 0.0);
    // The first block after a clear plays these zeros, which is the tail's one-block delay.
    std::fill(pendingOutput.begin(), pendingOutput.end(), 0.0);
}

void TailConvolver::process(double const* in, double* out, std::size_t n) noexcept
{
    if (partitions == 0)
        return;
    while (n > 0) {
        std::size_t const chunk = std::min(n, block - filled);
        for (std::size_t i = 0; i < chunk; ++i) {
            out[i] += pendingOutput[filled + i];
            segment[block + filled + i] = in[i];
        }
        filled += chunk;
        in += chunk;
        out += chunk;
        n -= chunk;
        if (filled == block)
            completeSegment();
    }
}

// Runs all the tail's transforms in the call that fills the block, so that call costs more than
// the others. The full segment is stored first and meets partition 0: with 3 partitions and newest
// = 0, the slots read are 0, 2, 1.
void TailConvolver::completeSegment() noexcept
{
    newest = (newest + 1) % partitions;
    fft->forward(segment.data(), inputSpectra.data() + newest * bins);
    std::fill(sum.begin(), sum.end(), std::complex<double>{});
    for (std::size_t p = 0; p < partitions; ++p) {
        std::size_t const slot = (newest + partitions - p) % partitions;
        multiplyAdd(inputSpectra.data() + slot * bins, irSpectra.data() + p * bins, sum.data(), bins);
    }
    fft->inverse(sum.data(), result.data());
    std::copy(result.begin() + static_cast<std::ptrdiff_t>(block), result.end(), pendingOutput.begin());
    std::copy(segment.begin() + static_cast<std::ptrdiff_t>(block), segment.end(), segment.begin());
    filled = 0;
}

void TwoStageConvolver::prepare(float const* ir, std::size_t length)
{
    irLength = length;
    std::size_t const headLength = std::min(length, tailPartition);
    head.prepare(headPartition, ir, headLength);
    // A response of exactly tailPartition samples has no tail; one sample more gives a tail of
    // length 1.
    hasTail = length > tailPartition;
    if (hasTail)
        tail.prepare(tailPartition, ir + tailPartition, length - tailPartition);
    else
        tail = TailConvolver{};
}

void TwoStageConvolver::release()
{
    irLength = 0;
    head = HeadConvolver{};
    tail = TailConvolver{};
    hasTail = false;
}

void TwoStageConvolver::clear() noexcept
{
    head.clear();
    if (hasTail)
        tail.clear();
}

void TwoStageConvolver::process(double const* in, double* out, std::size_t n) noexcept
{
    // in and out must not overlap, since this wipes out before in is read.
    std::fill(out, out + n, 0.0);
    if (irLength == 0)
        return;
    head.process(in, out, n);
    if (hasTail)
        tail.process(in, out, n);
}

}  // namespace elem::nodes::media
