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

// As callProgram, but nothing when the program has not set its global; one look-up of it on the global
// proxy, not two, as every frame calls it.
inline void callProgramIfSet(facebook::jsi::Runtime& runtime, const char* method,
                             const facebook::jsi::Value* args = nullptr, size_t count = 0) {
  const facebook::jsi::Value program = runtime.global().getProperty(runtime, kProgramGlobal);
  if (program.isUndefined()) return;
  const facebook::jsi::Object object = program.asObject(runtime);
  object.getPropertyAsFunction(runtime, method).callWithThis(runtime, object, args, count);
}

}  // namespace tavrin::player
