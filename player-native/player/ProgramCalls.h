#pragma once
// How the native side calls the player program: methods of the global `__tavrinPlayer`, always with it
// as `this`. A missing object or method throws like any script error. JS thread only.

#include <jsi/jsi.h>

#include <cstddef>

namespace tavrin::player {

inline constexpr const char* kProgramGlobal = "__tavrinPlayer";

inline facebook::jsi::Value callProgram(facebook::jsi::Runtime& runtime, const char* method,
                                        const facebook::jsi::Value* args = nullptr, size_t count = 0) {
  facebook::jsi::Object program = runtime.global().getPropertyAsObject(runtime, kProgramGlobal);
  return program.getPropertyAsFunction(runtime, method).callWithThis(runtime, program, args, count);
}

}  // namespace tavrin::player
