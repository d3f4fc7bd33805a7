// The node makers of the phasor, hold, delay, sample, table and window kernels.
#include "kernels/Delays.h"
#include "kernels/Holds.h"
#include "kernels/MakeKernelNodeImpl.h"
#include "kernels/Phasors.h"
#include "kernels/Sample.h"
#include "kernels/Tables.h"

namespace tavrin {

using namespace kernels;
TAVRIN_KERNEL_NODE(SyncPhasor);
TAVRIN_KERNEL_NODE(VariableDelay);
TAVRIN_KERNEL_NODE(Accum);
TAVRIN_KERNEL_NODE(MaxHold);
TAVRIN_KERNEL_NODE(Counter);
TAVRIN_KERNEL_NODE(Latch);
TAVRIN_KERNEL_NODE(SingleSampleDelay);
TAVRIN_KERNEL_NODE(Mod1);
TAVRIN_KERNEL_NODE(Sample);
TAVRIN_KERNEL_NODE(Table);
TAVRIN_KERNEL_NODE(Window);

}  // namespace tavrin
