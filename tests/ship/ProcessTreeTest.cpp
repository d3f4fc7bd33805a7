// The processor time of a process tree, as the ship harness reads it from /proc: what a process under the
// root burned is counted wherever it ran (a live great-grandchild, one its parent reaped, a second thread, which
// is also found by its name), and nothing of the processes above the root.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ProcessTree.h"

namespace tavrin::ship_test {
namespace {

using namespace std::chrono_literals;

constexpr auto kBurn = 300ms;

std::chrono::nanoseconds ownCpu(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Spins until the calling thread has used `amount` of processor time.
void burn(std::chrono::nanoseconds amount) {
  const auto until = ownCpu(CLOCK_THREAD_CPUTIME_ID) + amount;
  while (ownCpu(CLOCK_THREAD_CPUTIME_ID) < until) {
  }
}

enum class Where { liveGrandchild,  // and its child, which burns
                    reapedGrandchild, secondThread };

struct Case {
  const char* name;
  Where where;
  const char* processName;  // the child's, as /proc/PID/stat shows it in parentheses
};

class ShipProcessTree : public ::testing::TestWithParam<Case> {};

TEST_P(ShipProcessTree, CountsWhatTheTreeBurnedAndNothingAboveIt) {
  // What this process burns is above the root and must not be counted.
  burn(kBurn);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    prctl(PR_SET_NAME, GetParam().processName);
    if (GetParam().where == Where::secondThread) {
      // Alive when read, under a name of its own.
      std::thread([&] {
        pthread_setname_np(pthread_self(), "burner");
        burn(kBurn);
        if (write(ready[1], "t", 1) != 1) _exit(1);
        pause();
      }).detach();
    } else {
      const pid_t grandchild = fork();
      if (grandchild == 0) {
        // Two levels down: the burn happens in the grandchild's own child.
        if (GetParam().where == Where::liveGrandchild && fork() != 0) pause();
        burn(kBurn);
        if (GetParam().where == Where::liveGrandchild && write(ready[1], "g", 1) == 1) pause();
        _exit(0);
      }
      if (GetParam().where == Where::reapedGrandchild) {
        waitpid(grandchild, nullptr, 0);
        if (write(ready[1], "c", 1) != 1) _exit(1);
      }
    }
    pause();
    _exit(0);
  }
  close(ready[1]);
  char done = 0;
  ASSERT_EQ(read(ready[0], &done, 1), 1);
  close(ready[0]);

  const std::vector<pid_t> tree = processTree(child);
  ASSERT_FALSE(tree.empty());
  EXPECT_EQ(tree.front(), child);
  EXPECT_EQ(tree.size(), GetParam().where == Where::liveGrandchild ? 3u : 1u);
  const auto used = treeCpuTime(child);
  EXPECT_GE(used, kBurn - 50ms) << std::chrono::duration<double>(used).count();
  EXPECT_LT(used, kBurn + 200ms) << std::chrono::duration<double>(used).count();
  if (GetParam().where == Where::secondThread) {
    // The thread's own share, under its process's name and its own.
    std::chrono::nanoseconds burner{0};
    for (const TreeProcess& thread : treeThreads(child)) {
      if (thread.name == std::string(GetParam().processName) + "/burner") burner = thread.cpu;
    }
    EXPECT_GE(burner, kBurn - 50ms) << std::chrono::duration<double>(burner).count();
  }

  for (pid_t pid : tree) kill(pid, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(processTree(child).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Places, ShipProcessTree,
    ::testing::Values(Case{"LiveGrandchild", Where::liveGrandchild, "tree (live)"},
                      Case{"ReapedGrandchild", Where::reapedGrandchild, "a) (b"},
                      Case{"SecondThread", Where::secondThread, "threads"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin::ship_test
