// The sink queue: events from the player's threads, taken on the main thread, and the frame-sink
// generation they were offered under.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "player/compositor/sink/SinkEvent.h"

namespace tavrin::shell::player::compositor::sink {

// Any thread. Starts at 1; every reset and shut-down of the compositor moves it on.
uint64_t generation();
// Any thread: moves the generation on by one and answers the new value.
uint64_t advance_generation();

// Any thread: queues the event and asks the default main context to run the wake function, once per push,
// at idle priority. Never waits for the main thread.
void push(uint64_t generation, SinkEvent event);

// Main thread: every queued pair, in order; the queue is left empty.
std::vector<std::pair<uint64_t, SinkEvent>> take();

// Any thread: the function each push asks the main context to run; none leaves events queued.
void set_wake(std::function<void()> wake);

}  // namespace tavrin::shell::player::compositor::sink
