// Every kernel of this folder, each checked against the kernel contract of Kernel.h.
#pragma once

#include "kernels/Dynamics.h"
#include "kernels/Envelopes.h"
#include "kernels/Filters.h"
#include "kernels/Kernel.h"
#include "kernels/KernelCoeffs.h"
#include "kernels/Noise.h"

namespace tavrin::kernels {

static_assert(Kernel<Svf> && Kernel<SvfShelf> && Kernel<MultiMode1p> && Kernel<OnePole>);
static_assert(Kernel<Noise> && Kernel<Pink>);
static_assert(Kernel<Envelope> && Kernel<Smooth> && Kernel<Adsr>);
static_assert(Kernel<SoftKneeCompressor> && Kernel<GainClip>);

}  // namespace tavrin::kernels
