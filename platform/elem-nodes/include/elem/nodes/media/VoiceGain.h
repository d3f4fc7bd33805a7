#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

namespace elem::nodes::media {

// A voice's gain: a one-pole toward 1 (sounding) or 0 (fading out) with a 10 ms time constant, so a
// trigger, a gate-off or a stolen voice never steps the output. It is kept in single precision, as the
// library keeps it, and a fading voice ends once its gain is below single precision's epsilon.
struct VoiceGain {
    // The per-sample step of the one-pole at a sample rate.
    static float stepFor(double sampleRate) noexcept
    {
        return static_cast<float>(1.0 - std::exp(-1.0 / (0.01 * sampleRate)));
    }

    float gain = 0.0f;
    float target = 0.0f;

    // Moves one sample toward the target.
    void advance(float step) noexcept { gain += step * (target - gain); }

    // Moves one step of `step` straight up toward a higher target, as a sequenced voice's attack does.
    void rise(float step) noexcept { gain = std::min(gain + step, target); }

    bool faded() const noexcept { return target == 0.0f && gain < std::numeric_limits<float>::epsilon(); }
};

// A sequenced voice's gain as the library keeps it, in single precision: a straight line toward 1
// (sounding) or 0 (fading out) by a fixed step per sample, by default 0.02 whatever the sample rate,
// clamped there. Fifty steps of 0.02f fall 4e-7 short of 1, so a fade from 1 to 0 sounds that residue
// on its 51st sample, which a comparison or a division below can tell apart.
struct SingleVoiceGain {
    static constexpr float kStep = 0.02f;

    float gain = 0.0f;
    float target = 0.0f;

    void advance(float step = kStep) noexcept
    {
        gain = target > gain ? std::min(gain + step, target) : std::max(gain - step, target);
    }

    bool faded() const noexcept { return gain == 0.0f && target == 0.0f; }
};

}  // namespace elem::nodes::media
