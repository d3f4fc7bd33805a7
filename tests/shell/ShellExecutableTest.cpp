// The `tavrin` executable as a user starts it, on a display of the test's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/LaunchedShell.h"
#include "TestPaths.h"

namespace tavrin::shell_test {
namespace {

using namespace std::chrono_literals;

constexpr auto kShowTimeout = 60s;  // a loaded machine starts WebKit slowly

class Executable : public testing::Test {
 protected:
  void SetUp() override {
    usePrivateDisplay();
    char pattern[] = "/tmp/tavrin-shell-XXXXXX";
    home_ = mkdtemp(pattern);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }
  std::map<std::string, std::string> environment(std::optional<std::string> forcePanic) {
    std::map<std::string, std::string> env = {{"XDG_DATA_HOME", (home_ / "data").string()},
                                              {"XDG_CONFIG_HOME", (home_ / "config").string()},
                                              {"XDG_CACHE_HOME", (home_ / "cache").string()},
                                              // Another copy on the machine's bus would take this launch.
                                              {"DBUS_SESSION_BUS_ADDRESS", ""}};
    if (forcePanic) env["TAVRIN_DESKTOP_FORCE_PANIC"] = *forcePanic;
    return env;
  }
  std::filesystem::path home_;
};

TEST_F(Executable, StartsAndShowsTheStandInWebUiInItsMainWindow) {
  unsetenv("TAVRIN_DESKTOP_FORCE_PANIC");
  LaunchedShell shell(tavrin::test::testPath(TAVRIN_EXECUTABLE), environment(std::nullopt));
  // The screen image stays beside the test binary for a look at what was shown.
  std::string png = (std::filesystem::current_path() / "tavrin-main-window.png").string();
  EXPECT_TRUE(shell.waitUntilShown(kShowTimeout, png)) << shell.standardError();
  EXPECT_TRUE(shell.running());
}

TEST_F(Executable, ForcedPanicEndsWithCode101BeforeAnyWindow) {
  LaunchedShell shell(tavrin::test::testPath(TAVRIN_EXECUTABLE), environment("1"));
  EXPECT_EQ(shell.waitForExit(kShowTimeout), 101);
  EXPECT_NE(shell.standardError().find("TAVRIN_DESKTOP_FORCE_PANIC asked the shell to panic"), std::string::npos)
      << shell.standardError();
  EXPECT_FALSE(screenShowsStandIn(""));
}

TEST_F(Executable, OnlyExactlyOneForcesThePanic) {
  for (const char* value : {"01", "1 ", "", "true", "0"}) {
    SCOPED_TRACE(std::string("TAVRIN_DESKTOP_FORCE_PANIC=\"") + value + "\"");
    LaunchedShell shell(tavrin::test::testPath(TAVRIN_EXECUTABLE), environment(value));
    EXPECT_TRUE(shell.waitUntilShown(kShowTimeout)) << shell.standardError();
    EXPECT_TRUE(shell.running());
  }
}

}  // namespace
}  // namespace tavrin::shell_test
