#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "binding/ValueAccessor.h"

// The check of a named sample buffer before it becomes one of an engine's shared resources.
namespace tavrin::binding {

inline constexpr std::uint64_t kMaxResourceSamples = 33554432;  // 128 MiB of 32-bit floats

struct ResourceInput {
  bool ok = false;
  std::string message;  // "Ok" when accepted
  std::string name;     // empty when refused
  std::vector<std::vector<float>> channels;  // copies of the samples, one vector per channel; empty when refused
};

ResourceInput refuse(std::string message);

// Checks a name and a buffer (one Float32Array, or an array of Float32Arrays of one length) and copies
// the samples out. Refusals come back as a ResourceInput; only a typed-array read failure throws.
ResourceInput validateResource(const ValueAccessor& name, const ValueAccessor& buffer);

}  // namespace tavrin::binding
