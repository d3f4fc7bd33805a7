// The region and feedback program kinds as a table of names and node makers.
#pragma once

#include <span>

#include "kernels/KernelKinds.h"

namespace tavrin::region {

// "tavrin.region", "tavrin.feedback": the first of the stateful kinds.
std::span<const KernelKind> programKinds();

}  // namespace tavrin::region
