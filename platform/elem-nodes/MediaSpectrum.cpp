// "fft": passes its child through and reports the spectrum of each run of `size` samples, taken through
// a Blackman-Harris window.
#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "elem/nodes/media/ConfigHandOff.h"
#include "elem/nodes/media/EventStream.h"
#include "elem/nodes/media/NodeSupport.h"
#include "elem/nodes/media/Properties.h"
#include "elem/nodes/media/RealFft.h"

namespace elem::nodes::media {

namespace {

constexpr std::size_t kMinSize = 256;
constexpr std::size_t kMaxSize = 8192;
constexpr std::size_t kDefaultSize = 1024;
constexpr std::size_t kSpectrumMarkerSlots = 64;
// Room for a few spectra of the largest size, real and imaginary parts.
constexpr std::size_t kRingSamples = 4 * (kMaxSize + 2);

// The four-term Blackman-Harris window in its symmetric form, both ends at the same small value:
// a0 - a1 cos(2 pi n / (N - 1)) + a2 cos(4 pi n / (N - 1)) - a3 cos(6 pi n / (N - 1)).
std::vector<float> blackmanHarris(std::size_t n)
{
    constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
    std::vector<float> window(n);
    double const span = static_cast<double>(n - 1);
    for (std::size_t i = 0; i < n; ++i) {
        double const x = 2.0 * M_PI * static_cast<double>(i) / span;
        window[i] = static_cast<float>(a0 - a1 * std::cos(x) + a2 * std::cos(2.0 * x) - a3 * std::cos(3.0 * x));
    }
    return window;
}

struct KissPlanDeleter {
    void operator()(kiss_fftr_state* plan) const noexcept { kiss_fftr_free(plan); }
};

// The plan and the buffers of one FFT size; the rendering thread fills and transforms them.
struct FftConfig {
    std::size_t size = 0;
    std::unique_ptr<kiss_fftr_state, KissPlanDeleter> plan;
    std::vector<float> input;
    std::vector<float> window;
    std::vector<kiss_fft_cpx> spectrum;
    // For a run whose sums would overflow in single precision.
    std::optional<RealFft> wide;
    std::vector<double> wideInput;
    std::vector<std::complex<double>> wideSpectrum;
    std::vector<float> packed;  // real parts, then imaginary parts

    void prepare(std::size_t n)
    {
        if (size == n && plan)
            return;
        size = n;
        plan.reset(kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr));
        input.assign(n, 0.0f);
        window = blackmanHarris(n);
        spectrum.assign(n / 2 + 1, kiss_fft_cpx{});
        wide.emplace(n);
        wideInput.assign(n, 0.0);
        wideSpectrum.assign(n / 2 + 1, std::complex<double>{});
        packed.assign(2 * (n / 2 + 1), 0.0f);
    }

    void release() {}
};

class FftNode final : public GraphNode<double> {
public:
    FftNode(NodeId id, double sr, int bs) : GraphNode<double>(id, sr, bs) { publish(); }

    // Control thread.
    int setProperty(std::string const& key, js::Value const& value) override
    {
        int rc = ReturnCode::Ok;
        if (key == "name") {
            rc = source.read(value);
        } else if (key == "size") {
            std::size_t wanted = 0;
            rc = readCount(value, kMinSize, kMaxSize, wanted);
            if (rc == ReturnCode::Ok && !isPowerOfTwo(wanted))
                rc = ReturnCode::InvalidPropertyValue;
            if (rc == ReturnCode::Ok) {
                size = wanted;
                publish();
            }
        }
        if (rc != ReturnCode::Ok)
            return rc;
        return GraphNode<double>::setProperty(key, value);
    }

    // Rendering thread. Samples collect in a buffer of the node's own, and each block of the engine's
    // block size that ends with a run of `size` collected transforms the oldest, one a block, as the
    // library does; a new size transforms what has collected in runs of the new size rather than
    // dropping it.
    void process(Context const& context) override
    {
        passThrough(context);
        FftConfig* config = handOff.adopt();
        double const* in = childAt(context, 0);
        if (in == nullptr || config == nullptr)
            return;
        std::size_t const chunk = static_cast<std::size_t>(std::max(blockSize, 1));
        for (std::size_t start = 0; start < context.numSamples; start += chunk) {
            std::size_t const n = std::min({chunk, context.numSamples - start, collected.size() - filled});
            for (std::size_t i = 0; i < n; ++i)
                collected[filled + i] = in[start + i];
            filled += n;
            if (filled < config->size)
                continue;
            report(*config);
            std::copy(collected.begin() + static_cast<std::ptrdiff_t>(config->size),
                      collected.begin() + static_cast<std::ptrdiff_t>(filled), collected.begin());
            filled -= config->size;
        }
    }

    // Control thread.
    void processEvents(EventHandler& handler) override
    {
        handOff.retry();
        EventMarker marker;
        while (markers.pop(marker)) {
            js::Float32Array real;
            js::Float32Array imag;
            real.reserve(marker.frames);
            imag.reserve(marker.frames);
            ring.readInto(real, marker.frames);
            ring.readInto(imag, marker.frames);
            js::Object data;
            data.emplace("real", std::move(real));
            data.emplace("imag", std::move(imag));
            auto payload = source.payload(true);
            payload.emplace("data", std::move(data));
            handler("fft", js::Value(std::move(payload)));
        }
    }

private:
    // Rendering thread: transforms a full run and hands bins 0 to size/2 over; a spectrum that finds
    // no room is dropped.
    void report(FftConfig& config) noexcept
    {
        float largest = 0.0f;
        // A sample is windowed before it is rounded to single precision, so one past the largest float
        // near the window's ends still counts as the finite value it becomes.
        for (std::size_t i = 0; i < config.size; ++i) {
            config.input[i] = static_cast<float>(collected[i] * static_cast<double>(config.window[i]));
            largest = std::max(largest, std::abs(config.input[i]));
        }
        std::size_t const bins = config.spectrum.size();
        // The butterflies' sums reach the size times the largest sample, twice that before the last
        // halving. Near the largest float they would overflow in single precision, and inf - inf leaves
        // NaN in bins that fit; such a run is transformed in double and only the bins are rounded.
        if (4.0 * static_cast<double>(largest) * static_cast<double>(config.size) > std::numeric_limits<float>::max() &&
            std::isfinite(largest)) {
            std::copy(config.input.begin(), config.input.end(), config.wideInput.begin());
            config.wide->forward(config.wideInput.data(), config.wideSpectrum.data());
            for (std::size_t k = 0; k < bins; ++k) {
                config.packed[k] = static_cast<float>(config.wideSpectrum[k].real());
                config.packed[bins + k] = static_cast<float>(config.wideSpectrum[k].imag());
            }
        } else {
            kiss_fftr(config.plan.get(), config.input.data(), config.spectrum.data());
            for (std::size_t k = 0; k < bins; ++k) {
                config.packed[k] = positiveNaN(config.spectrum[k].r);
                config.packed[bins + k] = positiveNaN(config.spectrum[k].i);
            }
        }
        if (markers.size() < markers.capacity() && ring.write(config.packed.data(), 2 * bins))
            markers.push(EventMarker{0.0, 0.0, bins, 1, false});
    }

    void publish()
    {
        auto config = handOff.prepare();
        config->prepare(size);
        handOff.publish(std::move(config));
    }

    // Control thread only.
    EventSource source{true};
    std::size_t size = kDefaultSize;

    ConfigHandOff<FftConfig> handOff;
    MarkerQueue markers{kSpectrumMarkerSlots};
    SampleRing ring{kRingSamples};

    // Rendering thread only.
    // At most one run leaves a block, so what waits stays below the largest size and one block more.
    std::vector<double> collected = std::vector<double>(kMaxSize + static_cast<std::size_t>(std::max(blockSize, 1)));
    std::size_t filled = 0;
};

}  // namespace

std::vector<NodeKind> spectrumKinds()
{
    return {
        {"fft", [](NodeId id, double sr, int bs) { return std::make_shared<FftNode>(id, sr, bs); }},
    };
}

}  // namespace elem::nodes::media
