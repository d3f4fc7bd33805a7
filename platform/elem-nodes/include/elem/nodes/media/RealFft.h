#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace elem::nodes::media {

// A double-precision FFT of real signals, radix 2. KissFFT is packaged here only in single precision,
// whose round-off over a long impulse response is far above what the convolution must hold.
// Constructed on the control thread; forward and inverse allocate nothing.
class RealFft {
public:
    // size: a power of two, at least 4.
    explicit RealFft(std::size_t size);

    std::size_t size() const noexcept { return n; }
    std::size_t bins() const noexcept { return n / 2 + 1; }

    // n real samples to n/2 + 1 bins.
    void forward(double const* in, std::complex<double>* out) noexcept;
    // n/2 + 1 bins to n real samples, scaled so that inverse(forward(x)) == x.
    void inverse(std::complex<double> const* in, double* out) noexcept;

private:
    void transformHalf(std::complex<double>* data, bool inverse) const noexcept;

    std::size_t n;
    std::size_t half;
    std::vector<std::complex<double>> twiddles;  // e^(-2 pi i k / half), k < half / 2
    std::vector<std::complex<double>> unpack;    // e^(-2 pi i k / n), k <= half
    std::vector<std::size_t> bitReversed;
    std::vector<std::complex<double>> work;
};

}  // namespace elem::nodes::media
