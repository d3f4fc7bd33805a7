// The kernel kinds in registration order. Only declarations of the makers are seen here: their
// instantiations live in KernelNodesFilters.cpp and KernelNodesStateful.cpp.
#include "kernels/KernelKinds.h"

#include <array>

#include "kernels/Kernels.h"
#include "kernels/MakeKernelNode.h"

namespace tavrin {

namespace {

template <class K>
constexpr KernelKind kind() {
  return {K::kKind, &makeKernelNode<K>};
}

using namespace kernels;
constexpr std::array kKernelTable{
    kind<Svf>(),     kind<SvfShelf>(),          kind<SyncPhasor>(), kind<MultiMode1p>(), kind<OnePole>(),
    kind<Envelope>(), kind<VariableDelay>(),    kind<Accum>(),      kind<MaxHold>(),     kind<Counter>(),
    kind<Latch>(),   kind<SingleSampleDelay>(), kind<Mod1>(),       kind<Smooth>(),      kind<Pink>(),
    kind<GainClip>(), kind<Noise>(),            kind<Adsr>(),       kind<SoftKneeCompressor>(),
    kind<Sample>(),  kind<Table>(),             kind<Window>(),
};

}  // namespace

std::span<const KernelKind> kernelKinds() { return kKernelTable; }

}  // namespace tavrin
