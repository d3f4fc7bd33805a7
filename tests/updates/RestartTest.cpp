/*
 * Runs a real program that restarts itself, and reads the story of both runs from the log file
 * whose path it is given. The restart replaces the running process, so one wait covers both runs,
 * and the log must show the exit steps done before the second start.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "support/LaunchedShell.h"
#include "support/Workbench.h"
#include "TestPaths.h"

namespace tavrin::updates_test {
namespace {

// getline drops the line breaks, so a final newline adds no empty line, while an empty line in the
// middle is kept.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ProcessPlugin, RestartRunsTheExitStepsInOrderThenStartsTheProgramAgain) {
  Workbench bench;
  std::string log = bench.path("log");
  shell_test::LaunchedShell app(tavrin::test::testPath(TAVRIN_RESTART_APP),
                                {{"HOME", bench.dir()},
                                 {"XDG_DATA_HOME", bench.path("data")},
                                 {"XDG_CONFIG_HOME", bench.path("config")},
                                 {"XDG_CACHE_HOME", bench.path("cache")}},
                                {log});
  auto code = app.waitForExit(std::chrono::seconds(60));
  ASSERT_EQ(code, std::optional<int>(0)) << app.standardError();
  auto lines = linesOf(readFile(log));
  // 3 lines before the exit steps, 4 steps, 1 second start and 4 steps again make 12. Fatal,
  // because the indexes below need them all.
  ASSERT_EQ(lines.size(), 12u) << readFile(log);
  EXPECT_TRUE(lines[0].starts_with("start first ")) << lines[0];
  EXPECT_EQ(lines[1], R"(plugin:process|exit refused "Command plugin:process|exit not allowed by ACL")");
  EXPECT_EQ(lines[2], "plugin:process|restart answered null");
  const std::vector<std::string> exitSteps = {"exit step 1", "exit step 2", "plugin exit", "released"};
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.begin() + 7), exitSteps);
  // The second run is the same program with the same arguments, executed in place of the first.
  EXPECT_TRUE(lines[7].starts_with("start second ")) << lines[7];
  EXPECT_EQ(lines[7].substr(lines[7].rfind(' ')), lines[0].substr(lines[0].rfind(' ')));
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 8, lines.begin() + 12),
            (std::vector<std::string>{"exit step 1", "exit step 2", "plugin exit", "released"}));
}

}  // namespace
}  // namespace tavrin::updates_test
