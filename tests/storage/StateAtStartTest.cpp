// The executable started on hostile state files a person (or another program) left behind: it starts,
// shows its window and says on standard error what it clamped or dropped.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "TestPaths.h"
#include "input_limits.h"
#include "support/LaunchedShell.h"

namespace tavrin::storage_test {
namespace {

using namespace std::chrono_literals;

constexpr auto kShowTimeout = 90s;  // a loaded machine starts WebKit slowly
constexpr const char* kIdentifier = "app.tavrin.desktop";

// Only brackets, with nothing inside: nested(3) is "[[[]]]".
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The numbers are passed as text so that a row can write any size or position, such as
// 1000000000000, without an integer type limiting it.
std::string windowAt(const std::string& width, const std::string& height, const std::string& x = "10",
                     const std::string& y = "10") {
  return "{\"main\":{\"width\":" + width + ",\"height\":" + height + ",\"x\":" + x + ",\"y\":" + y +
         ",\"maximized\":false}}";
}

TEST(StateAtStart, TheShellStartsOnHostileStateFilesAndSaysWhatItChanged) {
  shell_test::usePrivateDisplay();
  struct Case {
    const char* name;
    std::string windowState;  // empty: none
    std::string stateJson;    // empty: none
    std::string line;         // what standard error must hold
  };
  // The expected lines stop after "to ", so the size the window is reduced to is not pinned. The
  // row of 100000 also expects 32767 x 32767 as the starting size: the number is already cut to
  // that when the line is written.
  const std::string clamped = std::string(limits::kWindowStateClamped) + "main: ";
  const Case cases[] = {
      {"a window of 32767 x 32767", windowAt("32767", "32767"), "", clamped + "32767 x 32767 to "},
      {"a window of 100000 x 100000", windowAt("100000", "100000"), "", clamped + "32767 x 32767 to "},
      {"a window far off every screen", windowAt("800", "600", "1000000000000", "-1000000000000"), "", ""},
      {"a window state of 2 MiB", std::string(2u << 20, ' '), "", "the window state could not be read: "},
      {"a stored value nested 100000 deep", "", "{\"theme\":\"dark\",\"deep\":" + nested(100000) + "}",
       std::string(limits::kStoredValueTooDeep)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char pattern[] = "/tmp/tavrin-storage-XXXXXX";
    const std::filesystem::path home = mkdtemp(pattern);
    auto put = [](const std::filesystem::path& file, const std::string& text) {
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << text;
    };
    // The two files live under different roots, config for the window state and data for the
    // stored values, matching the XDG variables given to the shell below.
    if (!c.windowState.empty()) put(home / "config" / kIdentifier / "window-state.json", c.windowState);
    if (!c.stateJson.empty()) put(home / "data" / kIdentifier / "state.json", c.stateJson);
    {
      // Each row gets its own home, so nothing is read from or written to the user's folders and
      // no row sees what an earlier one saved.
      shell_test::LaunchedShell shell(tavrin::test::testPath(TAVRIN_EXECUTABLE),
                                      {{"XDG_DATA_HOME", (home / "data").string()},
                                       {"XDG_CONFIG_HOME", (home / "config").string()},
                                       {"XDG_CACHE_HOME", (home / "cache").string()},
                                       {"DBUS_SESSION_BUS_ADDRESS", ""}});
      // Waiting for the window comes first: the checks below read what was said up to then, and
      // the process must still be running after showing it.
      EXPECT_TRUE(shell.waitUntilShown(kShowTimeout)) << shell.standardError();
      EXPECT_TRUE(shell.running()) << shell.standardError();
      const std::string said = shell.standardError();
      // This text must be absent in every row, including those that expect no particular line.
      EXPECT_EQ(said.find("Native Windows wider or taller"), std::string::npos) << said;
      if (!c.line.empty()) EXPECT_NE(said.find(c.line), std::string::npos) << said;
    }
    std::error_code ignored;
    // The shell's scope has closed by now, so its destructor has run before the folder goes. The
    // error code keeps a failed removal from throwing.
    std::filesystem::remove_all(home, ignored);
  }
}

}  // namespace
}  // namespace tavrin::storage_test
