// A thread, and every thread it starts, that cannot take a real-time priority: it lacks the capability for
// it. Where the process has a real-time limit of its own (RLIMIT_RTPRIO above 0) such a thread cannot be
// made here, since the limit is the whole process's.
#pragma once

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace tavrin::player::testing {

// On this thread only (capabilities are each thread's own).
inline bool dropRealtimeCapability() {
  rlimit limit{};
  if (getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur != 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  auto& word = data[CAP_SYS_NICE / 32];
  const uint32_t bit = 1u << (CAP_SYS_NICE % 32);
  word.effective &= ~bit;
  word.permitted &= ~bit;
  word.inheritable &= ~bit;
  return syscall(SYS_capset, &header, data) == 0;
}

// Runs fn on such a thread and waits for it; false, without running fn, where none can be made.
template <typename Fn>
bool runWithoutRealtime(Fn fn) {
  bool ran = false;
  std::thread([&] {
    if (!dropRealtimeCapability()) return;
    fn();
    ran = true;
  }).join();
  return ran;
}

}  // namespace tavrin::player::testing
