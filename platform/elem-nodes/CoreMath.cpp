// The input, constant and math kinds. Every math kind computes with the engine's prefixed routines so
// that it gives the same bits as the system's own operations.
#include <atomic>
#include <cmath>
#include <cstdint>

#include <tavrin/math.h>

#include "elem/nodes/core/CoreNode.h"
#include "elem/nodes/core/Families.h"

namespace elem::nodes::core {

namespace {

// "in": the engine input channel named by "channel" (0 when unset); silence for a channel that the
// block does not have.
class InputNode final : public CoreNode {
public:
    using CoreNode::CoreNode;

    // Rendering thread.
    void process(Context const& ctx) override
    {
        if (ctx.numOutputChannels == 0)
            return;
        auto const channel = channelIndex.load(std::memory_order_relaxed);
        double const* in = channel < 0 ? nullptr : inputAt(ctx, static_cast<std::size_t>(channel));
        if (in == nullptr)
            clearOutputs(ctx);
        else {
            std::memcpy(ctx.outputData[0], in, ctx.numSamples * sizeof(double));
            clearOutputs(ctx, 1);
        }
    }

protected:
    // Control thread.
    int applyProperty(std::string const& key, js::Value const& value) override
    {
        if (key != "channel")
            return ReturnCode::Ok;
        double n = 0.0;
        if (int rc = readNumber(value, n); rc != ReturnCode::Ok)
            return rc;
        // A channel below 0, like one past the block's last, is silence.
        channelIndex.store(js::toIntegerSaturating<std::int64_t>(n), std::memory_order_relaxed);
        return ReturnCode::Ok;
    }

private:
    std::atomic<std::int64_t> channelIndex{0}; // control thread writes, rendering thread reads
};

// "const": outputs "value" (1 until set, so a bare constant is a unit signal).
class ConstNode final : public CoreNode {
public:
    using CoreNode::CoreNode;

    // Rendering thread.
    void process(Context const& ctx) override
    {
        if (ctx.numOutputChannels == 0)
            return;
        auto const v = constant.load(std::memory_order_relaxed);
        for (std::size_t i = 0; i < ctx.numSamples; ++i)
            ctx.outputData[0][i] = v;
        clearOutputs(ctx, 1);
    }

protected:
    // Control thread.
    int applyProperty(std::string const& key, js::Value const& value) override
    {
        if (key != "value")
            return ReturnCode::Ok;
        double v = 0.0;
        if (int rc = readFinite(value, v); rc != ReturnCode::Ok)
            return rc;
        constant.store(v, std::memory_order_relaxed);
        return ReturnCode::Ok;
    }

private:
    std::atomic<double> constant{1.0}; // control thread writes, rendering thread reads
};

// "sr": the engine's sample rate.
class SampleRateNode final : public CoreNode {
public:
    using CoreNode::CoreNode;

    // Rendering thread.
    void process(Context const& ctx) override
    {
        if (ctx.numOutputChannels == 0)
            return;
        for (std::size_t i = 0; i < ctx.numSamples; ++i)
            ctx.outputData[0][i] = sampleRate;
        clearOutputs(ctx, 1);
    }
};

// One function of one input, sample by sample; silence without a child.
template <double (*Fn)(double)>
class UnaryNode final : public CoreNode {
public:
    using CoreNode::CoreNode;

    // Rendering thread.
    void process(Context const& ctx) override
    {
        if (ctx.numOutputChannels == 0)
            return;
        double const* x = inputAt(ctx, 0);
        if (x == nullptr) {
            clearOutputs(ctx);
            return;
        }
        double* out = ctx.outputData[0];
        for (std::size_t i = 0; i < ctx.numSamples; ++i)
            out[i] = Fn(x[i]);
        clearOutputs(ctx, 1);
    }
};

// A binary operation over the children. Kinds that reduce (add, sub, mul, div, mod, min, max) fold it
// left to right, ((c0 op c1) op c2) ..., and pass a single child through; the others take two children,
// output silence with fewer and leave any past the second unread, as the library's do.
template <double (*Op)(double, double), std::size_t MinChildren>
class BinaryNode final : public CoreNode {
public:
    using CoreNode::CoreNode;

    // Rendering thread.
    void process(Context const& ctx) override
    {
        if (ctx.numOutputChannels == 0)
            return;
        if (ctx.numInputChannels < MinChildren || ctx.numInputChannels == 0) {
            clearOutputs(ctx);
            return;
        }
        double* out = ctx.outputData[0];
        double const* first = ctx.inputData[0];
        if (ctx.numInputChannels == 1) {
            if (out != first)
                std::memcpy(out, first, ctx.numSamples * sizeof(double));
        } else {
            // The first two children in one pass: most nodes have just two.
            combine(out, first, ctx.inputData[1], ctx.numSamples);
            std::size_t const read = MinChildren == 2 ? 2 : ctx.numInputChannels;
            for (std::size_t c = 2; c < read; ++c)
                combine(out, out, ctx.inputData[c], ctx.numSamples);
        }
        clearOutputs(ctx, 1);
    }

private:
    static void combine(double* out, double const* a, double const* b, std::size_t n) noexcept
    {
        for (std::size_t i = 0; i < n; ++i)
            out[i] = Op(a[i], b[i]);
    }
};

double opAdd(double a, double b) { return a + b; }
double opSub(double a, double b) { return a - b; }
double opMul(double a, double b) { return a * b; }
// The operations below give the same results as the system's own scalar operations, so that a graph
// computes what a program computing the same expression does.
constexpr double kCoreMathEpsilon = 2.220446049250313e-16; // 2^-52
bool coreMathNearOne(double x) { return std::fabs(1.0 - x) <= kCoreMathEpsilon; }
// A zero divisor gives 0, so a silent input never makes an infinity or NaN.
double opDiv(double a, double b) { return b == 0.0 ? 0.0 : a / b; }
double opLe(double a, double b) { return a < b ? 1.0 : 0.0; }
double opLeq(double a, double b) { return a <= b ? 1.0 : 0.0; }
double opGe(double a, double b) { return a > b ? 1.0 : 0.0; }
double opGeq(double a, double b) { return a >= b ? 1.0 : 0.0; }
double opEq(double a, double b) { return std::fabs(a - b) <= kCoreMathEpsilon ? 1.0 : 0.0; }
double opAnd(double a, double b) { return coreMathNearOne(a) && coreMathNearOne(b) ? 1.0 : 0.0; }
double opOr(double a, double b) { return coreMathNearOne(a) || coreMathNearOne(b) ? 1.0 : 0.0; }
// The smaller (larger) of the running result and the next child, the running result where they do not
// compare: a NaN in the first child stays, a NaN in a later one is passed over.
double opMin(double a, double b) { return b < a ? b : a; }
double opMax(double a, double b) { return a < b ? b : a; }
// A negative base with a fractional (or NaN) exponent gives 0 instead of NaN.
double opPow(double a, double b) { return a < 0.0 && tavrin_floor(b) != b ? 0.0 : tavrin_pow(a, b); }

template <double (*Fn)(double)>
NodeKind unary(char const* name)
{
    return {name, factoryOf<UnaryNode<Fn>>()};
}

template <double (*Op)(double, double), std::size_t MinChildren>
NodeKind binary(char const* name)
{
    return {name, factoryOf<BinaryNode<Op, MinChildren>>()};
}

} // namespace

std::vector<NodeKind> mathKinds()
{
    return {
        {"in", factoryOf<InputNode>()},
        {"const", factoryOf<ConstNode>()},
        {"sr", factoryOf<SampleRateNode>()},
        unary<tavrin_sin>("sin"),
        unary<tavrin_cos>("cos"),
        unary<tavrin_tan>("tan"),
        unary<tavrin_tanh>("tanh"),
        unary<tavrin_asinh>("asinh"),
        unary<tavrin_log>("ln"),
        unary<tavrin_log10>("log"),
        unary<tavrin_log2>("log2"),
        unary<tavrin_ceil>("ceil"),
        unary<tavrin_floor>("floor"),
        unary<tavrin_round>("round"),
        unary<tavrin_sqrt>("sqrt"),
        unary<tavrin_exp>("exp"),
        unary<tavrin_fabs>("abs"),
        binary<opLe, 2>("le"),
        binary<opLeq, 2>("leq"),
        binary<opGe, 2>("ge"),
        binary<opGeq, 2>("geq"),
        binary<opPow, 2>("pow"),
        binary<opEq, 2>("eq"),
        binary<opAnd, 2>("and"),
        binary<opOr, 2>("or"),
        binary<opAdd, 1>("add"),
        binary<opSub, 1>("sub"),
        binary<opMul, 1>("mul"),
        binary<opDiv, 1>("div"),
        binary<tavrin_fmod, 1>("mod"),
        binary<opMin, 1>("min"),
        binary<opMax, 1>("max"),
    };
}

} // namespace elem::nodes::core
