// The processor time a process and every process under it have used, read from /proc: what a person sees
// the application cost in `top` is its shell's share and its web processes' together.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tavrin::ship_test {

// The process and its descendants alive now, the process first; empty when it is gone.
std::vector<pid_t> processTree(pid_t root);

// One process of a tree: its name (as `top` shows it) and what it and the children it waited for used.
struct TreeProcess {
  pid_t pid = 0;
  std::string name;
  std::chrono::nanoseconds cpu{0};
};
std::vector<TreeProcess> treeProcesses(pid_t root);

// The threads of the tree's live processes, each named as "process/thread" with the time it used itself (a
// thread that ended is counted in its process's total, not here).
std::vector<TreeProcess> treeThreads(pid_t root);

// User and system time of every thread of the tree's live processes, and of the children each of them has
// waited for: a process of the tree that ended and was reaped in between stays counted, so that the
// difference of two readings is what the tree used between them.
std::chrono::nanoseconds treeCpuTime(pid_t root);

// A share of one core over a stretch of wall-clock time, in percent, read as two points of both clocks.
class CpuShare {
 public:
  explicit CpuShare(pid_t root);
  // The share since construction or the last call, and starts the next stretch.
  double percentSinceLast();

 private:
  pid_t root_;
  std::chrono::nanoseconds cpu_;
  std::chrono::steady_clock::time_point wall_;
};

}  // namespace tavrin::ship_test
