/*
 * Builds the list of media node kinds in a fixed order. mediaKinds() pools what the family
 * functions return, finds each name of kMediaOrder in that pool and moves the match out with its
 * child counts from kMediaArity. The two tables are joined by index alone, so an insertion or move
 * in one needs the same in the other.
 */
#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>

#include "elem/nodes/Kinds.h"
#include "elem/nodes/media/NodeSupport.h"

namespace elem::nodes {

namespace {

// The order in which the registry lists the media kinds.
constexpr std::array<std::string_view, 18> kMediaOrder{
    "sample",     "sampleseq",  "sampleseq2",   "table", "mc.capture", "mc.sample", "mc.sampleseq", "mc.sampleseq2",
    "mc.table",   "blepsaw",    "blepsquare",   "bleptriangle", "meter", "scope",   "snapshot",     "capture",
    "convolve",   "fft",
};

// How many children each media kind takes and reads (see NodeKind), in the order above.
struct MediaArity {
    std::size_t children;
    std::size_t readsAtMost;
};

// Index 4, for instance, gives "mc.capture" its {2, kAnyChildren}. A row left off the end still
// compiles and reads as {0, 0}.
constexpr std::array<MediaArity, kMediaOrder.size()> kMediaArity{{
    {1, 2}, {1, 1}, {1, 1}, {1, 1}, {2, kAnyChildren}, {1, 2}, {1, 1}, {1, 1},
    {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, kAnyChildren}, {2, 2}, {2, 2},
    {1, 1}, {1, 1},
}};

}  // namespace

std::vector<NodeKind> mediaKinds()
{
    std::vector<NodeKind> all;
    for (auto family : {media::samplePlayerKinds, media::sampleSequenceKinds, media::tableKinds, media::oscillatorKinds,
                        media::analysisKinds, media::convolutionKinds, media::spectrumKinds})
        for (auto& kind : family())
            all.push_back(std::move(kind));
    std::vector<NodeKind> ordered;
    ordered.reserve(kMediaOrder.size());
    for (std::size_t i = 0; i < kMediaOrder.size(); ++i) {
        auto const name = kMediaOrder[i];
        auto const it = std::find_if(all.begin(), all.end(), [&](NodeKind const& k) { return k.name == name; });
        // A listed name must have a factory, but a family's kind that is not listed is dropped
        // silently.
        if (it == all.end())
            throw std::logic_error("media kind without a factory");
        ordered.push_back(std::move(*it));
        ordered.back().children = kMediaArity[i].children;
        ordered.back().readsAtMost = kMediaArity[i].readsAtMost;
    }
    return ordered;
}

}  // namespace elem::nodes
