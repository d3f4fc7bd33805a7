// The kinds whose nodes share the engine's state registry: "tavrin.region" and "tavrin.feedback", then the
// kernel kinds ("tavrin.svf" ... "tavrin.window"), then the operator kinds ("tavrin.add" ... "tavrin.pow"),
// in that order. Each comes from the folder that builds it; this is the one place that adds them to the
// registry, after the pure-operation, static and changes kinds.
#pragma once

#include <memory>

#include "kernels/KernelKinds.h"
#include "region/ProgramKinds.h"
#include "state/StateRegistry.h"

namespace tavrin {

// Control thread, while the engine core prepares.
template <typename Runtime>
void registerStatefulKinds(Runtime& runtime, std::shared_ptr<StateRegistry> const& stateRegistry)
{
    registerKinds(runtime, stateRegistry, region::programKinds());
    registerKernelKinds(runtime, stateRegistry);
    registerOperatorKinds(runtime, stateRegistry);
}

} // namespace tavrin
