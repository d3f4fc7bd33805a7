// "blepsaw", "blepsquare", "bleptriangle": oscillators whose edges are smoothed with polynomial
// band-limited steps, driven by a frequency child in Hz. The triangle is the running sum of the
// band-limited square, as in the library these kinds come from: it spans 0 to 2.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

#include "elem/nodes/media/NodeSupport.h"

namespace elem::nodes::media {

namespace {

enum class Shape { Saw, Square, Triangle };

// Band-limited minus naive, for an upward step of 2 at phase 0; t is the phase, dt the phase step. The
// polynomials -(1 - x)^2 and (1 + x)^2 are evaluated in the library's order, so that an output at an edge
// rounds to the same last bit, which a comparison or a ceil below would otherwise turn into a whole step.
inline double blepResidual(double t, double dt) noexcept
{
    if (t < dt) {
        double const x = t / dt;
        return x * (2.0 - x) - 1.0;
    }
    if (t > 1.0 - dt) {
        double const x = (t - 1.0) / dt;
        return x * (x + 2.0) + 1.0;
    }
    return 0.0;
}

inline double wrap(double phase) noexcept { return phase >= 1.0 ? phase - 1.0 : phase; }

class BlepOscillatorNode final : public GraphNode<double> {
public:
    BlepOscillatorNode(NodeId id, double sr, int bs, Shape shapeIn) : GraphNode<double>(id, sr, bs), shape(shapeIn) {}

    // Rendering thread. The saw rises from -1 and falls at phase 0, the square is high in the first half
    // of the period, the triangle rises from 0 to 2 in the first half.
    void process(Context const& context) override
    {
        if (resetPending.exchange(false, std::memory_order_acq_rel)) {
            phase = 0.0;
            triangle = 0.0;
        }
        zeroOutputs(context);
        double const* frequency = childAt(context, 0);
        if (frequency == nullptr || context.numOutputChannels == 0)
            return;
        double* out = context.outputData[0];
        switch (shape) {
        case Shape::Saw: run<Shape::Saw>(frequency, out, context.numSamples); break;
        case Shape::Square: run<Shape::Square>(frequency, out, context.numSamples); break;
        default: run<Shape::Triangle>(frequency, out, context.numSamples); break;
        }
    }

    // Any thread: takes effect at the start of the next block.
    void reset() override { resetPending.store(true, std::memory_order_release); }

private:
    // Rendering thread: one block of shape S, its state in locals (the output buffer may alias the node
    // as far as the compiler knows).
    template <Shape S>
    void run(double const* frequency, double* out, std::size_t n) noexcept
    {
        double p = phase;
        double sum = triangle;
        for (std::size_t i = 0; i < n; ++i) {
            double const f = frequency[i] / sampleRate;
            // Between half the sample rate and the sample rate it aliases, as the library's does; from the
            // sample rate on, where the library's phase runs away, it holds at half the sample rate. A
            // negative or undefined frequency holds the oscillator.
            double const dt = f > 0.0 ? (f < 1.0 ? f : 0.5) : 0.0;
            if constexpr (S == Shape::Triangle) {
                sum += 4.0 * dt * (dt > 0.0 ? bandSquare(p, dt) : naiveSquare(p));
                out[i] = sum;
            } else if constexpr (S == Shape::Saw) {
                out[i] = dt > 0.0 ? (2.0 * p - 1.0) - blepResidual(p, dt) : 2.0 * p - 1.0;
            } else {
                out[i] = dt > 0.0 ? bandSquare(p, dt) : naiveSquare(p);
            }
            p = wrap(p + dt);
        }
        phase = p;
        triangle = sum;
    }

    static double naiveSquare(double p) noexcept { return p < 0.5 ? 1.0 : -1.0; }

    static double bandSquare(double p, double dt) noexcept
    {
        return naiveSquare(p) + blepResidual(p, dt) - blepResidual(wrap(p + 0.5), dt);
    }

    Shape const shape;
    std::atomic<bool> resetPending{false};
    // Rendering thread only.
    double phase = 0.0;
    double triangle = 0.0; // the running sum, for the triangle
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
