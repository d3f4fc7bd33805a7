// The engine self-test: one fixed graph rendered offline for one second, reduced to a 64-bit fingerprint
// written as 16 lower-case hex digits. Any change in what the graph's node kinds render changes the text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "elem/Value.h"

namespace tavrin::binding {

// The fixed instruction batch, 38 instructions.
std::vector<elem::js::Value> selfTestBatch();

// Calling thread, about one second of audio rendered as fast as it goes: the fingerprint, or the empty
// text when the engine refuses the batch or the render.
std::string renderSelfTest();

// The same with one node kind taken out of the engine's registry first, to show what a missing kind gives.
std::string renderSelfTestWithout(std::string_view missingKind);

// 64-bit FNV-1a, continuing from hash.
inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
std::uint64_t fnv1a64(std::span<unsigned char const> bytes, std::uint64_t hash = kFnvOffsetBasis) noexcept;

// The fingerprint of rendered channels: each sample's IEEE 754 bytes, least significant first.
std::uint64_t fingerprintSamples(std::span<double const> samples) noexcept;

// 16 lower-case hex digits, most significant first.
std::string hex64(std::uint64_t value);

} // namespace tavrin::binding
