// Graphs and probes for mixer tests.
#pragma once

#include <cstdint>
#include <vector>

#include "EngineRig.h"
#include "audiohost/FloatEnvironment.h"
#include "audiohost/HostMixer.h"

namespace tavrin::mixertest {

using namespace tavrin::ehosttest::batch;

// Control thread: channel c of the engine outputs the constant values[c].
inline int playConstants(host::EngineHost& engine, std::vector<double> const& values)
{
    std::vector<elem::js::Value> b;
    elem::js::Array roots;
    for (std::size_t c = 0; c < values.size(); ++c) {
        double const root = 10.0 + static_cast<double>(c) * 2.0;
        b.push_back(create(root, "root"));
        b.push_back(create(root + 1, "const"));
        b.push_back(set(root + 1, "value", values[c]));
        b.push_back(append(root, root + 1));
        b.push_back(set(root, "channel", static_cast<double>(c)));
        b.push_back(set(root, "fadeInMs", 0.0));
        roots.emplace_back(root);
    }
    b.push_back(elem::js::Array{4.0, roots});
    b.push_back(commit());
    return engine.applyInstructions(b);
}

// Control thread: output channel 0 is engine input channel 0.
inline int playInput(host::EngineHost& engine)
{
    return engine.applyInstructions({create(1, "root"), create(2, "in"), set(2, "channel", 0.0), append(1, 2),
                                     set(1, "channel", 0.0), set(1, "fadeInMs", 0.0), activate(1), commit()});
}

// Records what the mixer shows it, on the audio thread.
struct RecordingProbe : host::HostProbe {
    void beforeBlock(host::EngineHost&) override { controlInBlock.push_back(host::readFloatControl()); }
    void afterRead(host::EngineHost&, double const* const*, std::uint64_t frames) override { pieces.push_back(frames); }
    void heardBlock(host::EngineHost& engine, double const* const* channels) override
    {
        if (engine.inputs > 0)
            heard.insert(heard.end(), channels[0], channels[0] + 128);
    }
    std::vector<std::uint64_t> pieces;
    std::vector<double> heard;
    std::vector<std::uint32_t> controlInBlock;
};

} // namespace tavrin::mixertest
