// The audio runtime library's built-in kinds as the registry takes them: by name, in its own order.
#pragma once

#include <array>
#include <string_view>

#include "engine/NodeFactory.h"

namespace elem {

// The library's kinds among the default ones, in registration order. "root" is the runtime's own root kind.
inline constexpr std::array<std::string_view, 73> kLibraryDefaultKinds = {
    "in",        "sin",        "cos",          "tan",           "tanh",       "asinh",      "ln",
    "log",       "log2",       "ceil",         "floor",         "round",      "sqrt",       "exp",
    "abs",       "le",         "leq",          "ge",            "geq",        "pow",        "eq",
    "and",       "or",         "add",          "sub",           "mul",        "div",        "mod",
    "min",       "max",        "root",         "const",         "phasor",     "sphasor",    "sr",
    "seq",       "seq2",       "sparseq",      "sparseq2",      "counter",    "accum",      "latch",
    "maxhold",   "once",       "rand",         "delay",         "sdelay",     "z",          "pole",
    "env",       "biquad",     "prewarp",      "mm1p",          "svf",        "svfshelf",   "tapIn",
    "tapOut",    "sample",     "sampleseq",    "sampleseq2",    "table",      "mc.capture", "mc.sample",
    "mc.sampleseq", "mc.sampleseq2", "mc.table", "blepsaw",     "blepsquare", "bleptriangle", "meter",
    "scope",     "snapshot",   "capture",
};

// The library's kinds that the engine core adds when it prepares, in that order.
inline constexpr std::array<std::string_view, 4> kPreparedLibraryKinds = {"convolve", "fft", "metro", "time"};

// Control thread. The factory of a library kind; throws std::logic_error for a name the library lacks,
// which only a broken build can cause.
NodeFactory<double> libraryKindFactory(std::string_view name);

} // namespace elem
