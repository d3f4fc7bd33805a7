#pragma once
// The outcome of every guarded call into JavaScript: empty for success, else one of six kinds with a text.

#include <jsi/jsi.h>

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::player {

namespace jsi = facebook::jsi;

// Only outOfMemory ends a runtime.
enum class HostFailureKind : int {
  outOfMemory = 0,
  timeout = 1,
  error = 2,
  native = 3,
  stopped = 4,
  bytecode = 5,
};

struct HostFailure {
  HostFailureKind kind = HostFailureKind::native;
  std::string message;
};

using HostResult = std::optional<HostFailure>;

// "outOfMemory", "timeout", "error", "native", "stopped", "bytecode"; any other value reads as "native".
std::string_view toString(HostFailureKind kind);

// The error's message, and its stack on the next line when the engine gave one.
std::string describeError(const jsi::JSError& error);

}  // namespace tavrin::player
