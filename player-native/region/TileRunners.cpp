/*
 * Fills the opcode-by-shape runner table at compile time, so a lookup needs no start-up step and
 * no lock. buildTable expands fillRow once per pure opcode; rows no opcode claims keep the null
 * they were initialised with.
 */
#include "region/TileRunners.h"

#include <utility>

namespace tavrin::region {
namespace {

template <std::int32_t Opcode>
constexpr void fillRow(std::array<TileRunner, kOpcodeRows * kShapeCount>& table) {
  // The row is the opcode's own number, not its distance from kFirstPureOp: opcode 2 starts at 2 *
  // 5 = 10, and its VectorScalar runner is entry 12.
  const auto row = static_cast<std::size_t>(Opcode) * kShapeCount;
  table[row + 0] = &runPure<Opcode, Shape::Vector>;
  table[row + 1] = &runPure<Opcode, Shape::VectorVector>;
  table[row + 2] = &runPure<Opcode, Shape::VectorScalar>;
  table[row + 3] = &runPure<Opcode, Shape::ScalarVector>;
  table[row + 4] = &runPure<Opcode, Shape::Scalar>;
}

template <std::size_t... I>
constexpr std::array<TileRunner, kOpcodeRows * kShapeCount> buildTable(std::index_sequence<I...>) {
  std::array<TileRunner, kOpcodeRows * kShapeCount> table{};
  (fillRow<kFirstPureOp + static_cast<std::int32_t>(I)>(table), ...);
  return table;
}

}  // namespace

constinit const std::array<TileRunner, kOpcodeRows * kShapeCount> pureTable =
    buildTable(std::make_index_sequence<kLastPureOp - kFirstPureOp + 1>{});

}  // namespace tavrin::region
