// The shell executable started as a child process on the current display, with its standard error
// captured and its main window looked for on the screen.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::shell_test {

class LaunchedShell {
 public:
  // Environment entries given here are added to (or replace) the test's own environment.
  // `arguments` follow the program's name on its command line.
  LaunchedShell(const std::string& program, const std::map<std::string, std::string>& environment,
                const std::vector<std::string>& arguments = {});
  ~LaunchedShell();  // stops the child when it still runs

  // Waits until the screen shows the stand-in web UI's colours; false when the time ran out or the
  // child ended first. The screen image is written to `png` when it is given.
  bool waitUntilShown(std::chrono::milliseconds timeout, const std::string& png = "");

  // The exit code once the child ended by itself within the time; nothing otherwise (a child killed
  // by a signal answers 128 plus the signal).
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);

  // Everything the child wrote to standard error so far (complete once it exited).
  std::string standardError();

  bool running();

  // Sends `signal` to the child at once, as a crash or a killed session would end it.
  void sendSignal(int signal);

 private:
  void drainStandardError();

  pid_t pid_ = -1;
  int stderrFd_ = -1;
  std::string stderr_;
  std::optional<int> exitCode_;
};

// Starts an Xvfb of this process's own (once) and points DISPLAY at it, so that what the screen shows
// comes from this test alone; the server ends with the process. Returns the display name.
std::string usePrivateDisplay();

// True when the screen image shows the stand-in page: its header, panel and button colours.
bool screenShowsStandIn(const std::string& png);

}  // namespace tavrin::shell_test
