// Every kernel of this folder, each checked against the kernel contract of Kernel.h (the newer headers
// check their own).
#pragma once

#include "kernels/Delays.h"
#include "kernels/Dynamics.h"
#include "kernels/Envelopes.h"
#include "kernels/Filters.h"
#include "kernels/Holds.h"
#include "kernels/Kernel.h"
#include "kernels/KernelCoeffs.h"
#include "kernels/Noise.h"
#include "kernels/Phasors.h"
#include "kernels/Sample.h"
#include "kernels/Tables.h"

namespace tavrin::kernels {

static_assert(Kernel<Svf> && Kernel<SvfShelf> && Kernel<MultiMode1p> && Kernel<OnePole>);
static_assert(Kernel<Noise> && Kernel<Pink>);
static_assert(Kernel<Envelope> && Kernel<Smooth> && Kernel<Adsr>);
static_assert(Kernel<SoftKneeCompressor> && Kernel<GainClip>);

}  // namespace tavrin::kernels
