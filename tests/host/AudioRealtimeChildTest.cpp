// The process-wide limit that a real-time request sets, checked in forked children so that this process keeps
// its own limits. Nothing in this executable uses GDBus before it forks: the mock is driven through `gdbus`.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "RtkitMock.h"
#include "player/audio/background.h"

namespace tavrin::host_test {
namespace {

constexpr uint64_t kChildThread = 4242;

// What the child saw: its status line and RLIMIT_RTTIME afterwards.
struct ChildOutcome {
  pid_t pid = 0;
  std::string line;
  rlim_t soft = 0;
  rlim_t hard = 0;
  int exitStatus = -1;
};

// Takes CAP_SYS_RESOURCE out of this process's effective and permitted sets.
bool dropSysResource() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  const unsigned word = CAP_SYS_RESOURCE / 32;
  const uint32_t bit = 1u << (CAP_SYS_RESOURCE % 32);
  data[word].effective &= ~bit;
  data[word].permitted &= ~bit;
  data[word].inheritable &= ~bit;
  return syscall(SYS_capset, &header, data) == 0;
}

// Forks a child that optionally lowers its hard limit first (without the capability to raise it again),
// asks for real-time priority, and reports through a pipe.
ChildOutcome askInChild(std::optional<rlim_t> lowerHardTo) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  ChildOutcome outcome;
  outcome.pid = fork();
  if (outcome.pid == 0) {
    close(fds[0]);
    if (lowerHardTo) {
      rlimit lowered{*lowerHardTo, *lowerHardTo};
      if (setrlimit(RLIMIT_RTTIME, &lowered) != 0 || !dropSysResource()) _exit(3);
    }
    const std::string line = shell::player::audio::on_time(kChildThread);
    rlimit after{};
    getrlimit(RLIMIT_RTTIME, &after);
    const std::string report =
        std::to_string(after.rlim_cur) + "\n" + std::to_string(after.rlim_max) + "\n" + line;
    const bool written = write(fds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
    _exit(written ? 0 : 4);
  }
  close(fds[1]);
  std::string report;
  char buffer[256];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(outcome.pid, &status, 0);
  outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const auto first = report.find('\n');
  const auto second = first == std::string::npos ? first : report.find('\n', first + 1);
  if (second == std::string::npos) return outcome;
  outcome.soft = std::stoull(report.substr(0, first));
  outcome.hard = std::stoull(report.substr(first + 1, second - first - 1));
  outcome.line = report.substr(second + 1);
  return outcome;
}

class RtkitChild : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus_.startBus()); }
  RtkitBus bus_;
};

TEST_F(RtkitChild, AGrantSetsBothLimitsToTheServicesValueBeforeTheCall) {
  bus_.startMock(99, 200000);
  const ChildOutcome child = askInChild(std::nullopt);
  ASSERT_EQ(child.exitStatus, 0);
  EXPECT_EQ(child.line, "real-time priority through rtkit: priority 20 on thread 4242");
  EXPECT_EQ(child.soft, 200000u);
  EXPECT_EQ(child.hard, 200000u);
  // The call names the child, the process that set the limit.
  const std::string calls = bus_.calls();
  EXPECT_NE(calls.find(RtkitBus::recordedCall(static_cast<uint64_t>(child.pid), kChildThread, 20)), std::string::npos)
      << calls;
  rlimit mine{};
  getrlimit(RLIMIT_RTTIME, &mine);
  EXPECT_NE(mine.rlim_max, 200000u);
}

TEST_F(RtkitChild, ALimitThatCannotBeRaisedIsRefusedAndRtkitIsNotAsked) {
  bus_.startMock(99, 200000);
  const ChildOutcome child = askInChild(rlim_t{1000});
  ASSERT_EQ(child.exitStatus, 0) << "the child could not lower its limit or drop CAP_SYS_RESOURCE";
  EXPECT_EQ(child.line, "real-time priority through rtkit, but setrlimit: Operation not permitted (os error 1)");
  EXPECT_EQ(child.soft, 1000u);
  EXPECT_EQ(child.hard, 1000u);
  const std::string calls = bus_.calls();
  EXPECT_EQ(calls.find("MakeThreadRealtimeWithPID"), std::string::npos) << calls;
}

}  // namespace
}  // namespace tavrin::host_test
