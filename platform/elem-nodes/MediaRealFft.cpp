/*
 * Computes a real-input FFT and its inverse through a complex FFT of half the length. The
 * constructor fills the twiddle and bit-reversal tables, which the transforms only read. Forward
 * packs samples into work, runs transformHalf and then separates the spectrum; inverse rebuilds
 * the packed spectrum, runs the same routine with conjugated twiddles and unpacks. Both overwrite
 * work, so calls on one object must not overlap.
 */
#include "elem/nodes/media/RealFft.h"

#include <cmath>
#include <numbers>
#include <utility>

namespace elem::nodes::media {

namespace {

// Plain component arithmetic: std::complex's operator* guards against NaN at a high cost per call.
inline std::complex<double> mul(std::complex<double> a, std::complex<double> b) noexcept
{
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

}  // namespace

// The size must be a power of two, at least 2: the bit reversal and the doubling butterfly spans
// rely on it.
RealFft::RealFft(std::size_t size) : n(size), half(size / 2), unpack(half + 1), bitReversed(half), work(half)
{
    twiddles.resize(half / 2 == 0 ? 1 : half / 2);
    for (std::size_t k = 0; k < twiddles.size(); ++k) {
        double const a = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(half);
        twiddles[k] = {std::cos(a), std::sin(a)};
    }
    for (std::size_t k = 0; k <= half; ++k) {
        double const a = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
        unpack[k] = {std::cos(a), std::sin(a)};
    }
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) < half)
        ++bits;
    // With half = 8, three bits are reversed, so index 3 (011) maps to 6 (110).
    for (std::size_t i = 0; i < half; ++i) {
        std::size_t r = 0;
        for (std::size_t b = 0; b < bits; ++b)
            if (i & (std::size_t{1} << b))
                r |= std::size_t{1} << (bits - 1 - b);
        bitReversed[i] = r;
    }
}

void RealFft::transformHalf(std::complex<double>* a, bool inverse) const noexcept
{
    // Swapping only when i is the smaller index exchanges each pair once; a second swap would undo
    // it.
    for (std::size_t i = 0; i < half; ++i)
        if (i < bitReversed[i])
            std::swap(a[i], a[bitReversed[i]]);
    for (std::size_t len = 2; len <= half; len <<= 1) {
        // One table serves every stage: with half = 8 and len = 4, j = 1 reads twiddles[2], which
        // is -i.
        std::size_t const step = half / len;
        std::size_t const span = len / 2;
        for (std::size_t start = 0; start < half; start += len) {
            for (std::size_t j = 0; j < span; ++j) {
                auto w = twiddles[j * step];
                if (inverse)
                    w = std::conj(w);
                auto const u = a[start + j];
                auto const v = mul(a[start + j + span], w);
                a[start + j] = u + v;
                a[start + j + span] = u - v;
            }
        }
    }
}

void RealFft::forward(double const* in, std::complex<double>* out) noexcept
{
    // Even samples as real parts, odd ones as imaginary parts: one complex FFT of half the size.
    for (std::size_t k = 0; k < half; ++k)
        work[k] = {in[2 * k], in[2 * k + 1]};
    transformHalf(work.data(), false);
    for (std::size_t k = 0; k <= half; ++k) {
        // The half-size spectrum is periodic, so bins 0 and half both read work[0]. Input 1, 2, 3,
        // 4 gives work[0] = 4+6i, hence out[0] = 4+6 = 10 and out[2] = 4-6 = -2.
        auto const z = work[k % half];
        auto const zr = std::conj(work[(half - k) % half]);
        auto const even = 0.5 * (z + zr);
        auto const diff = 0.5 * (z - zr);
        std::complex<double> const odd{diff.imag(), -diff.real()};  // diff / i
        out[k] = even + mul(unpack[k], odd);
    }
}

void RealFft::inverse(std::complex<double> const* in, double* out) noexcept
{
    for (std::size_t k = 0; k < half; ++k) {
        auto const x = in[k];
        auto const xr = std::conj(in[half - k]);
        auto const even = 0.5 * (x + xr);
        auto const odd = mul(0.5 * (x - xr), std::conj(unpack[k]));
        work[k] = even + std::complex<double>{-odd.imag(), odd.real()};  // even + i * odd
    }
    transformHalf(work.data(), true);
    // Neither direction scales inside transformHalf, so dividing by half, not n, makes inverse
    // undo forward.
    double const scale = 1.0 / static_cast<double>(half);
    for (std::size_t k = 0; k < half; ++k) {
        out[2 * k] = work[k].real() * scale;
        out[2 * k + 1] = work[k].imag() * scale;
    }
}

}  // namespace elem::nodes::media
