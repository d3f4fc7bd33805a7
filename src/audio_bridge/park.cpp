#include "audio_bridge/park.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace tavrin::shell::audio_bridge {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word is the atomic's own");

void Parker::park_for(std::chrono::nanoseconds timeout) {
  if (token_.exchange(0, std::memory_order_acquire) == 1) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  timespec relative{static_cast<time_t>(seconds.count()), static_cast<long>((timeout - seconds).count())};
  // Sleeps only while the token is still 0; an unpark in between makes the call return at once.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&token_), FUTEX_WAIT_PRIVATE, 0u, &relative, nullptr, 0);
  // Takes the token an unpark left meanwhile, with its writes: the caller rechecks its condition anyway.
  token_.exchange(0, std::memory_order_acquire);
}

void Parker::unpark() {
  if (token_.exchange(1, std::memory_order_release) == 1) return;  // already pending: the owner will see it
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&token_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace tavrin::shell::audio_bridge
