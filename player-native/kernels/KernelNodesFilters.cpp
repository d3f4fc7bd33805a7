// The node makers of the filter, noise, envelope and dynamics kernels.
#include "kernels/Dynamics.h"
#include "kernels/Envelopes.h"
#include "kernels/Filters.h"
#include "kernels/KernelChain.h"
#include "kernels/MakeKernelNodeImpl.h"
#include "kernels/Noise.h"
#include "kernels/SvfChain.h"

namespace tavrin {

using namespace kernels;

// Runs of state-variable filters render as chains.
template <>
struct KernelNodeClass<Svf> {
  using type = ChainedKernelNode<Svf, SvfChain>;
};
TAVRIN_KERNEL_NODE(Svf);
TAVRIN_KERNEL_NODE(SvfShelf);
TAVRIN_KERNEL_NODE(MultiMode1p);
TAVRIN_KERNEL_NODE(OnePole);
TAVRIN_KERNEL_NODE(Envelope);
TAVRIN_KERNEL_NODE(Smooth);
TAVRIN_KERNEL_NODE(Pink);
TAVRIN_KERNEL_NODE(GainClip);
TAVRIN_KERNEL_NODE(Noise);
TAVRIN_KERNEL_NODE(Adsr);
TAVRIN_KERNEL_NODE(SoftKneeCompressor);

}  // namespace tavrin
