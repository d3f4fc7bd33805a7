#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <elem/Value.h>

#include "binding/ValueAccessor.h"

// Conversions between the values a program passes and the engine's values.
namespace tavrin::binding {

inline constexpr int kMaxValueLevels = 32;
inline constexpr std::uint64_t kValueBudgetBytes = 67108864;

// Converts one value, the one handed in at level 1, named `path` in messages ("batch" for a batch).
// Refuses values deeper than kMaxValueLevels, values charged past kValueBudgetBytes and kinds the
// engine does not take, each with a BindingError naming the offending value's path; errors the
// JavaScript side raises while reading pass through. Nothing is left half converted.
elem::js::Value toEngineValue(const ValueAccessor& value, std::string_view path);

// Builds an engine value (all ten alternatives: byte arrays as Uint8Array, functions as undefined) and
// returns its handle in the builder.
ValueBuilder::Handle toJavaScriptValue(ValueBuilder& builder, const elem::js::Value& value);

}  // namespace tavrin::binding
