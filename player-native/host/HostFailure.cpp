/*
 * Gives failure kinds and script errors a text, with a fallback where the input has none to offer.
 */
#include "host/HostFailure.h"

#include <array>

namespace tavrin::player {

namespace {

constexpr std::array<std::string_view, 6> kKindNames = {"outOfMemory", "timeout", "error",
                                                        "native",      "stopped", "bytecode"};
constexpr std::string_view kNoStack = "No stack";

}  // namespace

std::string_view toString(HostFailureKind kind) {
  const auto index = static_cast<int>(kind);
  // A number cast from outside the enum, such as 6 or -1, would index outside the table.
  if (index < 0 || index >= int(kKindNames.size())) return kKindNames[int(HostFailureKind::native)];
  return kKindNames[size_t(index)];
}

std::string describeError(const jsi::JSError& error) {
  std::string text = error.getMessage();
  const std::string& stack = error.getStack();
  // The placeholder counts as no stack, so the message then stands alone without a newline.
  if (!stack.empty() && stack != kNoStack) {
    text += '\n';
    text += stack;
  }
  return text;
}

}  // namespace tavrin::player
