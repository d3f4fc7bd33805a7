// The pure-operation tile runners of region programs: one function per operation and operand shape,
// reached through one fixed table, so an executor pays one lookup and one indirect call per instruction
// and tile, never a per-sample dispatch.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "ops/PureLoops.h"
#include "ops/PureOps.h"

namespace tavrin::region {

// Built by the executor on its stack for each instruction and tile.
struct TileArgs {
  double* out;              // frames samples to write
  const double* vectorA;    // operand A when it is a vector, else null
  const double* vectorB;    // operand B when it is a vector, else null (not read by one-operand operations)
  double scalarA;           // operand A when it is a scalar register, else 0
  double scalarB;           // operand B when it is a scalar register, else 0
  std::uint64_t frames;     // samples in this run; 1 inside a feedback loop
  double sampleRate;        // read only by prewarp
};

// Where operands A and B come from; B is the constant 0.0 in the shapes without one.
enum class Shape : std::uint32_t {
  Vector = 0,        // vectorA[i], 0.0
  VectorVector = 1,  // vectorA[i], vectorB[i]
  VectorScalar = 2,  // vectorA[i], scalarB
  ScalarVector = 3,  // scalarA, vectorB[i]
  Scalar = 4,        // scalarA, 0.0
};

inline constexpr std::size_t kShapeCount = 5;
inline constexpr std::size_t kOpcodeRows = 64;

// Audio thread. Writes out[0] .. out[frames - 1] and nothing else; cannot fail.
template <std::int32_t Opcode, Shape S>
void runPure(const TileArgs& args) noexcept {
  static_assert(Opcode >= kFirstPureOp && Opcode <= kLastPureOp, "not a pure operation");
  constexpr auto op = static_cast<PureOp>(Opcode);
  const auto n = static_cast<std::size_t>(args.frames);
  const double rate = args.sampleRate;
  if constexpr (S == Shape::Vector) {
    pureLoop<op, false, true>(args.out, args.vectorA, nullptr, 0.0, 0.0, n, rate);
  } else if constexpr (S == Shape::VectorVector) {
    pureLoop<op, false, false>(args.out, args.vectorA, args.vectorB, 0.0, 0.0, n, rate);
  } else if constexpr (S == Shape::VectorScalar) {
    pureLoop<op, false, true>(args.out, args.vectorA, nullptr, 0.0, args.scalarB, n, rate);
  } else if constexpr (S == Shape::ScalarVector) {
    pureLoop<op, true, false>(args.out, nullptr, args.vectorB, args.scalarA, 0.0, n, rate);
  } else {
    pureLoop<op, true, true>(args.out, nullptr, nullptr, args.scalarA, 0.0, n, rate);
  }
}

using TileRunner = void (*)(const TileArgs&) noexcept;

// 64 opcode rows of 5 shapes: the runner of opcode n in shape s is at n * 5 + s. Rows 2 to 41 are filled,
// the others null (the decoder admits no other opcode). Immutable for the life of the process.
extern const std::array<TileRunner, kOpcodeRows * kShapeCount> pureTable;

// The runner of an opcode and shape, null outside rows 2 to 41.
inline TileRunner pureRunner(std::int32_t opcode, Shape shape) noexcept {
  if (opcode < 0 || static_cast<std::size_t>(opcode) >= kOpcodeRows) return nullptr;
  return pureTable[static_cast<std::size_t>(opcode) * kShapeCount + static_cast<std::size_t>(shape)];
}

}  // namespace tavrin::region
