#pragma once

#include <jsi/jsi.h>

namespace tavrin::js {

// A buffer whose destructor any thread may run. Our runtime lets such a buffer go where its ArrayBuffer's
// store dies (on a collector's thread too); any other buffer waits for the owner thread's next turn, so
// every one a long task drops stays held until that task ends. For bytes alone: vectors, pools, counted
// references.
class AnyThreadBuffer : public facebook::jsi::MutableBuffer {};

}  // namespace tavrin::js
