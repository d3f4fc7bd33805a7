#include <stdexcept>
#include <string>
#include <unordered_map>

#include "elem/nodes/Kinds.h"
#include "elem/nodes/core/Families.h"

namespace elem::nodes {

namespace {

// Registration order of the core kinds.
constexpr char const* kCoreOrder[] = {
    "in",     "sin",     "cos",     "tan",      "tanh",    "asinh",   "ln",     "log",     "log2",  "ceil",
    "floor",  "round",   "sqrt",    "exp",      "abs",     "le",      "leq",    "ge",      "geq",   "pow",
    "eq",     "and",     "or",      "add",      "sub",     "mul",     "div",    "mod",     "min",   "max",
    "const",  "phasor",  "sphasor", "sr",       "seq",     "seq2",    "sparseq", "sparseq2", "counter", "accum",
    "latch",  "maxhold", "once",    "rand",     "delay",   "sdelay",  "z",      "pole",    "env",   "biquad",
    "prewarp", "mm1p",   "svf",     "svfshelf", "tapIn",   "tapOut",  "metro",  "time",
};

constexpr char const* kMissingKind = "core node kind without a factory: ";

} // namespace

std::vector<NodeKind> coreKinds()
{
    std::unordered_map<std::string, NodeFactory> byName;
    for (auto family : {core::mathKinds, core::signalKinds, core::sequencerKinds, core::delayKinds,
                        core::filterKinds, core::timingKinds})
        for (auto& kind : family())
            byName.emplace(kind.name, std::move(kind.factory));

    std::vector<NodeKind> kinds;
    kinds.reserve(std::size(kCoreOrder));
    for (char const* name : kCoreOrder) {
        auto it = byName.find(name);
        if (it == byName.end())
            throw std::logic_error(std::string(kMissingKind) + name);
        kinds.push_back({name, it->second});
    }
    return kinds;
}

} // namespace elem::nodes
