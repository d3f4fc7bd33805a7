#pragma once
// The program's `queueMicrotask`, on the engine's own microtask queue: a callback that throws is reported
// when the queue drains, and the rest still run.

#include <jsi/jsi.h>

namespace tavrin::player {

namespace jsi = facebook::jsi;

void defineQueueMicrotask(jsi::Runtime& runtime);

}  // namespace tavrin::player
