#pragma once

#include <cmath>

namespace elem::nodes::media {

// A voice's gain: a one-pole toward 1 (sounding) or 0 (fading out) with a 10 ms time constant, so a
// trigger, a gate-off or a stolen voice never steps the output.
struct VoiceGain {
    // The per-sample step of the one-pole at a sample rate.
    static double stepFor(double sampleRate) noexcept { return 1.0 - std::exp(-1.0 / (0.01 * sampleRate)); }

    double gain = 0.0;
    double target = 0.0;

    // Moves one sample toward the target; a gain this close takes it, so a faded voice ends.
    void advance(double step) noexcept
    {
        gain += step * (target - gain);
        if (std::fabs(target - gain) <= 1.0e-7)
            gain = target;
    }

    bool faded() const noexcept { return gain == 0.0 && target == 0.0; }
};

}  // namespace elem::nodes::media
