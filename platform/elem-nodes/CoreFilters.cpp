// Filters: one-pole, envelope follower, biquad and the trapezoidal (zero-delay-feedback) one-pole and
// state-variable filters. Coefficients come from child signals sample by sample; every state value
// goes through `flush` (the envelope's and the state-variable filters' once a block).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include <tavrin/math.h>

#include "elem/nodes/core/CoreNode.h"
#include "elem/nodes/core/Families.h"

namespace elem::nodes::core {

namespace {

// The inputs 0 .. N-1 of the block, or false when a child is missing.
template <std::size_t N>
bool gatherInputs(Context const& ctx, double const* (&in)[N]) noexcept
{
    for (std::size_t i = 0; i < N; ++i)
        if ((in[i] = inputAt(ctx, i)) == nullptr)
            return false;
    return true;
}

// A filter mode chosen by name on the control thread and read once per block. A name the kind does not
// know leaves the mode as it was, as the library does, rather than refusing the batch it came in.
struct ModeName {
    char const* name;
    int mode;
};

template <std::size_t N>
int readMode(js::Value const& value, ModeName const (&names)[N], std::atomic<int>& mode)
{
    if (!value.isString())
        return ReturnCode::InvalidPropertyType;
    for (auto const& entry : names)
        if (value.getString() == entry.name) {
            mode.store(entry.mode, std::memory_order_relaxed);
            return ReturnCode::Ok;
        }
    return ReturnCode::Ok;
}

// "pole" (p, x): y = x + p * y[n-1], the leaky integrator behind smoothing filters.
class PoleNode final : public CoreNode {
public:
    using CoreNode::CoreNode;

    // Rendering thread.
    void process(Context const& ctx) override
    {
        if (takeReset())
            y = 0.0;
        if (ctx.numOutputChannels == 0)
            return;
        double const* in[2];
        if (!gatherInputs(ctx, in)) {
            clearOutputs(ctx);
            return;
        }
        double* out = ctx.outputData[0];
        for (std::size_t i = 0; i < ctx.numSamples; ++i) {
            // The value computed goes out, an infinity too, as the library's does; only the state is flushed.
            double const v = in[0][i] * y + in[1][i];
            out[i] = v;
            y = flush(v);
        }
        clearOutputs(ctx, 1);
    }

private:
    double y = 0.0; // rendering thread
};

// "env" (attack pole, release pole, x): follows |x|, with the attack pole while |x| is above the
// current value and the release pole otherwise. Its state is flushed once a block.
class EnvelopeNode final : public CoreNode {
public:
    using CoreNode::CoreNode;

    // Rendering thread.
    void process(Context const& ctx) override
    {
        if (takeReset())
            value = 0.0;
        if (ctx.numOutputChannels == 0)
            return;
        double const* in[3];
        if (!gatherInputs(ctx, in)) {
            clearOutputs(ctx);
            return;
        }
        // The state in a local, flushed at the block's end, as the state-variable filters keep theirs.
        double* out = ctx.outputData[0];
        double v = value;
        for (std::size_t i = 0; i < ctx.numSamples; ++i) {
            double const x = std::fabs(in[2][i]);
            double const c = v < x ? in[0][i] : in[1][i];
            out[i] = v = (v - x) * c + x;
        }
        value = flush(v);
        clearOutputs(ctx, 1);
    }

private:
    double value = 0.0; // rendering thread
};

// "biquad" (b0, b1, b2, a1, a2, x): the second-order section
// y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] - a1 y[n-1] - a2 y[n-2], in transposed direct form II.
class BiquadNode final : public CoreNode {
public:
    using CoreNode::CoreNode;

    // Rendering thread.
    void process(Context const& ctx) override
    {
        if (takeReset())
            z1 = z2 = 0.0;
        if (ctx.numOutputChannels == 0)
            return;
        double const* in[6];
        if (!gatherInputs(ctx, in)) {
            clearOutputs(ctx);
            return;
        }
        double* out = ctx.outputData[0];
        for (std::size_t i = 0; i < ctx.numSamples; ++i) {
            double const x = in[5][i];
            double const y = in[0][i] * x + z1;
            z1 = flush(in[1][i] * x - in[3][i] * y + z2);
            z2 = flush(in[2][i] * x - in[4][i] * y);
            out[i] = y;
        }
        clearOutputs(ctx, 1);
    }

private:
    double z1 = 0.0; // rendering thread
    double z2 = 0.0; // rendering thread
};

// "prewarp" (fc): the analog-domain gain tan(pi fc / sr) that the trapezoidal filters take.
class PrewarpNode final : public CoreNode {
public:
    using CoreNode::CoreNode;

    // Rendering thread.
    void process(Context const& ctx) override
    {
        if (ctx.numOutputChannels == 0)
            return;
        double const* fc = inputAt(ctx, 0);
        if (fc == nullptr) {
            clearOutputs(ctx);
            return;
        }
        // Divided as the library divides, by a product with 1 / sr: a division parts from it in the last
        // bit of a fifth of all frequencies, which a trigger input below takes for an edge.
        double* out = ctx.outputData[0];
        double const perSample = 1.0 / sampleRate;
        for (std::size_t i = 0; i < ctx.numSamples; ++i)
            out[i] = tavrin_tan(std::numbers::pi * fc[i] * perSample);
        clearOutputs(ctx, 1);
    }
};

// "mm1p" (g, x) with "mode" lowpass (the default), highpass or allpass: the trapezoidal one-pole
// filter; g is the prewarped gain (see "prewarp"), held within [0, 0.9999] so the pole stays inside.
class MultiMode1pNode final : public CoreNode {
public:
    enum Mode { Lowpass, Highpass, Allpass };

    using CoreNode::CoreNode;

    // Rendering thread.
    void process(Context const& ctx) override
    {
        if (takeReset())
            z = 0.0;
        if (ctx.numOutputChannels == 0)
            return;
        double const* in[2];
        if (!gatherInputs(ctx, in)) {
            clearOutputs(ctx);
            return;
        }
        int const m = mode.load(std::memory_order_relaxed);
        double* out = ctx.outputData[0];
        for (std::size_t i = 0; i < ctx.numSamples; ++i) {
            double const g = std::min(0.9999, std::max(0.0, in[0][i]));
            double const G = g / (1.0 + g);
            double const x = in[1][i];
            double const v = (x - z) * G;
            double const lp = z + v;
            z = flush(v + lp);
            out[i] = m == Lowpass ? lp : m == Highpass ? x - lp : (lp + lp) - x;
        }
        clearOutputs(ctx, 1);
    }

protected:
    // Control thread.
    int applyProperty(std::string const& key, js::Value const& value) override
    {
        static constexpr ModeName names[] = {{"lowpass", Lowpass}, {"highpass", Highpass}, {"allpass", Allpass}};
        return key == "mode" ? readMode(value, names, mode) : ReturnCode::Ok;
    }

private:
    std::atomic<int> mode{Lowpass}; // control thread writes, rendering thread reads
    double z = 0.0; // rendering thread
};

// The trapezoidal state-variable filter core shared by "svf" and "svfshelf": cut-off clamped to
// [20 Hz, just under Nyquist], q to [0.25, 20]; coefficients are recomputed only when fc or q change.
// A block runs on a copy of the core in locals, so that neither the output buffer (which the compiler
// must assume may alias the node) nor a flush at every sample sits on the recursion's path: the state is
// flushed once, at the block's end, so a NaN or infinite input still cannot poison the filter for good.
struct SvfCore {
    double ic1eq = 0.0;
    double ic2eq = 0.0;
    // Coefficient cache. NaN matches no input, so the first sample always computes them, whatever
    // values it brings (a cut-off and q of -1 had matched the old sentinels, and left the filter silent).
    static constexpr double unset = std::numeric_limits<double>::quiet_NaN();
    double lastFc = unset, lastQ = unset, lastGain = unset;
    int lastMode = -1;
    double g = 0.0, k = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0, A = 1.0;

    // The library's filters take pi as 3.14159265359, 6.6e-14 above it; with the true pi every sample
    // of a state-variable filter parted from the library's by as much, and more after a gate or a log.
    static constexpr double libraryPi = 3.14159265359;

    static double tanGain(double fc, double sampleRate) noexcept
    {
        double const f = std::min(sampleRate / 2.0001, std::max(20.0, fc));
        return tavrin_tan(libraryPi * f / sampleRate);
    }

    static double damping(double q) noexcept { return 1.0 / std::min(20.0, std::max(0.25, q)); }

    void finish() noexcept
    {
        a1 = 1.0 / (g * (g + k) + 1.0);
        a2 = g * a1;
        a3 = g * a2;
    }

    // One step; v1 is the band-pass and v2 the low-pass output.
    void tick(double v0, double& v1, double& v2) noexcept
    {
        double const v3 = v0 - ic2eq;
        v1 = a1 * ic1eq + a2 * v3;
        v2 = ic2eq + a2 * ic1eq + a3 * v3;
        ic1eq = 2.0 * v1 - ic1eq;
        ic2eq = 2.0 * v2 - ic2eq;
    }

    void flushState() noexcept
    {
        ic1eq = flush(ic1eq);
        ic2eq = flush(ic2eq);
    }
};

// "svf" (fc, q, x) with "mode" lowpass (the default), bandpass, highpass, notch or allpass.
class SvfNode final : public CoreNode {
public:
    enum Mode { Lowpass, Bandpass, Highpass, Notch, Allpass };

    using CoreNode::CoreNode;

    // Rendering thread.
    void process(Context const& ctx) override
    {
        if (takeReset())
            core.ic1eq = core.ic2eq = 0.0;
        if (ctx.numOutputChannels == 0)
            return;
        double const* in[3];
        if (!gatherInputs(ctx, in)) {
            clearOutputs(ctx);
            return;
        }
        double* out = ctx.outputData[0];
        switch (mode.load(std::memory_order_relaxed)) {
        case Lowpass: run<Lowpass>(in, out, ctx.numSamples); break;
        case Bandpass: run<Bandpass>(in, out, ctx.numSamples); break;
        case Highpass: run<Highpass>(in, out, ctx.numSamples); break;
        case Notch: run<Notch>(in, out, ctx.numSamples); break;
        default: run<Allpass>(in, out, ctx.numSamples); break;
        }
        clearOutputs(ctx, 1);
    }

protected:
    // Control thread.
    int applyProperty(std::string const& key, js::Value const& value) override
    {
        static constexpr ModeName names[] = {{"lowpass", Lowpass},
                                             {"bandpass", Bandpass},
                                             {"highpass", Highpass},
                                             {"notch", Notch},
                                             {"allpass", Allpass}};
        return key == "mode" ? readMode(value, names, mode) : ReturnCode::Ok;
    }

private:
    // Rendering thread: one block in mode M.
    template <int M>
    void run(double const* const (&in)[3], double* out, std::size_t n) noexcept
    {
        SvfCore c = core;
        double const* const fcIn = in[0];
        double const* const qIn = in[1];
        double const* const x = in[2];
        for (std::size_t i = 0; i < n; ++i) {
            double const fc = fcIn[i], q = qIn[i], v0 = x[i];
            if (fc != c.lastFc || q != c.lastQ) [[unlikely]] {
                c.lastFc = fc;
                c.lastQ = q;
                c.g = SvfCore::tanGain(fc, sampleRate);
                c.k = SvfCore::damping(q);
                c.finish();
            }
            double v1 = 0.0, v2 = 0.0;
            c.tick(v0, v1, v2);
            if constexpr (M == Lowpass)
                out[i] = v2;
            else if constexpr (M == Bandpass)
                out[i] = v1;
            else if constexpr (M == Highpass)
                out[i] = v0 - c.k * v1 - v2;
            else if constexpr (M == Notch)
                out[i] = v0 - c.k * v1;
            else
                out[i] = v0 - 2.0 * c.k * v1;
        }
        c.flushState();
        core = c;
    }

    std::atomic<int> mode{Lowpass}; // control thread writes, rendering thread reads
    SvfCore core; // rendering thread
};

// "svfshelf" (fc, q, gain in dB, x) with "mode" lowshelf (the default), highshelf or peak ("bell" too).
class SvfShelfNode final : public CoreNode {
public:
    enum Mode { Lowshelf, Highshelf, Peak };

    using CoreNode::CoreNode;

    // Rendering thread.
    void process(Context const& ctx) override
    {
        if (takeReset())
            core.ic1eq = core.ic2eq = 0.0;
        if (ctx.numOutputChannels == 0)
            return;
        double const* in[4];
        if (!gatherInputs(ctx, in)) {
            clearOutputs(ctx);
            return;
        }
        double* out = ctx.outputData[0];
        switch (mode.load(std::memory_order_relaxed)) {
        case Lowshelf: run<Lowshelf>(in, out, ctx.numSamples); break;
        case Highshelf: run<Highshelf>(in, out, ctx.numSamples); break;
        default: run<Peak>(in, out, ctx.numSamples); break;
        }
        clearOutputs(ctx, 1);
    }

protected:
    // Control thread.
    int applyProperty(std::string const& key, js::Value const& value) override
    {
        static constexpr ModeName names[] = {
            {"lowshelf", Lowshelf}, {"highshelf", Highshelf}, {"peak", Peak}, {"bell", Peak}};
        return key == "mode" ? readMode(value, names, mode) : ReturnCode::Ok;
    }

private:
    // Rendering thread: one block in mode M.
    template <int M>
    void run(double const* const (&in)[4], double* out, std::size_t n) noexcept
    {
        SvfCore c = core;
        double const* const fcIn = in[0];
        double const* const qIn = in[1];
        double const* const gainIn = in[2];
        double const* const x = in[3];
        for (std::size_t i = 0; i < n; ++i) {
            double const fc = fcIn[i], q = qIn[i], gain = gainIn[i], v0 = x[i];
            if (fc != c.lastFc || q != c.lastQ || gain != c.lastGain || M != c.lastMode) [[unlikely]] {
                c.lastFc = fc;
                c.lastQ = q;
                c.lastGain = gain;
                c.lastMode = M;
                c.A = tavrin_pow(10.0, gain / 40.0);
                c.g = SvfCore::tanGain(fc, sampleRate);
                c.k = SvfCore::damping(q);
                if constexpr (M == Lowshelf)
                    c.g /= c.A;
                else if constexpr (M == Highshelf)
                    c.g *= c.A;
                else
                    c.k /= c.A;
                c.finish();
            }
            double v1 = 0.0, v2 = 0.0;
            c.tick(v0, v1, v2);
            double const A = c.A, k = c.k, A2 = A * A;
            if constexpr (M == Lowshelf)
                out[i] = v0 + (A - 1.0) * k * v1 + (A2 - 1.0) * v2;
            else if constexpr (M == Highshelf)
                out[i] = A2 * v0 + (1.0 - A) * k * A * v1 + (1.0 - A2) * v2;
            else
                out[i] = v0 + (A2 - 1.0) * k * v1;
        }
        c.flushState();
        core = c;
    }

    std::atomic<int> mode{Lowshelf}; // control thread writes, rendering thread reads
    SvfCore core; // rendering thread
};

} // namespace

std::vector<NodeKind> filterKinds()
{
    return {
        {"pole", factoryOf<PoleNode>()},
        {"env", factoryOf<EnvelopeNode>()},
        {"biquad", factoryOf<BiquadNode>()},
        {"prewarp", factoryOf<PrewarpNode>()},
        {"mm1p", factoryOf<MultiMode1pNode>()},
        {"svf", factoryOf<SvfNode>()},
        {"svfshelf", factoryOf<SvfShelfNode>()},
    };
}

} // namespace elem::nodes::core
