// "blepsaw", "blepsquare", "bleptriangle": oscillators whose edges and corners are smoothed with
// polynomial band-limited steps and ramps, driven by a frequency child in Hz.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

#include "elem/nodes/media/NodeSupport.h"

namespace elem::nodes::media {

namespace {

enum class Shape { Saw, Square, Triangle };

// Band-limited minus naive, for an upward step of 2 at phase 0; t is the phase, dt the phase step.
inline double blepResidual(double t, double dt) noexcept
{
    if (t < dt) {
        double const x = t / dt;
        return -(1.0 - x) * (1.0 - x);
    }
    if (t > 1.0 - dt) {
        double const x = (t - 1.0) / dt;
        return (1.0 + x) * (1.0 + x);
    }
    return 0.0;
}

// Band-limited minus naive, for a unit change of slope per sample at phase 0.
inline double blampResidual(double t, double dt) noexcept
{
    double const distance = std::min(t, 1.0 - t) / dt;
    if (distance >= 1.0)
        return 0.0;
    double const r = 1.0 - distance;
    return r * r * r / 6.0;
}

inline double wrap(double phase) noexcept { return phase >= 1.0 ? phase - 1.0 : phase; }

class BlepOscillatorNode final : public GraphNode<double> {
public:
    BlepOscillatorNode(NodeId id, double sr, int bs, Shape shapeIn) : GraphNode<double>(id, sr, bs), shape(shapeIn) {}

    // Rendering thread. The saw rises from -1 and falls at phase 0, the square is high in the first half
    // of the period, the triangle rises from -1 to 1 in the first half.
    void process(Context const& context) override
    {
        if (resetPending.exchange(false, std::memory_order_acq_rel))
            phase = 0.0;
        zeroOutputs(context);
        double const* frequency = childAt(context, 0);
        if (frequency == nullptr || context.numOutputChannels == 0)
            return;
        double* out = context.outputData[0];
        for (std::size_t i = 0; i < context.numSamples; ++i) {
            double const f = frequency[i] / sampleRate;
            // Up to half the sample rate; a negative or undefined frequency holds the oscillator.
            double const dt = f > 0.0 ? std::min(f, 0.5) : 0.0;
            out[i] = dt > 0.0 ? value(phase, dt) : naive(phase);
            phase = wrap(phase + dt);
        }
    }

    // Any thread: takes effect at the start of the next block.
    void reset() override { resetPending.store(true, std::memory_order_release); }

private:
    double naive(double p) const noexcept
    {
        switch (shape) {
        case Shape::Saw: return 2.0 * p - 1.0;
        case Shape::Square: return p < 0.5 ? 1.0 : -1.0;
        case Shape::Triangle: return p < 0.5 ? 4.0 * p - 1.0 : 3.0 - 4.0 * p;
        }
        return 0.0;
    }

    double value(double p, double dt) const noexcept
    {
        switch (shape) {
        case Shape::Saw: return naive(p) - blepResidual(p, dt);
        case Shape::Square: return naive(p) + blepResidual(p, dt) - blepResidual(wrap(p + 0.5), dt);
        case Shape::Triangle:
            // The slope turns by +8 per period at phase 0 and by -8 at phase one half.
            return naive(p) + 8.0 * dt * (blampResidual(p, dt) - blampResidual(wrap(p + 0.5), dt));
        }
        return 0.0;
    }

    Shape const shape;
    std::atomic<bool> resetPending{false};
    // Rendering thread only.
    double phase = 0.0;
};

template <Shape S>
std::shared_ptr<GraphNode<double>> makeOscillator(NodeId id, double sr, int bs)
{
    return std::make_shared<BlepOscillatorNode>(id, sr, bs, S);
}

}  // namespace

std::vector<NodeKind> oscillatorKinds()
{
    return {
        {"blepsaw", makeOscillator<Shape::Saw>},
        {"blepsquare", makeOscillator<Shape::Square>},
        {"bleptriangle", makeOscillator<Shape::Triangle>},
    };
}

}  // namespace elem::nodes::media
