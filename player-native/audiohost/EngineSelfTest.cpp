/*
 * Renders a fixed mono graph offline and reduces the output to a 16-digit hexadecimal fingerprint.
 * selfTestBatch supplies the instructions, renderSelfTestWithout applies and renders them, and the
 * samples are hashed bit for bit, so even a tiny numeric difference changes the text. An empty
 * string means that the batch was refused or the render failed.
 */
#include "audiohost/EngineSelfTest.h"

#include <bit>
#include <cstring>

#include "audiohost/OfflineRender.h"

namespace tavrin::binding {

namespace js = elem::js;

namespace {

// Node ids travel as doubles; these are whole numbers below 2^53, so they are held exactly.
constexpr double kRoot = 3058524079606100.0;
constexpr double kMultiply = 668819068489139.0;
constexpr double kSum = 1821042813261502.0;
constexpr double kFilter = 893676444507225.0;
constexpr double kNoise = 4373193444825455.0;
constexpr double kPhasor = 957905602539963.0;
constexpr double kConstant = 8301552098264289.0;
constexpr double kDelay = 5821918579033908.0;
constexpr double kFilterIdentity = 5809277220659149.0;

constexpr double kSelfTestRate = 48000.0;
// 375 blocks of 128 frames are 48,000 frames, one second at the test's rate.
constexpr std::uint64_t kSelfTestBlocks = 375;

// The leading number of an instruction is its operation: 0 creates a node, 2 appends a child, 3
// sets a property, 4 activates roots and 5 commits.
js::Value create(double id, char const* kind) { return js::Array{0.0, id, kind}; }
js::Value append(double parent, double child) { return js::Array{2.0, parent, child, 0.0}; }
js::Value set(double id, char const* key, js::Value value) { return js::Array{3.0, id, key, std::move(value)}; }
js::Value pair(double a, double b) { return js::Array{a, b}; }

} // namespace

// The constant drives the phasor, which feeds the noise and then the filter. The sum takes the
// filter directly and again through the delay, and passes through the multiplier to the root.
// Nodes are created before they are linked or given properties, and the commit comes last.
std::vector<js::Value> selfTestBatch()
{
    return {
        create(kRoot, "root"),
        create(kMultiply, "tavrin.mul"),
        create(kSum, "add"),
        create(kFilter, "tavrin.svf"),
        create(kNoise, "tavrin.noise"),
        create(kPhasor, "phasor"),
        create(kConstant, "const"),
        create(kDelay, "tavrin.delay"),
        append(kRoot, kMultiply),
        append(kMultiply, kSum),
        append(kSum, kFilter),
        append(kSum, kDelay),
        append(kFilter, kNoise),
        append(kNoise, kPhasor),
        append(kPhasor, kConstant),
        append(kDelay, kFilter),
        set(kRoot, "channel", 0.0),
        set(kRoot, "fadeInMs", 20.0),
        set(kRoot, "fadeOutMs", 20.0),
        set(kMultiply, "key", "m:1x72kqj4ba4"),
        set(kMultiply, "layout", pair(-1.0, 0.0)),
        set(kMultiply, "a", pair(0.0, 0.5)),
        set(kFilter, "key", "m:1l77t4235cd"),
        set(kFilter, "mode", "lowpass"),
        set(kFilter, "identities", pair(kFilterIdentity, kFilterIdentity)),
        set(kFilter, "layout", js::Array{-1.0, -1.0, 0.0}),
        set(kFilter, "fc", pair(0.0, 800.0)),
        set(kFilter, "q", pair(0.0, 0.7)),
        set(kNoise, "key", "m:mqy05w2qdo"),
        set(kNoise, "layout", js::Array{0.0}),
        set(kConstant, "value", 110.0),
        set(kDelay, "key", "m:24ghv0jrrjj"),
        set(kDelay, "size", 48000.0),
        set(kDelay, "layout", js::Array{-1.0, -1.0, 0.0}),
        set(kDelay, "length", pair(0.0, 12000.0)),
        set(kDelay, "feedback", pair(0.0, 0.5)),
        js::Array{4.0, js::Array{kRoot}},
        js::Array{5.0},
    };
}

// Passing an earlier result as hash continues it over further bytes; an empty span returns hash
// unchanged.
std::uint64_t fnv1a64(std::span<unsigned char const> bytes, std::uint64_t hash) noexcept
{
    for (auto b : bytes) {
        hash ^= b;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

std::uint64_t fingerprintSamples(std::span<double const> samples) noexcept
{
    std::uint64_t hash = kFnvOffsetBasis;
    for (double s : samples) {
        auto bits = std::bit_cast<std::uint64_t>(s);
        unsigned char bytes[8];
        // Bytes are taken lowest first by shifting, so the result doesn't depend on the machine's
        // byte order. 1.0 gives six zero bytes, then 0xF0 and 0x3F; 0.0 and -0.0 hash differently.
        for (auto& b : bytes) {
            b = static_cast<unsigned char>(bits & 0xFF);
            bits >>= 8;
        }
        hash = fnv1a64(bytes, hash);
    }
    return hash;
}

std::string hex64(std::uint64_t value)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(16, '0');
    // Filled from the right, so leading zeros stay: 255 ends in "ff" after fourteen zeros.
    for (int i = 15; i >= 0; --i) {
        text[static_cast<std::size_t>(i)] = digits[value & 0xF];
        value >>= 4;
    }
    return text;
}

std::string renderSelfTestWithout(std::string_view missingKind)
{
    host::OfflineRender offline(kSelfTestRate, 1);
    // The factory has to go before the batch is applied, as its create instructions are what ask
    // for node kinds. A name that isn't registered erases nothing.
    if (!missingKind.empty())
        offline.host.core.runtime->factories.erase(std::string(missingKind));
    int code = 0;
    {
        auto const batch = selfTestBatch();
        code = offline.host.applyInstructions(batch);
    }
    if (code != 0)
        return {};
    std::vector<double> output(kSelfTestBlocks * host::EngineHost::kBlockFrames, 0.0);
    double* channels[] = {output.data()};
    if (!offline.render(kSelfTestBlocks, channels, 1))
        return {};
    return hex64(fingerprintSamples(output));
}

std::string renderSelfTest() { return renderSelfTestWithout({}); }

} // namespace tavrin::binding
