// The operator kinds: one node maker per opcode, and their table in registration order.
#include <array>
#include <utility>

#include "kernels/MakeKernelNodeImpl.h"
#include "kernels/Operators.h"

namespace tavrin {

namespace {

template <std::size_t... I>
constexpr auto operatorTable(std::index_sequence<I...>) {
  return std::array<KernelKind, sizeof...(I)>{
      KernelKind{kernels::ScalarOperand<kernels::kOperatorKinds[I].opcode>::kKind,
                 &makeKernelNode<kernels::ScalarOperand<kernels::kOperatorKinds[I].opcode>>}...};
}

constexpr auto kOperatorTable = operatorTable(std::make_index_sequence<kernels::kOperatorKinds.size()>{});

}  // namespace

std::span<const KernelKind> operatorKinds() { return kOperatorTable; }

}  // namespace tavrin
