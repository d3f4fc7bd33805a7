// The region kernel factory: every adapter is instantiated here, once.
#include <array>

#include "region/RegionKernelOf.h"

namespace tavrin::region {
namespace {

using namespace tavrin::kernels;

// Each instantiation gives a plain function of the same signature, so adapters of different kernel
// classes fit in one constexpr table of function pointers.
template <class Adapter>
std::unique_ptr<RegionKernel> make() {
  return std::make_unique<Adapter>();
}

using Maker = std::unique_ptr<RegionKernel> (*)();

// By kind number.
constexpr std::array<Maker, 23> kMakers = {
    &make<RegionKernelOf<Svf, 3>>,
    &make<RegionKernelOf<SvfShelf, 7>>,
    &make<RegionKernelOf<SyncPhasor, 0>>,
    &make<RegionKernelOf<MultiMode1p, 0>>,
    &make<RegionKernelOf<OnePole, 0>>,
    &make<RegionKernelOf<Envelope, 0>>,
    &make<RegionKernelOf<Accum, 0>>,
    &make<RegionKernelOf<MaxHold, 0>>,
    &make<RegionKernelOf<Counter, 0>>,
    &make<RegionKernelOf<Latch, 0>>,
    &make<RegionKernelOf<SingleSampleDelay, 0>>,
    &make<RegionKernelOf<Mod1, 0>>,
    &make<RegionKernelOf<Smooth, 0>>,
    &make<RegionKernelOf<Pink, 0>>,
    &make<RegionKernelOf<GainClip, 0>>,
    &make<RegionKernelOf<Noise, 0>>,
    &make<RegionKernelOf<Adsr, 0>>,
    &make<RegionKernelOf<SoftKneeCompressor, 0>>,
    &make<RegionKernelOf<SampleDelay, 0>>,
    &make<RegionKernelOf<VariableDelay, 0>>,
    &make<RegionKernelOf<Sample, 0>>,
    &make<RegionKernelOf<Table, 0>>,
    &make<RegionKernelOf<Window, 0>>,
};

}  // namespace

// Builds a new adapter for the kind, owned by the caller. A kind is its row in kMakers: 18 gives
// the SampleDelay adapter and 19 the VariableDelay one, which the decoder's two delay kind
// constants rely on, so reordering rows changes what stored programs mean.
std::unique_ptr<RegionKernel> makeRegionKernel(int kind) {
  // Kinds 0 to 22 pass; -1 or 23 gives null, which the decoder reports as an unknown kind.
  if (kind < 0 || static_cast<std::size_t>(kind) >= kMakers.size()) return nullptr;
  return kMakers[static_cast<std::size_t>(kind)]();
}

}  // namespace tavrin::region
