// Rows that need a private network run the whole test binary again, for that test alone, inside
// in_namespaces.sh (tests/mdns/), which marks the run with TAVRIN_TEST_PRIVATE_NETWORK.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace tavrin::ui_test {

inline constexpr const char* kPrivateNetwork = "TAVRIN_TEST_PRIVATE_NETWORK";

// Whether this run is the one inside the private network.
inline bool inPrivateNetwork() { return std::getenv(kPrivateNetwork) != nullptr; }

// The current test again inside `script`'s private network; skipped where none can be made.
inline void runInPrivateNetwork(std::string script) {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::vector<char*> argv = {script.data(), self, const_cast<char*>(filter.c_str()), nullptr};
  setenv(kPrivateNetwork, "1", 1);
  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ);
  unsetenv(kPrivateNetwork);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private network namespace can be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the row failed in its private network";
}

}  // namespace tavrin::ui_test
