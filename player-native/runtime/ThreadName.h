#pragma once
// Names the calling thread, so that top, perf and a debugger tell the player's threads apart; Linux keeps
// the first 15 characters.

#include <pthread.h>

namespace tavrin::player {

inline void nameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace tavrin::player
