/*
 * Builds the ordered table of core node kinds from the lists that the family functions return. The
 * families' factories are first pooled by name, then picked out in a fixed order, and each kind is
 * given its child counts from a separate table. The name strings are all that tie the three
 * sources together, so a name in either table that no family supplies ends in a std::logic_error
 * instead of a partial result.
 */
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

// How many children each kind takes and reads (see NodeKind). A kind not listed takes none and reads
// any number.
struct CoreArity {
    char const* name;
    // For example, "seq" has 1 here and 2 below, "rand" 0 and 1, and "add" 1 with no upper bound.
    std::size_t children;
    std::size_t readsAtMost;
};

constexpr CoreArity kCoreArity[] = {
    {"sin", 1, 1},     {"cos", 1, 1},     {"tan", 1, 1},      {"tanh", 1, 1},     {"asinh", 1, 1},
    {"ln", 1, 1},      {"log", 1, 1},     {"log2", 1, 1},     {"ceil", 1, 1},     {"floor", 1, 1},
    {"round", 1, 1},   {"sqrt", 1, 1},    {"exp", 1, 1},      {"abs", 1, 1},      {"le", 2, 2},
    {"leq", 2, 2},     {"ge", 2, 2},      {"geq", 2, 2},      {"pow", 2, 2},      {"eq", 2, 2},
    {"and", 2, 2},     {"or", 2, 2},      {"add", 1, kAnyChildren}, {"sub", 1, kAnyChildren},
    {"mul", 1, kAnyChildren}, {"div", 1, kAnyChildren}, {"mod", 1, kAnyChildren}, {"min", 1, kAnyChildren},
    {"max", 1, kAnyChildren}, {"phasor", 1, 1}, {"sphasor", 2, 2}, {"seq", 1, 2}, {"seq2", 1, 2},
    {"sparseq", 1, 2}, {"sparseq2", 1, 1}, {"counter", 1, 1}, {"accum", 2, 2}, {"latch", 2, 2},
    {"maxhold", 2, 2}, {"once", 1, 1},    {"rand", 0, 1},     {"delay", 3, 3},    {"sdelay", 1, 1},
    {"z", 1, 1},       {"pole", 2, 2},    {"env", 3, 3},      {"biquad", 6, 6},   {"prewarp", 1, 1},
    {"mm1p", 2, 2},    {"svf", 3, 3},     {"svfshelf", 4, 4}, {"tapOut", 1, 1},
};

constexpr char const* kMissingKind = "core node kind without a factory: ";

} // namespace

std::vector<NodeKind> coreKinds()
{
    std::unordered_map<std::string, NodeFactory> byName;
    // The vector each call returns lives until its inner loop ends, so its factories can be moved
    // out. emplace keeps the first entry if two families give the same name.
    for (auto family : {core::mathKinds, core::signalKinds, core::sequencerKinds, core::delayKinds,
                        core::filterKinds, core::timingKinds})
        for (auto& kind : family())
            byName.emplace(kind.name, std::move(kind.factory));

    std::vector<NodeKind> kinds;
    kinds.reserve(std::size(kCoreOrder));
    // Only names in kCoreOrder reach the result: a kind that a family supplies but the order omits
    // is dropped without an error.
    for (char const* name : kCoreOrder) {
        auto it = byName.find(name);
        if (it == byName.end())
            throw std::logic_error(std::string(kMissingKind) + name);
        NodeKind kind{name, it->second};
        // Without a matching row, as for "in" or "metro", the kind keeps NodeKind's own defaults.
        for (auto const& arity : kCoreArity)
            if (kind.name == arity.name) {
                kind.children = arity.children;
                kind.readsAtMost = arity.readsAtMost;
            }
        kinds.push_back(std::move(kind));
    }
    // Catches a misspelt arity row, which the loop above would pass over, leaving its kind with
    // the defaults.
    for (auto const& arity : kCoreArity)
        if (byName.find(arity.name) == byName.end())
            throw std::logic_error(std::string(kMissingKind) + arity.name);
    return kinds;
}

} // namespace elem::nodes
