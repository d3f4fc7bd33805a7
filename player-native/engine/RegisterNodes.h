// The system's own node kinds, added to a runtime's registry after the default and library kinds.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "engine/ChangesNode.h"
#include "engine/KindRegistration.h"
#include "engine/OperationNodes.h"
#include "engine/StatefulKinds.h"
#include "engine/StaticNode.h"
#include "ops/PureFunctions.h"
#include "state/StateRegistry.h"

namespace tavrin {

// Control thread: "tavrin.asin" ... "tavrin.trunc", then "tavrin.atan2".
template <typename Runtime>
void registerPureNodes(Runtime& runtime)
{
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (registerPureNode<elem::UnaryOperationNode<double, kUnaryPureNodeKinds[I].function>>(
             runtime, std::string(kUnaryPureNodeKinds[I].name)),
         ...);
    }(std::make_index_sequence<kUnaryPureNodeKinds.size()>{});
    registerPureNode<elem::BinaryOperationNode<double, Atan2<double>>>(runtime, std::string(kAtan2NodeKind));
}

// Control thread, while the engine core prepares: every kind keeps the first factory registered under
// its name.
template <typename Runtime>
void registerNodes(Runtime& runtime, std::shared_ptr<StateRegistry> const& stateRegistry)
{
    registerPureNodes(runtime);
    registerPlainKind<StaticNode<double>>(runtime, std::string(kStaticNodeKind));
    registerPlainKind<ChangesNode<double>>(runtime, std::string(kChangesNodeKind));
    registerStatefulKinds(runtime, stateRegistry);
}

} // namespace tavrin
