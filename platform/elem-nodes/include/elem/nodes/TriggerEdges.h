#pragma once

// How the built-in kinds read a trigger or gate input, as programs written for the library they come from
// expect: any increase over the previous sample is a rise and any decrease a fall, so a gate scaled by a
// velocity below one, a staircase or a sine drives them as a pulse train between 0 and 1 does. Inputs
// start from 0. Rendering thread only.
namespace elem::nodes {

struct TriggerRises {
    double last = 0.0;

    bool rose(double v) noexcept
    {
        bool const rise = v > last;
        last = v;
        return rise;
    }
};

} // namespace elem::nodes
