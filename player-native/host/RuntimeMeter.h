#pragma once
// The cost meter of one native call a program makes: it looks at the runtime's time limit.

#include <jsi/jsi.h>

#include "runtime/CostMeter.h"
#include "tavrin/js/V8Runtime.h"

namespace tavrin::player {

// A runtime without a time limit (none but V8's has one) gives a meter that never stops.
inline CostMeter runtimeMeter(jsi::Runtime& runtime) {
  auto* v8 = dynamic_cast<js::V8Runtime*>(&runtime);
  if (!v8) return CostMeter();
  return CostMeter([v8] { return v8->timeLimitPassed(); });
}

}  // namespace tavrin::player
